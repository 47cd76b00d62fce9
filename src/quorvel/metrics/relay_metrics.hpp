#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "platform/net/stream_writer.hpp"

namespace quorvel {

// Why intake refused a status.
enum class RefusalReason { NotJsonContent, ReadFailed, ContentValidationFailed, TooLarge, Loop, ContentDecodingFailed };
// Why the dispatch loop dropped a status it had taken.
enum class DropReason { MivoStatusMissing, MivoStatusNotObject };
// How one push to a classic subscriber ended: delivered, failed, or never started because the
// subscriber's previous push or a free push slot did not come within the time limit.
enum class PushResult { Ok, Failed, NotStarted };
// The kinds of subscribers that hold a connection open and are written each status.
enum class StreamKind { Websocket, Sse };

// What the relay counts for operators, in Prometheus' terms. Every event is one atomic update (a
// histogram also takes its own short lock), nothing is counted per delivery but its failures, and
// figures that exist anyway (subscribers listed, spool cycles, the process's own) are read when
// scraped. Safe to use from every thread.
class RelayMetrics {
public:
    RelayMetrics();

    // Counted under the producer's name once CountByProducer has been told the names; nullptr: a
    // producer that presented no token.
    void StatusReceived(const std::string* producer = nullptr);
    // Received statuses counted by producer from now on (each name as the label "producer") in place of
    // the series without a label; again with more names, for those too. Call it before serving or on the
    // thread that serves the requests: the names are read without a lock.
    void CountByProducer(const std::vector<std::string>& names);
    void StatusRefused(RefusalReason reason);
    void StatusTaken(); // from the queue, by the dispatch loop
    void StatusDropped(DropReason reason);
    void StatusDispatched(std::chrono::steady_clock::duration took);

    void SubscriberJoined(StreamKind kind);
    void SubscriberLeft(StreamKind kind);
    // A subscriber's writer gave up on it (why is not None); a silent peer is no failed write.
    void SubscriberDropped(StreamKind kind, platform::net::StreamStop why);

    void PushFinished(PushResult result, std::chrono::steady_clock::duration took);

    // The fleet uplink to an MQTT broker.
    void SetMqttLinkUp(bool up);
    void MqttStatusPublished(); // acknowledged at QoS 1, written at QoS 0
    void MqttStatusesDropped(std::size_t count);
    void SetMqttQueueLength(std::size_t length);

    // The unit's identity as labels of quorvel_build_info.
    void SetIdentity(const std::string& number, const std::string& type, const std::string& subType);

    // Called before each scrape to bring figures read from elsewhere up to date.
    using ScrapeHook = std::function<void(RelayMetrics&)>;
    void AddScrapeHook(ScrapeHook hook);
    void SetClassicSubscriptions(std::size_t count);
    void SetSubscribers(StreamKind kind, std::size_t count);
    void SetSpoolCycles(std::uint64_t ok, std::uint64_t failed);

    // The text exposition format (version 0.0.4) of everything counted.
    std::string Scrape();

    static constexpr const char* contentType = "text/plain; version=0.0.4; charset=utf-8";

    // What is counted for one kind of stream subscribers.
    struct StreamFigures {
        prometheus::Gauge& listed;
        prometheus::Counter& joins;
        prometheus::Counter& leaves;
        prometheus::Counter& writeTimeouts;
        prometheus::Counter& writeFailures;
        prometheus::Counter& droppedTooOld;
        prometheus::Counter& droppedBacklog;
        prometheus::Counter& droppedFailed;
        prometheus::Counter* droppedPeerSilent; // kinds whose peers are pinged only, else nullptr
    };

private:
    void UpdateProcessFigures();
    void UpdateLogFiles();

    std::shared_ptr<prometheus::Registry> registry_;

    prometheus::Family<prometheus::Counter>& receivedFamily_;
    prometheus::Counter* received_; // without a producer; nullptr once counted by producer
    std::map<std::string, prometheus::Counter*, std::less<>> receivedBy_;
    prometheus::Family<prometheus::Counter>& refused_;
    std::vector<prometheus::Counter*> refusedBy_;
    prometheus::Counter& dispatched_;
    std::vector<prometheus::Counter*> droppedBy_;
    prometheus::Gauge& queueLength_;
    std::atomic<std::int64_t> queued_{0};
    prometheus::Histogram& dispatchSeconds_;

    std::array<StreamFigures, 2> streams_; // by StreamKind

    prometheus::Gauge& classicSubscriptions_;
    std::vector<prometheus::Counter*> pushesBy_;
    prometheus::Histogram& pushSeconds_;
    prometheus::Family<prometheus::Counter>& spoolCycles_;
    prometheus::Counter& spoolOk_;
    prometheus::Counter& spoolFailed_;

    prometheus::Gauge& mqttLinkUp_;
    prometheus::Counter& mqttPublished_;
    prometheus::Counter& mqttDropped_;
    prometheus::Gauge& mqttQueueLength_;

    prometheus::Family<prometheus::Gauge>& buildInfo_;
    prometheus::Gauge* identity_ = nullptr;

    prometheus::Gauge& residentMemory_;
    prometheus::Gauge& openDescriptors_;
    prometheus::Gauge& maxDescriptors_;
    prometheus::Counter& cpuSeconds_;
    prometheus::Gauge& startTime_;
    prometheus::Family<prometheus::Counter>& logRecordsLost_;
    prometheus::Family<prometheus::Gauge>& logFileFailing_;

    std::mutex hooksMutex_;
    std::vector<ScrapeHook> hooks_;
};

} // namespace quorvel
