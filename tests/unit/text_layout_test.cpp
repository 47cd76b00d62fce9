/*
 * Pins the exact text of log lines: how values are quoted and escaped, which parts a line has and
 * how its time is written. Single values go through Value, whole records through FormatText. Times
 * depend on the process-wide TZ variable, so tests that write them set it first and remove it
 * afterwards.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "logging/text_layout.hpp"
#include "logging/time_format.hpp"
#include "time_zone_fixture.hpp"

namespace {

std::string Value(std::string_view value)
{
    std::string out;
    logging::AppendTextValue(out, value);
    return out;
}

TEST(TextLayout, QuotesOnlyWhatNeedsIt)
{
    struct Case {
        std::string value;
        std::string written;
    };
    for (const Case& c : {
             Case{"", ""},
             Case{"mivo_status", "mivo_status"},
             Case{"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
             Case{"two words", "\"two words\""},
             Case{"a=b", "\"a=b\""},
             Case{"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
             Case{"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
             Case{std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
             Case{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
             Case{"\xff\xc3", "\"\\xff\\xc3\""},
             Case{"\xc2\xa0", "\"\\u00a0\""},
             Case{"\xe2\x80\xa8", "\"\\u2028\""},
             Case{"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
             Case{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
             Case{"<&>", "\"<&>\""},
         }) {
        EXPECT_EQ(Value(c.value), c.written) << c.value;
    }
}

TEST_F(InUtc, LineLayout)
{
    logging::LogRecord record;
    // The 999 milliseconds are dropped, not rounded up: the line still says 46:40.
    record.time = std::chrono::system_clock::from_time_t(1680688000) + std::chrono::milliseconds(999);
    record.severity = logging::Severity::Debug;
    record.message = "POST /";
    record.field = logging::Field{"route", "mivo_status"};
    std::string line;
    logging::FormatText(record, line);
    EXPECT_EQ(line, "time=\"2023-04-05T09:46:40Z\" level=debug msg=\"POST /\" route=mivo_status\n");

    // An empty message and an absent field leave out their keys too.
    record.message = "";
    record.severity = logging::Severity::Warning;
    record.field.reset();
    line.clear();
    logging::FormatText(record, line);
    EXPECT_EQ(line, "time=\"2023-04-05T09:46:40Z\" level=warning\n");
}

TEST(TimeFormat, OffsetZones)
{
    struct Case {
        const char* zone;
        const char* written;
    };
    // A different second for each zone: the conversion is cached per second.
    std::time_t second = 1680600000;
    // The second case is one second later, 09:20:01 UTC, and less 2:30 gives 06:50:01. A zero
    // offset is written as Z.
    for (const Case& c : {Case{"Europe/Berlin", "2023-04-04T11:20:00+02:00"},
                          Case{"America/St_Johns", "2023-04-04T06:50:01-02:30"}, Case{"UTC", "2023-04-04T09:20:02Z"}}) {
        setenv("TZ", c.zone, 1);
        // Makes the C library read the changed TZ.
        tzset();
        std::string out;
        logging::AppendRfc3339Local(out, std::chrono::system_clock::from_time_t(second++));
        EXPECT_EQ(out, c.written) << c.zone;
    }
    unsetenv("TZ");
    tzset();
}

} // namespace
