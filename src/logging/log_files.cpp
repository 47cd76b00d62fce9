/*
 * Holds the log file writers of the process in one table keyed by file name, so that equal names
 * lead to the same object. Set-up fetches writers from it and creates them on demand, a
 * reconfiguration removes those no longer named, and the metrics read the state of the rest. One
 * mutex guards the table.
 */
#include "logging/log_files.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace logging {
namespace {

struct Writers {
    std::mutex mutex; // taken before a writer's own lock, never after it
    std::map<std::string, std::shared_ptr<RotatingFileWriter>> byName;
};

Writers& AllWriters()
{
    static auto* writers = new Writers(); // never destroyed: other threads may log while the process exits
    return *writers;
}

} // namespace

std::shared_ptr<RotatingFileWriter> LogFileWriter(const LogFile& logFile)
{
    Writers& writers = AllWriters();
    std::lock_guard lock(writers.mutex);
    auto& writer = writers.byName[logFile.Filename];
    if (!writer) {
        RotatingFileWriterSettings settings;
        settings.filename = logFile.Filename;
        settings.sizeLimitBytes = SizeLimitInBytes(logFile.SizeLimit);
        writer = std::make_shared<RotatingFileWriter>(std::move(settings));
    }
    return writer;
}

void KeepOnlyLogFiles(const std::vector<LogFile>& logFiles)
{
    std::set<std::string> kept;
    for (const LogFile& logFile : logFiles) kept.insert(logFile.Filename);
    // Declared before the lock, so destroyed after it: the last reference to a writer waits for
    // its cleanup thread, which would hold up other callers.
    std::vector<std::shared_ptr<RotatingFileWriter>> dropped; // closed after the lock, not under it
    Writers& writers = AllWriters();
    std::lock_guard lock(writers.mutex);
    for (auto entry = writers.byName.begin(); entry != writers.byName.end();) {
        if (kept.contains(entry->first)) {
            ++entry;
            continue;
        }
        dropped.push_back(std::move(entry->second));
        entry = writers.byName.erase(entry);
    }
}

std::vector<LogFileState> LogFileStates()
{
    Writers& writers = AllWriters();
    std::lock_guard lock(writers.mutex);
    std::vector<LogFileState> states;
    states.reserve(writers.byName.size());
    // The map's order gives the file name order.
    for (const auto& [name, writer] : writers.byName) states.push_back(writer->State());
    return states;
}

} // namespace logging
