/*
 * Serves the dashboard page with the unit's identity written into its HTML. SetUnit stores the
 * identity and discards the built page; the next request rebuilds it through page(), and later
 * requests share that copy. One mutex guards both, so the page kept matches the unit set last.
 */
#include "quorvel/dashboard_http_handler.hpp"

#include "quorvel/dashboard_page.hpp"

namespace quorvel {

namespace http = boost::beast::http;

namespace {

// Works in one pass, so the ampersands it adds are not escaped again: `A"&` becomes
// `A&quot;&amp;`.
void AppendAttributeValue(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

} // namespace

std::string DashboardPageFor(std::string_view page, std::string_view number, std::string_view type,
                             std::string_view subtype)
{
    // The match is byte for byte: a page whose element is spelled differently comes back
    // unchanged, without the unit.
    const std::size_t at = page.find(dashboardUnitPlaceholder);
    if (at == std::string_view::npos) return std::string(page);
    std::string filled(page.substr(0, at));
    filled += R"(<meta name="quorvel-unit" data-number=")";
    AppendAttributeValue(filled, number);
    filled += R"(" data-type=")";
    AppendAttributeValue(filled, type);
    filled += R"(" data-subtype=")";
    AppendAttributeValue(filled, subtype);
    filled += R"(">)";
    filled += page.substr(at + dashboardUnitPlaceholder.size());
    return filled;
}

DashboardHttpHandler::DashboardHttpHandler() = default;

void DashboardHttpHandler::SetUnit(std::string_view number, std::string_view type, std::string_view subtype)
{
    std::lock_guard lock(mutex_);
    unit_ = Unit{std::string(number), std::string(type), std::string(subtype)};
    page_.reset();
}

std::shared_ptr<const std::string> DashboardHttpHandler::page() const
{
    std::lock_guard lock(mutex_);
    // Made at the first request: a relay whose dashboard nobody opens keeps no copy of the page.
    if (!page_) {
        page_ = std::make_shared<const std::string>(
            unit_ ? DashboardPageFor(DashboardPage(), unit_->number, unit_->type, unit_->subtype)
                  : std::string(DashboardPage()));
    }
    // The caller's copy of the pointer keeps the text alive after the lock is released, even if
    // SetUnit resets page_ while it is being written.
    return page_;
}

boost::asio::awaitable<void> DashboardHttpHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                             const platform::http::Request&)
{
    writer.Header().set(http::field::content_type, "text/html; charset=utf-8");
    // A browser must ask again before reusing its copy, so a unit set later shows on the next
    // load.
    writer.Header().set(http::field::cache_control, "no-cache");
    writer.Header().set("X-Content-Type-Options", "nosniff");
    writer.Write(*page());
    co_return;
}

boost::asio::awaitable<void> RedirectToDashboard(platform::http::ResponseWriter& writer, const platform::http::Request&)
{
    // A relative `x` resolves to /x from /dashboard, but to /dashboard/x from here.
    writer.Header().set(http::field::location, "/dashboard/");
    writer.WriteHeader(301);
    co_return;
}

} // namespace quorvel
