// Records per second through the logger: below the threshold, to standard output (pointed at
// /dev/null while measuring, so the report stays readable), and to a size-rotated JSON log file.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "logging/file_sink.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "logging/stdout_sink.hpp"

namespace {

using logging::Severity;

// Both sinks are registered for this list, so it has to contain the severities the benchmarks
// deliver, Debug and Error.
const std::vector<Severity> upToDebug{Severity::Panic,   Severity::Fatal, Severity::Error,
                                      Severity::Warning, Severity::Info,  Severity::Debug};

void BelowThreshold(benchmark::State& state)
{
    logging::Logger logger;
    logger.SetThreshold(Severity::Info);
    std::string route = "mivo_status";
    for (auto _ : state) {
        // Debug lies below the Info threshold, so the loop times the Enabled check alone and
        // Deliver is not reached.
        if (logger.Enabled(Severity::Debug)) logger.Deliver(Severity::Debug, route, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BelowThreshold);

// Points standard output at /dev/null for its lifetime.
class QuietStdout {
public:
    // The duplicate is taken before the body redirects descriptor 1; without it the destructor
    // would have nothing to restore.
    QuietStdout() : saved_(::dup(1))
    {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout()
    {
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

void ToStdout(benchmark::State& state)
{
    static QuietStdout* quiet = nullptr;
    // Descriptor 1 belongs to the whole process, so one thread swaps it. The library holds all
    // threads at the loop's start and end, which keeps the swap and its undoing outside the
    // measured part.
    if (state.thread_index() == 0) quiet = new QuietStdout();
    // One logger for all threads, as in the service.
    static logging::Logger& logger = []() -> logging::Logger& {
        // Built once, on first use, and never deleted: the one-thread and two-thread runs share
        // this logger and its sink.
        auto* shared = new logging::Logger();
        shared->DiscardOwnOutput();
        shared->SetThreshold(Severity::Debug);
        shared->AddSink(std::make_shared<logging::StdoutSink>(), upToDebug);
        return *shared;
    }();
    logging::Field field = logging::RouteField("mivo_status");
    for (auto _ : state) logger.Deliver(Severity::Debug, "POST /", &field);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete quiet;
        quiet = nullptr;
    }
}
// Rates use wall-clock time, and items are summed over threads: two threads with 1000 iterations
// each count as 2000 records.
BENCHMARK(ToStdout)->ThreadRange(1, 2)->UseRealTime();

void ToLogFile(benchmark::State& state)
{
    static logging::Logger& logger = []() -> logging::Logger& {
        auto directory = std::filesystem::temp_directory_path() / "quorvel-logging-bench";
        // Clears what an earlier process left behind. This happens once per process, so later runs
        // keep appending to the same writer's output.
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        logging::RotatingFileWriterSettings settings;
        settings.filename = (directory / "bench.log").string();
        settings.sizeLimitBytes = logging::SizeLimitInBytes(5);
        auto* shared = new logging::Logger();
        shared->DiscardOwnOutput();
        shared->SetThreshold(Severity::Debug);
        shared->AddSink(std::make_shared<logging::FileSink>(std::make_shared<logging::RotatingFileWriter>(settings)),
                        upToDebug);
        return *shared;
    }();
    logging::Field field = logging::ErrorField("failed to open spool file");
    for (auto _ : state) logger.Deliver(Severity::Error, "failed to serialize chainmonitoring data", &field);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ToLogFile)->ThreadRange(1, 2)->UseRealTime();

} // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
