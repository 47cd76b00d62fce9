#pragma once

#include "platform/http/handler.hpp"
#include "quorvel/metrics/relay_metrics.hpp"

namespace quorvel {

// GET /metrics: everything the relay counts, in the text format a Prometheus server scrapes.
class MetricsHttpHandler : public platform::http::HttpHandler {
public:
    explicit MetricsHttpHandler(RelayMetrics& metrics) : metrics_(metrics) {}

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

private:
    RelayMetrics& metrics_;
};

} // namespace quorvel
