// Fan-out load generator: K websocket subscribers, C classic (HTTP push) subscribers and N keep-alive
// producers against one relay server on loopback. Prints one JSON line with the run's figures.
//
//   quorvel_fanout_loadgen --port 5004 --subscribers 1000 --producers 4 --rate 200 --payload 100
//                          --warmup 2 --duration 10 --server-pid 1234
//
// For long checked runs (bench/soak): --order-check 1 compares the order in which every subscriber got
// the statuses, --churn M keeps M more subscribers joining and leaving while statuses flow, and
// --progress s reports on standard error every s seconds.
//
// --stuck ws|sse|both makes a subscriber that never reads (a tiny receive buffer) join every
// --stuck-every s seconds while the producers run (event streams on --sse-path): the figures of the
// normal subscribers and the producers' longest POST show what such a subscriber costs them.

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "churn.hpp"
#include "classic_receiver.hpp"
#include "clock.hpp"
#include "open_files.hpp"
#include "options.hpp"
#include "proc_usage.hpp"
#include "producer.hpp"
#include "run_stats.hpp"
#include "stuck_subscriber.hpp"
#include "target.hpp"
#include "ws_subscriber.hpp"

namespace {

namespace asio = boost::asio;
using namespace loadgen;

// Each name that Run reads has to be listed here, since main refuses others before Run starts. A
// new option therefore needs an entry here, a line in the usage text and the call in Run that
// reads it.
const std::vector<std::string> knownOptions{
    "address",       "port",          "source",      "publish-path", "subscribe-path", "publish-form",
    "subscribers",   "classic",       "producers",   "rate",         "payload",        "warmup",
    "duration",      "settle",        "threads",     "server-pid",   "label",          "connect-timeout",
    "drain-timeout", "connect-burst", "prime",       "churn",        "churn-stay",     "order-check",
    "progress",      "stuck",         "stuck-every", "stuck-buffer", "sse-path"};

constexpr const char* usage =
    "usage: quorvel_fanout_loadgen --port P [--address 127.0.0.1] [--source 127.0.0.N]\n"
    "  [--publish-path /] [--subscribe-path /subscribe_ws] [--publish-form relay|delivered]\n"
    "  [--subscribers K] [--classic C] [--producers N] [--rate statuses/s, 0 = as fast as answered]\n"
    "  [--payload bytes] [--warmup s] [--duration s] [--settle s] [--threads T] [--server-pid PID]...\n"
    "  [--connect-timeout s] [--drain-timeout s] [--connect-burst n] [--prime 0|1] [--label text]\n"
    "  [--order-check 0|1] [--churn M] [--churn-stay s] [--progress s]\n"
    "  [--stuck ws|sse|both] [--stuck-every s] [--stuck-buffer bytes] [--sse-path /subscribe_sse]\n";

// Zero or a negative time returns at once, so an option such as --settle 0 skips its pause.
void Sleep(double seconds)
{
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(SecondsToNs(seconds)));
}

// Takes a point on the NowNs clock, which is the steady clock's own count since its epoch. A point
// already past returns at once.
void SleepUntil(std::int64_t ns)
{
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
}

// The generator's CPU time in one reading of OwnThreadCpuNs: every thread's user and system time.
std::uint64_t SumOf(const std::map<int, std::uint64_t>& threads)
{
    std::uint64_t total = 0;
    for (const auto& [tid, ns] : threads) total += ns;
    return total;
}

// One io thread with its share of the subscribers and their receipt figures.
struct Worker {
    // Declared first, so that it is destroyed after the members that refer to it. The hint of 1
    // promises that a single thread runs it, which is also why the plain fields below need no
    // lock.
    asio::io_context io{1};
    // Keeps run() from returning while nothing is pending, for example before the first subscriber
    // starts. Run resets it when the work is over.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    ReceiveSet receiveSet{io};
    ReceiptStats stats;
    std::vector<std::shared_ptr<WsSubscriber>> subscribers;
    std::vector<std::unique_ptr<ClassicReceiver>> classics;
    ChurnFigures churn;
    std::vector<std::unique_ptr<ChurnSlot>> churnSlots;
    std::thread thread;

    // Connecting: at most burst handshakes in flight, so the server's accept queue never overflows.
    std::size_t nextToStart = 0;
    // Used on the io thread only, like nextToStart. The two counters further down are atomic
    // because the main thread polls them.
    std::size_t inFlight = 0;
    std::size_t burst = 64;
    std::atomic<std::size_t> joined{0};
    std::atomic<std::size_t> refused{0};

    // Fills the free places with new handshakes, and each finished one asks for another round.
    // With a burst of 64 and 1000 subscribers the first call starts 64, then every answer, good or
    // bad, makes room for the next until nextToStart reaches 1000. Must run on the worker's io
    // thread.
    void StartMore()
    {
        while (inFlight < burst && nextToStart < subscribers.size()) {
            // Counted before Start, because the callback may run inside it; decrementing first
            // would wrap the unsigned count and stop the loop.
            ++inFlight;
            subscribers[nextToStart++]->Start([this](bool ok) {
                --inFlight;
                (ok ? joined : refused).fetch_add(1);
                // Not from inside Start: a failure may be reported before Start returns.
                asio::post(io, [this] { StartMore(); });
            });
        }
    }
};

// One point of the series. t is in seconds since t0, the start of the warm-up, and both counts are
// running totals, so a rate comes from the difference between two samples.
struct Sample {
    double t;
    std::uint64_t accepted;
    std::uint64_t delivered;
};

// Adds up deliveries while the io threads are still counting. Relaxed loads are enough for a
// running total, but they order nothing else: the other, plain figures in the stats may be read
// only after the threads are joined.
std::uint64_t Sum(const std::deque<Worker>& workers)
{
    std::uint64_t total = 0;
    for (const auto& worker : workers) total += worker.stats.delivered.load(std::memory_order_relaxed);
    return total;
}

// The index is the producer's id, because Run appends the results in id order. The Missing checks
// rely on that to pair each count with the right producer.
std::vector<std::uint64_t> AcceptedCounts(const std::vector<std::unique_ptr<ProducerResult>>& results)
{
    std::vector<std::uint64_t> accepted;
    for (const auto& result : results) accepted.push_back(result->accepted.load());
    return accepted;
}

std::uint64_t Total(const std::vector<std::uint64_t>& values)
{
    std::uint64_t total = 0;
    for (auto v : values) total += v;
    return total;
}

// Makes a JSON string: quotes and backslashes get a backslash, control characters are dropped, so
// a"b followed by a tab and c comes out as "a\"bc". The cast to unsigned matters where char is
// signed, since the bytes of UTF-8 text would otherwise be negative and be dropped as well.
std::string Quoted(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
    }
    return quoted + "\"";
}

// Coroutines take what they use as parameters, which live in their frames (a lambda's captures
// would die with the lambda before the coroutine ends).
asio::awaitable<void> Prime(const Target& target, std::size_t payloadSize, std::atomic<unsigned>& primed)
{
    primed = co_await PublishPrimer(target, payloadSize);
}

asio::awaitable<void> Register(const Target& target, std::uint16_t port, std::atomic<std::size_t>& registered,
                               std::atomic<std::size_t>& done)
{
    // Any 2xx counts as registered. done goes up last and for refusals too, so that whoever waits
    // for it neither hangs on a refusal nor reads registered too early.
    unsigned status = co_await RegisterClassic(target, port);
    if (status >= 200 && status <= 299) ++registered;
    ++done;
}

// The plan is copied into the coroutine, while the references point to objects in Run, which have
// to outlive it. done goes up only after RunProducer has returned, when its accepted count no
// longer changes.
asio::awaitable<void> Produce(const Target& target, const RunWindow& window, ProducerPlan plan, ProducerResult& result,
                              std::atomic<std::uint32_t>& done)
{
    co_await RunProducer(target, window, plan, result);
    ++done;
}

// Carries out the whole run from the main thread: set up the workers, prime, join, register,
// produce, drain, stop, report. The main thread does no socket work once the io threads run; it
// posts to them, sleeps and polls atomics. Returns 2 for bad options, 1 when the set-up fails and
// 0 once the figures are printed, even if they show losses.
int Run(const Options& options)
{
    Target target;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.Text("address", "127.0.0.1"), ec);
    if (ec || !address.is_loopback()) {
        std::fputs("quorvel_fanout_loadgen: --address must be a loopback address\n", stderr);
        return 2;
    }
    auto port = static_cast<unsigned short>(options.Number("port", 0));
    if (port == 0) {
        std::fputs(usage, stderr);
        return 2;
    }
    target.server = asio::ip::tcp::endpoint(address, port);
    if (auto source = options.Text("source", ""); !source.empty()) {
        target.source = asio::ip::make_address(source, ec);
        if (ec || !target.source->is_loopback()) {
            std::fputs("quorvel_fanout_loadgen: --source must be a loopback address\n", stderr);
            return 2;
        }
    }
    target.publishPath = options.Text("publish-path", "/");
    target.subscribePath = options.Text("subscribe-path", "/subscribe_ws");
    target.relayBody = options.Text("publish-form", "relay") == "relay";

    const auto subscriberCount = static_cast<std::size_t>(options.Number("subscribers", 0));
    const auto classicCount = static_cast<std::size_t>(options.Number("classic", 0));
    const auto producerCount = static_cast<std::uint32_t>(options.Number("producers", 1));
    const double rate = options.Number("rate", 0);
    const auto payloadSize = static_cast<std::size_t>(options.Number("payload", 100));
    const double warmup = options.Number("warmup", 1);
    const double duration = options.Number("duration", 5);
    const double settle = options.Number("settle", 0.5);
    const double connectTimeout = options.Number("connect-timeout", 60);
    const double drainTimeout = options.Number("drain-timeout", 5);
    // Both have a floor of one: shares are dealt out modulo threadCount and the first worker is
    // used unconditionally, and with a burst of zero StartMore would start nobody.
    const auto threadCount = std::max<std::size_t>(1, static_cast<std::size_t>(options.Number("threads", 1)));
    const auto connectBurst = std::max<std::size_t>(1, static_cast<std::size_t>(options.Number("connect-burst", 64)));
    const bool orderCheck = options.Number("order-check", 0) != 0;
    const auto churnCount = static_cast<std::size_t>(options.Number("churn", 0));
    const double churnStay = options.Number("churn-stay", 2);
    const double progressEvery = options.Number("progress", 0);
    StuckPlan stuckPlan;
    stuckPlan.kind = options.Text("stuck", "");
    stuckPlan.ssePath = options.Text("sse-path", "/subscribe_sse");
    stuckPlan.everyS = std::max(0.1, options.Number("stuck-every", 2));
    stuckPlan.receiveBuffer = static_cast<int>(options.Number("stuck-buffer", 4096));
    if (!stuckPlan.kind.empty() && stuckPlan.kind != "ws" && stuckPlan.kind != "sse" && stuckPlan.kind != "both") {
        std::fputs("quorvel_fanout_loadgen: --stuck must be ws, sse or both\n", stderr);
        return 2;
    }

    std::vector<int> serverPids;
    for (const auto& pid : options.All("server-pid")) serverPids.push_back(std::atoi(pid.c_str()));
    ServerProcesses server(serverPids);

    // Reckons the files this process needs, with 256 to spare: 1000 subscribers, 10 churn slots
    // and 4 producers ask for 1000 + 20 + 4 + 256 = 1280. The limit obtained is only reported, so
    // a lower one shows up as refused joins rather than ending the run here.
    const std::uint64_t fileLimit =
        RaiseOpenFileLimit(subscriberCount + 2 * churnCount + 4 * classicCount + producerCount + 256);

    RunWindow window;
    // Marks this run's statuses, so that a receiver can tell them from leftovers of another run
    // and count those as stale. The process id goes above the lowest 20 bits, which come from the
    // clock: process 1234 contributes 1293942784.
    window.run = (static_cast<std::uint64_t>(::getpid()) << 20) ^ (static_cast<std::uint64_t>(NowNs()) & 0xfffff);
    window.run &= (1ull << 40) - 1; // stays exact through a relay that keeps numbers as doubles
    window.producers = producerCount;

    // Workers must stay where they are: the subscribers, receivers and slots made below keep
    // references to their fields, and an io_context cannot be moved. They are all filled here,
    // before their threads start, so no lock is needed.
    std::deque<Worker> workers(threadCount);
    for (auto& worker : workers) worker.burst = connectBurst;
    for (std::size_t i = 0; i < subscriberCount; ++i) {
        // Deals the subscribers out in turn: with 2 threads, number 5 goes to worker 1. Churn
        // slots, classic receivers and producers are dealt the same way.
        Worker& worker = workers[i % threadCount];
        worker.subscribers.push_back(
            std::make_shared<WsSubscriber>(worker.io, worker.receiveSet, target, window, worker.stats));
        // A few keep the whole order: the reference that the others' hashes and the churn are held to.
        if (orderCheck) worker.subscribers.back()->RecordTotalOrder(i < 3);
    }
    for (std::size_t i = 0; i < churnCount; ++i) {
        Worker& worker = workers[i % threadCount];
        // Slots on one worker share its churn figures, which is fine because they all run on its
        // thread. The seed differs per slot, so their stays do not move in step: run 7 and slot 3
        // give 7003.
        worker.churnSlots.push_back(std::make_unique<ChurnSlot>(worker.io, worker.receiveSet, target, window,
                                                                worker.stats, worker.churn, churnStay,
                                                                window.run * 1000 + i));
    }
    for (std::size_t i = 0; i < classicCount; ++i) {
        Worker& worker = workers[i % threadCount];
        worker.classics.push_back(std::make_unique<ClassicReceiver>(worker.io, window, worker.stats));
        // Returning straight away is possible only because no worker thread runs yet.
        if (!worker.classics.back()->Listening()) {
            std::fputs("quorvel_fanout_loadgen: cannot listen for a classic subscriber\n", stderr);
            return 1;
        }
    }
    // From here on each way out has to stop and join the workers, because destroying a std::thread
    // that is still joinable terminates the program.
    for (auto& worker : workers) worker.thread = std::thread([&worker] { worker.io.run(); });

    // A latest payload before anyone joins, as in service: every subscriber then starts with one
    // message of no run, which it skips.
    if (options.Number("prime", 1) != 0) {
        // 1 means no answer yet, as HTTP statuses start at 100. The coroutine writes to this local
        // variable, so the wait below must not be cut short while it is under way.
        std::atomic<unsigned> primed{1};
        asio::co_spawn(workers.front().io, Prime(target, payloadSize, primed), asio::detached);
        while (primed.load() == 1) Sleep(0.005);
        if (primed.load() < 200 || primed.load() > 299) {
            std::fprintf(stderr, "quorvel_fanout_loadgen: publishing the first status failed (%u)\n", primed.load());
            for (auto& worker : workers) {
                // Stopping comes before joining: the work guard is still held, so run() would not
                // return by itself and join would wait forever.
                worker.io.stop();
                worker.thread.join();
            }
            return 1;
        }
        Sleep(0.1);
    }
    // Read after priming, so that what the server sets up for its first status is not charged to
    // the subscribers.
    const MemoryUsage memoryBefore = server.Memory();

    // Join every subscriber before the first status, so each must see all of them.
    const std::int64_t connectStart = NowNs();
    // Posted rather than called, since the subscribers and the handshake counts belong to the io
    // thread.
    for (auto& worker : workers) asio::post(worker.io, [&worker] { worker.StartMore(); });
    std::size_t joined = 0, refused = 0;
    // Ends when each subscriber has either joined or been refused; with none asked for, that is at
    // once. When the timeout passes first, the run goes on with those joined so far. The sums are
    // cleared in each round because the workers' counters are totals already.
    while (NowNs() - connectStart < SecondsToNs(connectTimeout)) {
        joined = refused = 0;
        for (auto& worker : workers) {
            joined += worker.joined.load();
            refused += worker.refused.load();
        }
        if (joined + refused == subscriberCount) break;
        Sleep(0.01);
    }
    const double connectSeconds = static_cast<double>(NowNs() - connectStart) / 1e9;

    // registrationsDone counts answers of either kind and ends the wait; registered counts the
    // successes and later sets how many deliveries to expect. The wait shares the connect timeout,
    // measured from connectStart, with the joins above.
    std::atomic<std::size_t> registered{0}, registrationsDone{0};
    for (auto& worker : workers) {
        for (auto& classic : worker.classics) {
            asio::co_spawn(worker.io, classic->Serve(), asio::detached);
            asio::co_spawn(worker.io, Register(target, classic->Port(), registered, registrationsDone), asio::detached);
        }
    }
    while (registrationsDone.load() < classicCount && NowNs() - connectStart < SecondsToNs(connectTimeout)) Sleep(0.01);

    Sleep(settle);
    // Memory with everybody joined but no load from this run's producers. Its difference from
    // memoryBefore is what perSubscriber spreads over the receivers.
    const MemoryUsage memoryJoined = server.Memory();

    // Producers: the window opens after the warm-up and closes when they stop.
    std::vector<std::unique_ptr<ProducerResult>> results;
    std::atomic<std::uint32_t> producersDone{0};
    const bool produce = producerCount > 0 && duration > 0;
    // Lies 20 ms ahead, so that the producers can be spawned before their first send is due. With
    // a warm-up of 2 s and a duration of 10 s the window runs from t0 + 2 s to t0 + 12 s.
    const std::int64_t t0 = NowNs() + 20'000'000;
    window.startNs = t0 + SecondsToNs(warmup);
    window.endNs = window.startNs + SecondsToNs(duration);
    std::vector<Sample> series;
    std::uint64_t serverCpu = 0, ownCpu = 0, softirqCpu = 0, machineCpu = 0, busiestThreadCpu = 0;
    StuckFigures stuck;
    ServerProcesses softirqThreads(PidsNamed("ksoftirqd"));
    // Starts as the joined reading, so that a run without producers reports no growth under load.
    MemoryUsage memoryLoaded = memoryJoined;
    double drainSeconds = 0;
    std::vector<std::uint64_t> accepted(producerCount, 0);

    if (produce) {
        for (std::uint32_t p = 0; p < producerCount; ++p) {
            // Held by pointer because the coroutine keeps a reference to the result, which must
            // not move when the vector grows.
            results.push_back(std::make_unique<ProducerResult>());
            ProducerPlan plan;
            plan.id = p;
            plan.payloadSize = payloadSize;
            plan.stopNs = window.endNs;
            if (rate > 0) {
                // Splits the total rate evenly and staggers the producers. For 200 statuses/s from
                // 4 producers each sends every 20 ms, and producer p starts 5 ms * p after t0, so
                // together they send one every 5 ms instead of four at once.
                plan.intervalNs = 1e9 * producerCount / rate;
                plan.firstSendNs = t0 + static_cast<std::int64_t>(1e9 * p / rate);
            } else {
                // Without a target rate there is no schedule to stagger, and all producers start
                // together at t0.
                plan.firstSendNs = t0;
            }
            Worker& worker = workers[p % threadCount];
            asio::co_spawn(worker.io, Produce(target, window, plan, *results.back(), producersDone), asio::detached);
        }
        for (auto& worker : workers) {
            // Slots must start on their own io thread. The window's end is read here, once, so all
            // slots get the same limit; visits begin with the warm-up, not with the window.
            asio::post(worker.io, [&worker, until = window.endNs.load()] {
                for (auto& slot : worker.churnSlots) slot->Start(until);
            });
        }
        if (!stuckPlan.kind.empty()) {
            // The first joins as the window opens, so that every one of them falls within it.
            stuckPlan.firstNs = window.startNs;
            stuckPlan.untilNs = window.endNs;
            asio::co_spawn(workers.back().io, RunStuckJoins(target, stuckPlan, stuck), asio::detached);
        }

        // The receivers that owe a delivery for each accepted status. Churning and stuck
        // subscribers are left out, because they see only part of the run or read nothing.
        const std::size_t receivers = joined + registered.load();
        auto sample = [&] {
            series.push_back({static_cast<double>(NowNs() - t0) / 1e9, Total(AcceptedCounts(results)), Sum(workers)});
        };
        SleepUntil(window.startNs);
        // Start readings, taken as the window opens. The same counters are read again as it
        // closes, so the differences leave out joining, priming and warm-up. A new CPU figure
        // needs its reading at both ends.
        const std::uint64_t serverCpuStart = server.CpuNs();
        const auto threadCpuStart = OwnThreadCpuNs();
        const std::uint64_t softirqCpuStart = softirqThreads.CpuNs();
        const std::uint64_t machineCpuStart = MachineBusyNs();
        sample();
        double lastReport = 0;
        // Samples at absolute times, so a late wake-up does not shift the later ones. A window of
        // 10 s gives samples after 1 to 9 s, which makes 11 with the ones at its two ends.
        for (std::int64_t next = window.startNs + 1'000'000'000; next < window.endNs; next += 1'000'000'000) {
            SleepUntil(next);
            sample();
            // Looked at only when a sample is taken, so reports come at most once a second however
            // small the option is. The first period counts from t0 and so includes the warm-up.
            if (progressEvery > 0 && series.back().t - lastReport >= progressEvery) {
                lastReport = series.back().t;
                std::fprintf(stderr, "loadgen: %7.0f s  statuses accepted %12llu  deliveries %14llu\n", series.back().t,
                             static_cast<unsigned long long>(series.back().accepted),
                             static_cast<unsigned long long>(series.back().delivered));
            }
        }
        SleepUntil(window.endNs);
        serverCpu = server.CpuNs() - serverCpuStart;
        const auto threadCpuEnd = OwnThreadCpuNs();
        // The min keeps the unsigned difference from wrapping when a thread counted at the start
        // has ended since: 900 before and 700 after give 0, not a huge number.
        ownCpu = SumOf(threadCpuEnd) - std::min(SumOf(threadCpuEnd), SumOf(threadCpuStart));
        busiestThreadCpu = BusiestThreadNs(threadCpuStart, threadCpuEnd);
        softirqCpu = softirqThreads.CpuNs() - softirqCpuStart;
        machineCpu = MachineBusyNs() - machineCpuStart;
        memoryLoaded = server.Memory();
        sample();

        // Drain: every accepted status must reach every receiver; stop when they have, or when
        // nothing has arrived for the drain time.
        while (producersDone.load() < producerCount && NowNs() - window.endNs < SecondsToNs(30)) Sleep(0.005);
        // Read only after the producers are done, or after 30 s of waiting for them, because a
        // status sent near the window's end may be accepted after it. Everything below measures
        // losses against these counts.
        accepted = AcceptedCounts(results);
        // For example 2,400 statuses accepted over warm-up and window, times 1,000 receivers,
        // makes 2,400,000 deliveries to wait for.
        const std::uint64_t expected = Total(accepted) * receivers;
        std::uint64_t lastDelivered = Sum(workers);
        std::int64_t lastProgress = NowNs();
        for (;;) {
            std::uint64_t delivered = Sum(workers);
            if (delivered >= expected) break;
            // Each arrival starts the patience anew, so a backlog that still moves may take longer
            // than drainTimeout in all; only silence for that long ends the wait.
            if (delivered != lastDelivered) {
                lastDelivered = delivered;
                lastProgress = NowNs();
            }
            if (NowNs() - lastProgress > SecondsToNs(drainTimeout)) break;
            Sleep(0.002);
        }
        // Counts from the window's end, so it includes the producers' last answers and, if
        // something never arrived, the silent drainTimeout as well.
        drainSeconds = static_cast<double>(NowNs() - window.endNs) / 1e9;
    }

    // Stop everything on its own thread, then gather the figures.
    for (auto& worker : workers) {
        asio::post(worker.io, [&worker] {
            for (auto& slot : worker.churnSlots) slot->Stop();
            for (auto& subscriber : worker.subscribers) subscriber->Stop();
            for (auto& classic : worker.classics) classic->Stop();
        });
        // The stuck subscribers' sockets belong to the last worker's thread.
        if (&worker == &workers.back()) asio::post(worker.io, [&stuck] { stuck.sockets.clear(); });
        // Without the guard run() may return once its handlers are finished. It is released after
        // the stops are posted, so that the thread cannot end before it has run them.
        worker.work.reset();
    }
    // Leaves the posted stops a moment to run; io.stop() then abandons whatever is still pending.
    // After the joins the plain counters and vectors of the workers can be read from this thread.
    Sleep(0.05);
    for (auto& worker : workers) {
        worker.io.stop();
        worker.thread.join();
    }

    ReceiptStats total;
    std::uint64_t missing = 0, duplicates = 0;
    std::vector<const TotalOrder*> throughout;
    std::vector<OrderVisit> visits;
    ChurnFigures churn;
    for (auto& worker : workers) {
        for (auto& subscriber : worker.subscribers) {
            // Only subscribers that were there from start to end can be compared with each other,
            // as a broken connection leaves a shorter order. Those that kept no order, as without
            // --order-check, are skipped.
            if (subscriber->Joined() && !subscriber->Disconnected() && subscriber->Total()) {
                throughout.push_back(subscriber->Total());
            }
        }
        churn.joins += worker.churn.joins;
        churn.refused += worker.churn.refused;
        churn.dropped += worker.churn.dropped;
        visits.insert(visits.end(), worker.churn.visits.begin(), worker.churn.visits.end());
    }
    // throughout holds pointers into the subscribers, so the workers have to be alive here.
    const TotalOrderReport orders = CheckTotalOrders(throughout, visits);
    std::uint64_t churnDeliveries = 0;
    for (const auto& visit : visits) churnDeliveries += visit.count;
    for (auto& worker : workers) {
        total.Merge(worker.stats);
        for (auto& subscriber : worker.subscribers) {
            // One that never joined owes nothing and must not add the whole run to the losses.
            if (subscriber->Joined()) missing += subscriber->Order().Missing(accepted);
        }
        for (auto& classic : worker.classics) {
            missing += classic->Missing(accepted);
            duplicates += classic->Duplicates();
        }
    }
    std::uint64_t windowAccepted = 0, failures = 0;
    std::string firstFailure;
    LatencyHistogram postTime;
    for (const auto& result : results) {
        postTime.Merge(result->postTime);
        windowAccepted += result->windowAccepted;
        failures += result->failures;
        // The first in order of producer id, which need not be the earliest in time.
        if (firstFailure.empty()) firstFailure = result->firstFailure;
    }

    const std::size_t receivers = joined + registered.load();
    const double deliveriesPerSecond = duration > 0 ? static_cast<double>(total.windowDeliveries) / duration : 0;
    // Growth in bytes per subscriber asked for, both kinds together: from 20000 to 28000 KiB with
    // 1000 subscribers is 8192 bytes each. Subtracting as doubles lets memory that shrank show as
    // a negative figure instead of wrapping.
    auto perSubscriber = [&](std::uint64_t after, std::uint64_t before) {
        return subscriberCount + classicCount == 0 ? 0.0
                                                   : (static_cast<double>(after) - static_cast<double>(before)) *
                                                         1024.0 / static_cast<double>(subscriberCount + classicCount);
    };
    auto us = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };

    // Becomes the inside of a JSON array, such as [2.000,400,400000],[3.000,600,600000]; it stays
    // empty when nothing was produced, which still gives a valid array.
    std::string seriesText;
    for (const auto& s : series) {
        if (!seriesText.empty()) seriesText += ",";
        seriesText += fmt::format("[{:.3f},{},{}]", s.t, s.accepted, s.delivered);
    }

    // The values fill the placeholders purely by position, so a new figure goes into the same
    // place in both lists; two swapped numbers would print under each other's names without an
    // error. Doubled braces print as single ones. The server's CPU time is also given per 1000
    // deliveries in the window: 1.5 s for 500,000 of them is 0.003.
    fmt::print(
        "{{\"label\":{},\"subscribers\":{},\"classic\":{},\"producers\":{},\"rate_target\":{},\"payload\":{},"
        "\"warmup_s\":{},\"duration_s\":{},\"open_file_limit\":{},"
        "\"joined\":{},\"refused\":{},\"registered\":{},\"connect_s\":{:.3f},"
        "\"accepted\":{},\"accepted_per_s\":{:.1f},\"deliveries\":{},\"deliveries_per_s\":{:.1f},"
        "\"statuses_delivered_per_s\":{:.1f},"
        "\"latency_p50_us\":{:.1f},\"latency_p99_us\":{:.1f},\"latency_max_us\":{:.1f},\"latency_samples\":{},"
        "\"lost\":{},\"gaps\":{},\"missing\":{},\"reordered\":{},\"duplicates\":{},\"stale\":{},\"malformed\":{},"
        "\"disconnects\":{},\"publish_failures\":{},\"first_failure\":{},\"drain_s\":{:.3f},"
        "\"post_p50_us\":{:.1f},\"post_p99_us\":{:.1f},\"post_max_us\":{:.1f},"
        "\"stuck_kind\":{},\"stuck_joins\":{},\"stuck_failures\":{},"
        "\"server_cpu_s\":{:.4f},\"server_cpu_s_per_1000\":{:.6f},\"loadgen_cpu_s\":{:.4f},"
        "\"loadgen_threads\":{},\"loadgen_busiest_thread_cpu_s\":{:.4f},"
        "\"ksoftirqd_cpu_s\":{:.4f},\"machine_cpu_s\":{:.4f},\"other_cpu_s\":{:.4f},"
        "\"rss_before_kib\":{},\"pss_before_kib\":{},\"rss_joined_kib\":{},\"pss_joined_kib\":{},"
        "\"rss_loaded_kib\":{},\"pss_loaded_kib\":{},"
        "\"rss_per_subscriber_b\":{:.1f},\"pss_per_subscriber_b\":{:.1f},"
        "\"delivered\":{},\"classic_out_of_order\":{},"
        "\"order_checked\":{},\"order_differs\":{},\"order_reference\":{},\"order_reference_length\":{},"
        "\"churn_slots\":{},\"churn_joins\":{},\"churn_refused\":{},\"churn_dropped\":{},"
        "\"churn_visits_checked\":{},\"churn_visits_broken\":{},\"churn_deliveries\":{},\"series\":[{}]}}\n",
        Quoted(options.Text("label", "")), subscriberCount, classicCount, producerCount, rate, payloadSize, warmup,
        duration, fileLimit, joined, refused, registered.load(), connectSeconds, Total(accepted),
        duration > 0 ? static_cast<double>(windowAccepted) / duration : 0.0, total.windowDeliveries,
        deliveriesPerSecond, receivers > 0 ? deliveriesPerSecond / static_cast<double>(receivers) : 0.0,
        us(total.latency.Quantile(0.50)), us(total.latency.Quantile(0.99)), us(total.latency.Max()),
        total.latency.Count(), total.gaps + missing, total.gaps, missing, total.reordered, duplicates, total.stale,
        total.malformed, total.disconnects, failures, Quoted(firstFailure), drainSeconds, us(postTime.Quantile(0.50)),
        us(postTime.Quantile(0.99)), us(postTime.Max()), Quoted(stuckPlan.kind), stuck.joins, stuck.failures,
        static_cast<double>(serverCpu) / 1e9,
        total.windowDeliveries > 0
            ? static_cast<double>(serverCpu) / 1e9 / (static_cast<double>(total.windowDeliveries) / 1000.0)
            : 0.0,
        static_cast<double>(ownCpu) / 1e9, threadCount, static_cast<double>(busiestThreadCpu) / 1e9,
        static_cast<double>(softirqCpu) / 1e9, static_cast<double>(machineCpu) / 1e9,
        // Everything the machine did besides the server, the generator and the kernel's receive threads.
        std::max(0.0, static_cast<double>(machineCpu) - static_cast<double>(serverCpu) - static_cast<double>(ownCpu) -
                          static_cast<double>(softirqCpu)) /
            1e9,
        memoryBefore.rssKiB, memoryBefore.pssKiB, memoryJoined.rssKiB, memoryJoined.pssKiB, memoryLoaded.rssKiB,
        memoryLoaded.pssKiB, perSubscriber(memoryJoined.rssKiB, memoryBefore.rssKiB),
        perSubscriber(memoryJoined.pssKiB, memoryBefore.pssKiB), total.delivered.load(), total.classicOutOfOrder,
        orders.checked, orders.differs, orders.haveReference, orders.referenceLength, churnCount, churn.joins,
        churn.refused, churn.dropped, orders.visitsChecked, orders.visitsBroken, churnDeliveries, seriesText);
    std::fflush(stdout);
    return 0;
}

} // namespace

// Settles the command line before any thread or socket exists. A line that cannot be parsed and an
// unknown option both end with 2 and the usage text, and of several unknown options only the first
// is named.
int main(int argc, char** argv)
{
    auto options = Options::Parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "quorvel_fanout_loadgen: %s\n%s", options.error().Text().c_str(), usage);
        return 2;
    }
    if (auto unknown = options->Unknown(knownOptions); !unknown.empty()) {
        std::fprintf(stderr, "quorvel_fanout_loadgen: unknown option --%s\n%s", unknown.front().c_str(), usage);
        return 2;
    }
    return Run(*options);
}
