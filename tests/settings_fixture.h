// A test whose settings come from a file that does not exist plus the
// overrides it adds; both caches and overrides are cleared around it.
#pragma once
#include <gtest/gtest.h>

#include "core/settings.h"
#include "platform/settings_file.h"

namespace testsupport {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tabrix::settings::setFilePath("/nonexistent-tabrix-test/Tabrix.INI");
        tabrix::settings::clearOverrides();
        tabrix::settings::resetCachesForTesting();
    }
    void TearDown() override {
        tabrix::settings::clearOverrides();
        tabrix::settings::resetCachesForTesting();
    }
};

}  // namespace testsupport
