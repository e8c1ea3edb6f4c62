// The test program's start, wired as the tabrix program is: settings come
// from the settings file unless a test sets another store.
#include <gtest/gtest.h>

#include "platform/settings_file.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    tabrix::settings::setStore(tabrix::settings::fileStore());
    return RUN_ALL_TESTS();
}
