#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/detail/http_date.hpp"

namespace {

using platform::http::detail::CurrentHttpDate;
using platform::http::detail::HttpDate;
using std::chrono::system_clock;

TEST(HttpDate, ImfFixdateAndTheCurrentOneOfThisSecond)
{
    EXPECT_EQ(HttpDate(system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpDate(system_clock::from_time_t(1000000000)), "Sun, 09 Sep 2001 01:46:40 GMT");

    // The cached text is the one of the second it is asked in, including after the second changes.
    for (int round = 0; round < 2; ++round) {
        const auto before = system_clock::now();
        const std::string current = CurrentHttpDate();
        const auto after = system_clock::now();
        EXPECT_TRUE(current == HttpDate(before) || current == HttpDate(after)) << current;
        if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
}

} // namespace
