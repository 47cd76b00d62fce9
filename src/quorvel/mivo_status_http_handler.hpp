#pragma once

#include <cstdint>
#include <memory>

#include "platform/http/handler.hpp"
#include "quorvel/config.hpp"
#include "quorvel/metrics/relay_metrics.hpp"
#include "quorvel/status_marks.hpp"
#include "quorvel/status_queue.hpp"
#include "quorvel/warned_sources.hpp"

namespace quorvel {

struct IntakeSettings {
    std::uint64_t maxBodySize = defaultMaxBodySizeInKb * 1024;
    RelayMetrics* metrics = nullptr; // counts what is taken in and refused
};

// The status intake on "/": refuses a status that has already crossed this relay (508) and a
// body over the size limit (413), checks the content type, decodes the document, queues what it holds
// under "MivoStatus" with the marks its pushes will carry (waiting while the queue is full) and answers
// 204; a body that is not JSON or cannot be decoded into a status document gets 400.
class MivoStatusHttpHandler : public platform::http::HttpHandler {
public:
    MivoStatusHttpHandler(StatusQueue& outgoingChannel, const StatusMarks& marks, IntakeSettings settings)
        : outgoingChannel_(outgoingChannel), marks_(marks), settings_(settings)
    {
    }

    boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& writer,
                                           const platform::http::Request& request) override;

    // For the bodies of requests that arrive from now on; on the io thread that serves the requests.
    void SetMaxBodySize(std::uint64_t bytes) { settings_.maxBodySize = bytes; }

private:
    StatusQueue& outgoingChannel_;
    const StatusMarks& marks_;
    IntakeSettings settings_;
    WarnedSources loopSources_;
};

} // namespace quorvel
