/*
 * Checks UTF-8 upper-casing and the reading of the MIVO_RSU_ environment variables. The tests
 * change the environment of the whole process and do not restore it, so each sets or unsets a
 * variable before reading it.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "rollingstock/rollingstock.hpp"

namespace {

TEST(RollingStock, UpperCasingFollowsUnicodeSimpleMappings)
{
    struct Case {
        const char* text;
        const char* upper;
    };
    // Invalid input becomes U+FFFD (EF BF BD): the lone byte FF gives one, and the cut-off
    // sequence E2 82 gives two, one per byte.
    for (const Case& c : {Case{"tx-2", "TX-2"}, Case{" leading", " LEADING"}, Case{"", ""},
                          Case{"\xc3\xa4\xc3\xb6\xc3\xbc", "\xc3\x84\xc3\x96\xc3\x9c"}, // äöü
                          Case{"\xc3\x9f", "\xc3\x9f"},                 // ß has no single-character form
                          Case{"\xce\xb1\xcf\x82", "\xce\x91\xce\xa3"}, // ας
                          Case{"\xc7\x86", "\xc7\x84"},                 // ǆ
                          Case{"\xef\xac\x80", "\xef\xac\x80"},         // ﬀ
                          Case{"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"}, // 𐐨
                          Case{"a\xffz", "A\xef\xbf\xbdZ"}, Case{"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"}}) {
        EXPECT_EQ(rollingstock::ToUpper(c.text), c.upper) << c.text;
    }
}

TEST(RollingStock, SetButEmptyDiffersFromUnset)
{
    setenv("MIVO_RSU_QVR_SUBTYPE", "", 1);
    EXPECT_EQ(rollingstock::GetRollingStockTrainSubType(), "");
    unsetenv("MIVO_RSU_QVR_SUBTYPE");
    EXPECT_EQ(rollingstock::GetRollingStockTrainSubType(), "");
    setenv("MIVO_RSU_NR", "", 1);
    // The number is mandatory, yet an empty value is accepted; only an unset variable ends the
    // process, as the death test below shows.
    EXPECT_EQ(rollingstock::GetRollingStockNumber(), "");
    setenv("MIVO_RSU_NR", "abc", 1);
    EXPECT_EQ(rollingstock::GetRollingStockNumber(), "abc");
}

TEST(RollingStockDeathTest, MissingMandatoryVariableEndsWithStatusOne)
{
    unsetenv("MIVO_RSU_QVR_TYPE");
    // EXPECT_EXIT runs the call in a child process and matches the message against its standard
    // error, so the exit does not end the test program.
    EXPECT_EXIT(rollingstock::GetRollingStockTrainType(), testing::ExitedWithCode(1), "No MIVO_RSU_QVR_TYPE defined");
    unsetenv("MIVO_RSU_NR");
    EXPECT_EXIT(rollingstock::GetRollingStockNumber(), testing::ExitedWithCode(1), "No MIVO_RSU_NR defined");
}

} // namespace
