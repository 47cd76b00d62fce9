#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/posix/unique_fd.hpp"

namespace logging {

struct RotatingFileWriterSettings {
    // Empty: <TMPDIR or /tmp>/<program name>-default.log.
    std::string filename;
    // A line longer than this is refused; a negative limit refuses every line.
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
// outgrow its limit. Nothing is ever reported: a line that cannot be written is lost for this file only.
// A background thread deletes surplus and old backups; it never holds the writer's lock.
class RotatingFileWriter {
public:
    explicit RotatingFileWriter(RotatingFileWriterSettings settings);
    ~RotatingFileWriter();
    RotatingFileWriter(const RotatingFileWriter&) = delete;
    RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

    // One whole formatted record; safe from any thread, lines never interleave.
    void Write(std::string_view line);

private:
    // Deletes surplus and old backups on a thread of its own.
    class Cleanup;

    platform::Error openFile(std::int64_t lineSize);
    platform::Error rotate();
    platform::Error createNewFile();
    void writeLine(std::string_view line);
    std::string backupPath() const;

    RotatingFileWriterSettings settings_;
    std::string directory_; // where the file and its backups live; "" for the working directory
    std::string stem_;      // base name without extension
    std::string extension_; // from the last dot of the base name, or ""

    std::mutex mutex_;
    platform::posix::UniqueFd fd_;
    std::int64_t size_ = 0;
    std::unique_ptr<Cleanup> cleanup_; // last: stopped before the rest goes
};

} // namespace logging
