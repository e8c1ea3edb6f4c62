// A test whose settings come from a file that does not exist plus the
// overrides it adds; both caches and overrides are cleared around it. And an
// environment variable set for one scope.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/settings.h"
#include "platform/settings_file.h"

namespace testsupport {

// Sets (or with nullopt removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& v) {
        if (v)
            setenv(name_, v->c_str(), 1);
        else
            unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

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
