/*
 * Formats a time as the GMT text of the Date header, with its own day and month names so that no
 * locale can change them. Each thread keeps its latest text and formats again only when the second
 * changes, so threads share nothing and need no lock.
 */
#include "platform/http/detail/http_date.hpp"

#include <ctime>

#include <fmt/format.h>

namespace platform::http::detail {

std::string HttpDate(std::chrono::system_clock::time_point time)
{
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon],
                       utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

const std::string& CurrentHttpDate()
{
    thread_local std::time_t madeFor = -1;
    // The caller gets a reference to this string: a later call on the same thread may rewrite it,
    // so a text to be kept must be copied.
    thread_local std::string text;
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != madeFor) {
        text = HttpDate(std::chrono::system_clock::from_time_t(now));
        madeFor = now;
    }
    return text;
}

} // namespace platform::http::detail
