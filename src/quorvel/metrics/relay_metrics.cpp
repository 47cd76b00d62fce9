/*
 * Registers the relay's Prometheus series once, updates them as events come in and writes them out
 * as text on a scrape. The registry owns the families and their series; the members are references
 * and pointers into it, so event methods go straight to their series without a lookup by label,
 * save for the one by producer name. Figures kept elsewhere are set or levelled during Scrape,
 * first by the hooks, then by the process and log file updates, and only then is the registry
 * collected. Enum values serve as indexes into the series, so the construction order must follow
 * the enums.
 */
#include "quorvel/metrics/relay_metrics.hpp"

#include <sstream>

#include <prometheus/text_serializer.h>

#include "logging/log_files.hpp"
#include "platform/process_usage.hpp"

namespace quorvel {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// From a tenth of a millisecond (a status to a few subscribers) to the write and push limits.
prometheus::Histogram::BucketBoundaries DurationBuckets()
{
    // Upper bounds in seconds, ascending as the histogram requires. A time of 3 ms falls into the
    // 0.005 bucket, and one above 10 s only into the implicit last bucket without a bound.
    return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

double Seconds(std::chrono::steady_clock::duration took) { return std::chrono::duration<double>(took).count(); }

// Counters only go up; a figure kept elsewhere is brought level by adding the difference.
void RaiseTo(prometheus::Counter& counter, double value)
{
    // With the counter at 7 and a figure of 10, 3 is added; a figure that is equal or lower
    // changes nothing. Reading and adding are two steps, so two calls at once for the same counter
    // could both add the difference; Scrape's lock keeps apart the calls made under it.
    if (value > counter.Value()) counter.Increment(value - counter.Value());
}

// The same figures for each kind, named after it: quorvel_<name>_subscribers and so on.
RelayMetrics::StreamFigures StreamFiguresFor(prometheus::Registry& registry, const std::string& name,
                                             const std::string& title, const std::string& noun, bool pinged)
{
    // Makes a family with a single series without labels; for "sse" and "_joins_total" the name
    // becomes quorvel_sse_joins_total. The registry keeps the family, so the returned reference
    // outlives this function.
    auto counter = [&](const std::string& suffix, const std::string& help) -> prometheus::Counter& {
        return BuildCounter().Name("quorvel_" + name + suffix).Help(help).Register(registry).Add({});
    };
    // One family for all the drop reasons, kept by reference because each reason below becomes a
    // labelled series in it.
    auto& dropped =
        BuildCounter()
            .Name("quorvel_" + name + "_subscribers_dropped_total")
            .Help(title + (pinged ? " subscribers dropped for falling behind, a failed write or no "
                                    "answer to a ping, by reason."
                                  : " subscribers dropped for falling behind or a failed write, by reason."))
            .Register(registry);
    // The order must be that of the fields of StreamFigures. The counters all have the same type,
    // so two of them swapped would still compile and count under each other's names.
    return {BuildGauge()
                .Name("quorvel_" + name + "_subscribers")
                .Help(title + " subscribers joined now.")
                .Register(registry)
                .Add({}),
            counter("_joins_total", title + " subscribers that joined."),
            counter("_leaves_total", title + " subscribers that left."),
            counter("_write_timeouts_total", "Writes to " + noun + " subscribers given up at their time limit."),
            counter("_write_failures_total", "Writes to " + noun + " subscribers that failed, time-outs included."),
            dropped.Add({{"reason", "write_time_limit"}}),
            dropped.Add({{"reason", "backlog_limit"}}),
            dropped.Add({{"reason", "write_failed"}}),
            pinged ? &dropped.Add({{"reason", "ping_timeout"}}) : nullptr};
}

} // namespace

// Members are initialised in the order the class declares them, whatever the order here: registry_
// must be declared before all that register in it, and a family before the series taken from it,
// as spoolCycles_ before spoolOk_. Series added here show up as 0 before their first event, so a
// query finds them from the first scrape on.
RelayMetrics::RelayMetrics()
    : registry_(std::make_shared<prometheus::Registry>()), receivedFamily_(BuildCounter()
                                                                               .Name("quorvel_statuses_received_total")
                                                                               .Help("Statuses taken into the queue.")
                                                                               .Register(*registry_)),
      received_(&receivedFamily_.Add({})), refused_(BuildCounter()
                                                        .Name("quorvel_statuses_refused_total")
                                                        .Help("Statuses refused at intake, by reason.")
                                                        .Register(*registry_)),
      dispatched_(BuildCounter()
                      .Name("quorvel_statuses_dispatched_total")
                      .Help("Statuses handed to every subscriber.")
                      .Register(*registry_)
                      .Add({})),
      queueLength_(BuildGauge()
                       .Name("quorvel_queue_length")
                       .Help("Statuses waiting in the queue (it holds 10).")
                       .Register(*registry_)
                       .Add({})),
      dispatchSeconds_(
          BuildHistogram()
              .Name("quorvel_dispatch_duration_seconds")
              .Help("Time from taking a status out of the queue to its hand-over to every kind of subscribers.")
              .Register(*registry_)
              .Add({}, DurationBuckets())),
      streams_{StreamFiguresFor(*registry_, "websocket", "Websocket", "websocket", true),
               StreamFiguresFor(*registry_, "sse", "SSE", "SSE", false)},
      classicSubscriptions_(BuildGauge()
                                .Name("quorvel_classic_subscriptions")
                                .Help("Classic subscribers registered now.")
                                .Register(*registry_)
                                .Add({})),
      pushSeconds_(BuildHistogram()
                       .Name("quorvel_push_duration_seconds")
                       .Help("Time one push to a classic subscriber took, from its start to its answer.")
                       .Register(*registry_)
                       .Add({}, DurationBuckets())),
      spoolCycles_(BuildCounter()
                       .Name("quorvel_spool_cycles_total")
                       .Help("Cycles of the chain monitoring spool writer, by result.")
                       .Register(*registry_)),
      spoolOk_(spoolCycles_.Add({{"result", "ok"}})), spoolFailed_(spoolCycles_.Add({{"result", "failed"}})),
      mqttLinkUp_(BuildGauge()
                      .Name("quorvel_mqtt_link_up")
                      .Help("1 while the fleet uplink's broker has taken its connection, else 0.")
                      .Register(*registry_)
                      .Add({})),
      mqttPublished_(BuildCounter()
                         .Name("quorvel_mqtt_statuses_published_total")
                         .Help("Statuses the broker acknowledged (QoS 1) or that were written to it (QoS 0).")
                         .Register(*registry_)
                         .Add({})),
      mqttDropped_(BuildCounter()
                       .Name("quorvel_mqtt_statuses_dropped_total")
                       .Help("Statuses dropped from the full uplink queue, oldest first.")
                       .Register(*registry_)
                       .Add({})),
      mqttQueueLength_(BuildGauge()
                           .Name("quorvel_mqtt_queue_length")
                           .Help("Statuses waiting for the broker in the uplink queue.")
                           .Register(*registry_)
                           .Add({})),
      buildInfo_(BuildGauge()
                     .Name("quorvel_build_info")
                     .Help("Always 1: the relay's version and the unit it serves as labels.")
                     .Register(*registry_)),
      residentMemory_(BuildGauge()
                          .Name("process_resident_memory_bytes")
                          .Help("Resident memory size in bytes.")
                          .Register(*registry_)
                          .Add({})),
      openDescriptors_(
          BuildGauge().Name("process_open_fds").Help("Number of open file descriptors.").Register(*registry_).Add({})),
      maxDescriptors_(BuildGauge()
                          .Name("process_max_fds")
                          .Help("Maximum number of open file descriptors.")
                          .Register(*registry_)
                          .Add({})),
      cpuSeconds_(BuildCounter()
                      .Name("process_cpu_seconds_total")
                      .Help("Total user and system CPU time spent in seconds.")
                      .Register(*registry_)
                      .Add({})),
      startTime_(BuildGauge()
                     .Name("process_start_time_seconds")
                     .Help("Start time of the process since the Unix epoch in seconds.")
                     .Register(*registry_)
                     .Add({})),
      logRecordsLost_(BuildCounter()
                          .Name("quorvel_log_records_lost_total")
                          .Help("Records a configured log file could not take, by file.")
                          .Register(*registry_)),
      logFileFailing_(BuildGauge()
                          .Name("quorvel_log_file_failing")
                          .Help("1 while a configured log file loses its records, by file.")
                          .Register(*registry_))
{
    // In the order of RefusalReason, because StatusRefused uses the enum value as the index: Loop
    // is 4 and finds "loop", the fifth name. A new reason needs its name at the same place in this
    // list, or the index points at the wrong series or past the end.
    for (const char* reason : {"not_json_content", "read_failed", "content_validation_failed", "too_large", "loop",
                               "content_decoding_failed"}) {
        refusedBy_.push_back(&refused_.Add({{"reason", reason}}));
    }
    auto& dropped = BuildCounter()
                        .Name("quorvel_statuses_dropped_total")
                        .Help("Statuses taken from the queue but not relayed, by reason.")
                        .Register(*registry_);
    // In the order of DropReason, which StatusDropped uses as the index. The series for
    // unexpected_json is added outside this list, so it takes up no index.
    for (const char* reason : {"mivostatus_missing", "mivostatus_not_object"}) {
        droppedBy_.push_back(&dropped.Add({{"reason", reason}}));
    }
    // Stays at zero: intake refuses such documents now (content_decoding_failed). Kept so that queries
    // and dashboards over every reason still find it.
    dropped.Add({{"reason", "unexpected_json"}});
    auto& pushes = BuildCounter()
                       .Name("quorvel_pushes_total")
                       .Help("Pushes to classic subscribers, by result.")
                       .Register(*registry_);
    // In the order of PushResult, the index PushFinished uses.
    for (const char* result : {"ok", "failed", "not_started"}) pushesBy_.push_back(&pushes.Add({{"result", result}}));
    // Gives quorvel_build_info a series with empty unit labels until the real identity is set,
    // which then replaces it.
    SetIdentity("", "", "");
    startTime_.Set(platform::ProcessStartTime());
}

void RelayMetrics::CountByProducer(const std::vector<std::string>& names)
{
    // Only the first call finds the series without a label. Remove destroys the counter, and its
    // count goes with it, so the pointer is cleared to keep StatusReceived from using it.
    if (received_ != nullptr) {
        receivedFamily_.Remove(received_);
        received_ = nullptr;
    }
    // A name given again keeps its entry and its count: Add returns the existing series for equal
    // labels, and emplace leaves a known key alone.
    for (const std::string& name : names) receivedBy_.emplace(name, &receivedFamily_.Add({{"producer", name}}));
}

void RelayMetrics::StatusReceived(const std::string* producer)
{
    // Starts from the series without a label, which also serves a name that is not in the map.
    // Once counting is by producer this is nullptr, and a status without a known producer raises
    // no received counter.
    prometheus::Counter* counter = received_;
    if (producer != nullptr) {
        if (auto found = receivedBy_.find(*producer); found != receivedBy_.end()) counter = found->second;
    }
    if (counter != nullptr) counter->Increment();
    // Counted even when no series was raised above, because StatusTaken subtracts one for each
    // status taken; skipping it here would let the queue length drift downwards. Relaxed order is
    // enough, as no other data depends on this number.
    queued_.fetch_add(1, std::memory_order_relaxed);
}

void RelayMetrics::StatusRefused(RefusalReason reason) { refusedBy_[static_cast<std::size_t>(reason)]->Increment(); }

void RelayMetrics::StatusTaken() { queued_.fetch_sub(1, std::memory_order_relaxed); }

void RelayMetrics::StatusDropped(DropReason reason) { droppedBy_[static_cast<std::size_t>(reason)]->Increment(); }

void RelayMetrics::StatusDispatched(std::chrono::steady_clock::duration took)
{
    dispatched_.Increment();
    dispatchSeconds_.Observe(Seconds(took));
}

void RelayMetrics::SubscriberJoined(StreamKind kind) { streams_[static_cast<std::size_t>(kind)].joins.Increment(); }

void RelayMetrics::SubscriberLeft(StreamKind kind) { streams_[static_cast<std::size_t>(kind)].leaves.Increment(); }

void RelayMetrics::SubscriberDropped(StreamKind kind, platform::net::StreamStop why)
{
    StreamFigures& figures = streams_[static_cast<std::size_t>(kind)];
    // Returns before writeFailures is raised, since no write failed. Kinds that are not pinged
    // have no such series, so nothing is counted for them.
    if (why == platform::net::StreamStop::PeerSilent) {
        if (figures.droppedPeerSilent != nullptr) figures.droppedPeerSilent->Increment();
        return;
    }
    // Raised for every remaining reason, a full backlog included. A write that grew too old thus
    // raises three counters: writeFailures, writeTimeouts and droppedTooOld.
    figures.writeFailures.Increment();
    switch (why) {
    case platform::net::StreamStop::TooOld:
        figures.writeTimeouts.Increment();
        figures.droppedTooOld.Increment();
        break;
    case platform::net::StreamStop::TooMuchQueued: figures.droppedBacklog.Increment(); break;
    case platform::net::StreamStop::Failed:
    // PeerSilent has returned above and does not get here; None, which callers must not pass,
    // would count as a failed write.
    case platform::net::StreamStop::PeerSilent:
    case platform::net::StreamStop::None: figures.droppedFailed.Increment(); break;
    }
}

void RelayMetrics::PushFinished(PushResult result, std::chrono::steady_clock::duration took)
{
    pushesBy_[static_cast<std::size_t>(result)]->Increment();
    // A push that never started has no time from start to answer, so the histogram's count is the
    // sum of ok and failed, without not_started.
    if (result != PushResult::NotStarted) pushSeconds_.Observe(Seconds(took));
}

void RelayMetrics::SetMqttLinkUp(bool up) { mqttLinkUp_.Set(up ? 1 : 0); }

void RelayMetrics::MqttStatusPublished() { mqttPublished_.Increment(); }

void RelayMetrics::MqttStatusesDropped(std::size_t count) { mqttDropped_.Increment(static_cast<double>(count)); }

void RelayMetrics::SetMqttQueueLength(std::size_t length) { mqttQueueLength_.Set(static_cast<double>(length)); }

void RelayMetrics::SetIdentity(const std::string& number, const std::string& type, const std::string& subType)
{
    // The old series goes first, so that a scrape does not show two identities side by side for
    // good. The order also matters when the labels stay the same: Add would return the existing
    // gauge, and removing it afterwards would leave identity_ pointing at a destroyed one.
    if (identity_ != nullptr) buildInfo_.Remove(identity_);
    identity_ = &buildInfo_.Add(
        {{"version", QUORVEL_VERSION}, {"rsu_nr", number}, {"train_type", type}, {"train_subtype", subType}});
    identity_->Set(1);
}

void RelayMetrics::AddScrapeHook(ScrapeHook hook)
{
    std::lock_guard lock(hooksMutex_);
    // Hooks are not removed again, so whatever one refers to must stay alive as long as scrapes
    // can happen.
    hooks_.push_back(std::move(hook));
}

void RelayMetrics::SetClassicSubscriptions(std::size_t count) { classicSubscriptions_.Set(static_cast<double>(count)); }

void RelayMetrics::SetSubscribers(StreamKind kind, std::size_t count)
{
    // Sets the number listed at this moment, as a hook reports it; it is not worked out from joins
    // and leaves.
    streams_[static_cast<std::size_t>(kind)].listed.Set(static_cast<double>(count));
}

void RelayMetrics::SetSpoolCycles(std::uint64_t ok, std::uint64_t failed)
{
    // Both arguments are totals, not increments: 12 after an earlier 10 adds 2.
    RaiseTo(spoolOk_, static_cast<double>(ok));
    RaiseTo(spoolFailed_, static_cast<double>(failed));
}

std::string RelayMetrics::Scrape()
{
    std::lock_guard lock(hooksMutex_); // one scrape at a time: the levelling above is not atomic
    // Hooks run with hooksMutex_ held, and the mutex is not recursive: a hook that calls
    // AddScrapeHook or Scrape would lock up. The setters it is meant to call do not take this
    // mutex.
    for (const auto& hook : hooks_) hook(*this);
    // A status is counted into the queue when its producer's send completes, which may be reported
    // after the dispatch loop has already taken it.
    queueLength_.Set(static_cast<double>(std::max<std::int64_t>(0, queued_.load(std::memory_order_relaxed))));
    // Both updates come before Collect, which copies the values as they stand; anything set later
    // would show only in the next scrape.
    UpdateProcessFigures();
    UpdateLogFiles();
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry_->Collect());
    // Called on an rvalue, str can hand over the stream's buffer instead of copying the whole
    // text.
    return std::move(out).str();
}

void RelayMetrics::UpdateLogFiles()
{
    for (const logging::LogFileState& state : logging::LogFileStates()) {
        // Add returns the same series for the same file at each scrape, so a new file gets its
        // series when first reported and a known one is only levelled. A file no longer reported
        // keeps its last values.
        RaiseTo(logRecordsLost_.Add({{"file", state.file}}), static_cast<double>(state.lostRecords));
        logFileFailing_.Add({{"file", state.file}}).Set(state.failing ? 1 : 0);
    }
}

void RelayMetrics::UpdateProcessFigures()
{
    platform::ProcessUsage usage = platform::ReadProcessUsage();
    residentMemory_.Set(static_cast<double>(usage.residentBytes));
    // A negative count is not stored; the gauge then keeps the value of the last scrape that had
    // one, or 0 before that.
    if (usage.openDescriptors >= 0) openDescriptors_.Set(static_cast<double>(usage.openDescriptors));
    maxDescriptors_.Set(static_cast<double>(usage.maxDescriptors));
    // The usage is a running total while the counter can only be added to, so just the growth
    // since the last scrape goes in: from 3.2 s to 3.5 s adds 0.3.
    RaiseTo(cpuSeconds_, usage.cpuSeconds);
}

} // namespace quorvel
