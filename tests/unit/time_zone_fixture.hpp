#pragma once

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

// Runs a test with the process's local time zone set to UTC, so that record times read the same on
// every machine.
class InUtc : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }
};
