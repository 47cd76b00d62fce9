/*
 * Answers a scrape with the text RelayMetrics renders at that moment, marked no-store so that no
 * cache hands a scraper old figures.
 */
#include "quorvel/metrics/metrics_http_handler.hpp"

namespace quorvel {

boost::asio::awaitable<void> MetricsHttpHandler::ServeHTTP(platform::http::ResponseWriter& writer,
                                                           const platform::http::Request&)
{
    std::string text = metrics_.Scrape();
    writer.Header().set(boost::beast::http::field::content_type, RelayMetrics::contentType);
    writer.Header().set(boost::beast::http::field::cache_control, "no-store");
    writer.Write(text);
    co_return;
}

} // namespace quorvel
