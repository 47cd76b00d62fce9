#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log_file_state.hpp"
#include "platform/error.hpp"
#include "platform/posix/unique_fd.hpp"

namespace logging {

struct RotatingFileWriterSettings {
    // Empty: <TMPDIR or /tmp>/<program name>-default.log.
    std::string filename;
    // A line longer than this is refused; a negative limit refuses every line and counts it as lost.
    std::int64_t sizeLimitBytes = 0;
    // Backups kept by the clean-up, and the age beyond which it deletes a backup.
    std::size_t maxBackups = 3;
    std::chrono::seconds maxAge = std::chrono::hours(24);
    // Time of backup names and of the age test; also called from the clean-up thread. Defaults to the
    // system clock.
    std::function<std::chrono::system_clock::time_point()> now;
};

// Configured megabytes (of 1,048,576 bytes) in bytes: absent is 5 MiB, 0 is 100 MiB, a negative value
// stays negative; values beyond the range of the result saturate.
std::int64_t SizeLimitInBytes(std::optional<std::int64_t> megabytes);

// Appends whole lines to one log file and moves the file aside to a timestamped backup before it would
// outgrow its limit. A line that cannot be written is lost for this file only and the next one tries
// again; the writer counts such lines and keeps the turns between failing and working for TakeChange.
// A line longer than the limit is refused without counting: no file could take it. A negative limit
// refuses every line and counts each as lost, without taking the file for failing.
// A background thread deletes surplus and old backups; it never holds the writer's lock.
class RotatingFileWriter {
public:
    explicit RotatingFileWriter(RotatingFileWriterSettings settings);
    ~RotatingFileWriter();
    RotatingFileWriter(const RotatingFileWriter&) = delete;
    RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

    // One whole formatted record; safe from any thread, lines never interleave.
    void Write(std::string_view line);

    // The file's path, the default one filled in.
    const std::string& Filename() const { return settings_.filename; }

    // The turn from working to failing or back since the last change taken, once; nullopt when there is
    // none or the file went back to the state last taken. Costs one atomic load while nothing changes.
    std::optional<LogFileChange> TakeChange();

    // Lost lines since the start and whether the last line was lost, for the metrics.
    LogFileState State();

private:
    // Deletes surplus and old backups on a thread of its own.
    class Cleanup;

    platform::Error writeWhole(std::string_view line);
    void noteLost(const platform::Error& error);
    void noteWritten();
    platform::Error openFile(std::int64_t lineSize);
    platform::Error rotate();
    platform::Error createNewFile();
    platform::Error writeLine(std::string_view line);
    std::string backupPath() const;

    RotatingFileWriterSettings settings_;
    std::string directory_; // where the file and its backups live; "" for the working directory
    std::string stem_;      // base name without extension
    std::string extension_; // from the last dot of the base name, or ""

    std::mutex mutex_;
    platform::posix::UniqueFd fd_;
    std::int64_t size_ = 0;
    bool failing_ = false;
    std::string failure_;               // the reason of the first line lost since the file failed
    std::uint64_t lost_ = 0;            // lines lost since the start
    std::uint64_t lostBeforeTaken_ = 0; // lost_ when the file last was taken as working again
    bool takenFailing_ = false;         // the state the last taken change told
    std::atomic<bool> changed_{false};  // failing_ turned since the last TakeChange
    std::unique_ptr<Cleanup> cleanup_;  // last: stopped before the rest goes
};

} // namespace logging
