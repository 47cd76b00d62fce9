/*
 * Appends lines to one log file and, when the next line would pass the size limit, moves the file
 * aside under a time-stamped name and starts an empty one. A line goes through Write, which under
 * the writer's lock opens the file if needed, rotates if needed, then writes. Failures do not
 * reach the caller: they become a count and a state change that is collected later. Old backups
 * are deleted by a separate thread, which is woken on opening and after a rotation and finds
 * backups by their names alone.
 */
#include "logging/rotating_file_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/error_text.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/posix/write_all.hpp"

namespace logging {

namespace {

using Clock = std::chrono::system_clock;
using Milliseconds = std::chrono::time_point<Clock, std::chrono::milliseconds>;

constexpr std::int64_t bytesPerMegabyte = 1'048'576;
constexpr std::int64_t defaultMegabytes = 5;
constexpr std::int64_t zeroMeansMegabytes = 100;
constexpr mode_t directoryBits = 0750; // the group may read the logs, others not
constexpr mode_t newFileBits = 0644;
// Leaves out the file type and the set-user-ID, set-group-ID and sticky bits of st_mode.
constexpr mode_t permissionBits = 0777;
constexpr const char* defaultNameSuffix = "-default.log";
constexpr const char* compressedSuffix = ".gz";

// YYYY-MM-DDTHH-MM-SS.mmm: no colons, so the name is valid on every file system.
constexpr std::size_t backupTimeLength = 23;

// Works in UTC and rounds down to the millisecond: 07:08:09.0459 on 5 March 2024 gives
// 2024-03-05T07-08-09.045. ParseBackupTime depends on the zero padding.
std::string FormatBackupTime(Clock::time_point time)
{
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time);
    const auto day = std::chrono::floor<std::chrono::days>(ms);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{ms - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d-%02d-%02lld.%03lld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
    return text;
}

// Reads the fixed-width digits at text[at, at + count); nullopt unless all of them are digits.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t count)
{
    // Does not check the bounds: the caller must have made sure that text reaches at + count.
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The inverse of FormatBackupTime, taken as UTC; nullopt for anything that is not exactly a valid time.
std::optional<Milliseconds> ParseBackupTime(std::string_view text)
{
    // This comes first because the fixed positions read below are valid only for the full length.
    if (text.size() != backupTimeLength) return std::nullopt;
    for (auto [at, separator] : {std::pair{4, '-'}, {7, '-'}, {10, 'T'}, {13, '-'}, {16, '-'}, {19, '.'}}) {
        if (text[at] != separator) return std::nullopt;
    }
    const auto year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
    const auto hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
    const auto milli = Digits(text, 20, 3);
    if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // Digits alone are not enough: 2023-02-29 passes the checks above and is refused here.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return std::chrono::sys_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
           std::chrono::seconds{*second} + std::chrono::milliseconds{*milli};
}

// The text with the current errno's reason; errno is read before anything else can change it.
platform::Error SystemError(std::string text)
{
    const int error = errno;
    text += ": ";
    text += platform::posix::ErrorText(error);
    return platform::Error::New(std::move(text));
}

bool IsDirectory(const std::string& path)
{
    // stat follows symbolic links, so a link to a directory counts as one; a failed lookup counts
    // as no directory.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the directory and its missing parents.
platform::Error MakeDirectories(const std::string& directory)
{
    // An empty name stands for the current directory, which needs no creating.
    if (directory.empty() || IsDirectory(directory)) return {};
    // Starts at 1 to pass over the leading slash: /var/log/app is tried as /var, /var/log and
    // /var/log/app, the last when no further slash is found.
    for (std::size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
        const std::string part = directory.substr(0, end);
        // EEXIST is let through because another process may create the directory between the test
        // and mkdir; the check after the loop catches a name that is not a directory.
        if (!IsDirectory(part) && ::mkdir(part.c_str(), directoryBits) != 0 && errno != EEXIST) {
            return SystemError("cannot create log directory " + part);
        }
        if (end == std::string::npos) break;
    }
    if (!IsDirectory(directory)) {
        errno = ENOTDIR; // something else than a directory took a name on the way
        return SystemError("cannot create log directory " + directory);
    }
    return {};
}

std::string ProgramName()
{
    if (program_invocation_short_name != nullptr && *program_invocation_short_name != '\0') {
        return program_invocation_short_name;
    }
    char path[4096];
    // readlink adds no terminating zero, so the name is taken by its returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "program";
    const std::string_view exe(path, static_cast<std::size_t>(length));
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
    return std::string(exe.substr(exe.rfind('/') + 1));
}

std::string DefaultFileName()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string directory = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory + "/" + ProgramName() + defaultNameSuffix;
}

bool EndsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

// Deletes surplus backups on its own thread, so that writing a line does not wait for a directory
// scan. The thread starts at the first Wake. The const members are set before that and read
// without a lock; mutex_ guards pending_ and stopping_.
class RotatingFileWriter::Cleanup {
public:
    Cleanup(std::string directory, std::string prefix, std::string extension, std::size_t maxBackups,
            std::chrono::seconds maxAge, std::function<Clock::time_point()> now)
        : directory_(directory.empty() ? "." : std::move(directory)), prefix_(std::move(prefix)),
          extension_(std::move(extension)), maxBackups_(maxBackups), maxAge_(maxAge), now_(std::move(now))
    {
    }

    // stopping_ is set under the lock so that run cannot miss it between testing and going to
    // sleep. The join waits for a pass under way; a pass still pending is dropped.
    ~Cleanup()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wakeUp_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    // Called under the writer's lock only, so starting the thread needs no more care.
    void Wake()
    {
        bool alreadyPending = false;
        {
            std::lock_guard lock(mutex_);
            alreadyPending = pending_;
            pending_ = true;
        }
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (...) {
                return; // no thread for now: the next wake-up tries again, the pending one waits for it
            }
            return; // a new thread serves the pending wake-up without being notified
        }
        // If one was pending, the thread has yet to take it up, and that single pass serves both
        // calls.
        if (!alreadyPending) wakeUp_.notify_one();
    }

private:
    // A directory entry that is a backup by its name; time comes from the name, not from the
    // file's own times.
    struct Candidate {
        std::string name;
        std::string uncompressedName;
        Milliseconds time;
    };

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wakeUp_.wait(lock, [this] { return pending_ || stopping_; });
            if (stopping_) return;
            // Cleared before the pass, not after it: a rotation during the pass may come too late
            // for its listing, and so sets the flag again for another pass.
            pending_ = false;
            lock.unlock();
            // An exception leaving the thread's function would end the process.
            try {
                removeBackups();
            } catch (...) {
                // a failed pass is skipped; the next wake-up tries again
            }
            lock.lock();
        }
    }

    // prefix + time + extension, or that followed by .gz; the plain name is what the count goes by.
    std::optional<Candidate> asCandidate(std::string_view name) const
    {
        if (auto time = timeInName(name)) return Candidate{std::string(name), std::string(name), *time};
        if (EndsWith(name, compressedSuffix)) {
            const std::string_view plain = name.substr(0, name.size() - std::string_view(compressedSuffix).size());
            if (auto time = timeInName(plain)) return Candidate{std::string(name), std::string(plain), *time};
        }
        return std::nullopt;
    }

    std::optional<Milliseconds> timeInName(std::string_view name) const
    {
        // The exact length keeps out the backups of similarly named logs. For app.log it is 4 + 23
        // + 4 = 31 characters, so app-web-2024-03-05T07-08-09.045.log, with 35, is not taken for
        // one of its backups.
        if (name.size() != prefix_.size() + backupTimeLength + extension_.size()) return std::nullopt;
        if (name.substr(0, prefix_.size()) != prefix_ || !EndsWith(name, extension_)) return std::nullopt;
        return ParseBackupTime(name.substr(prefix_.size(), backupTimeLength));
    }

    void removeBackups() const;

    const std::string directory_;
    const std::string prefix_;
    const std::string extension_;
    const std::size_t maxBackups_;
    const std::chrono::seconds maxAge_;
    const std::function<Clock::time_point()> now_;

    std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool pending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

namespace {

// Some file systems do not fill in d_type, hence the lookup. It does not follow links, so a link
// to a directory is not a directory here.
bool IsDirectoryEntry(int directoryFd, const dirent& entry)
{
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat info {};
    if (::fstatat(directoryFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return true; // unknown: leave it
    return S_ISDIR(info.st_mode);
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

} // namespace

// Applies the count limit first, then the age limit to what is left. Names are resolved against
// the opened directory, so deletions stay in the directory that was listed even if its path is
// renamed meanwhile. If it cannot be opened, nothing happens until the next wake-up.
void RotatingFileWriter::Cleanup::removeBackups() const
{
    platform::posix::UniqueFd directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.IsOpen()) return;
    const std::unique_ptr<DIR, DirectoryCloser> listing(::fdopendir(directory.Get()));
    if (!listing) return;
    // fdopendir has taken the descriptor over; without the release it would be closed twice.
    const int directoryFd = directory.Release(); // closed with the listing

    std::vector<Candidate> candidates;
    while (const dirent* entry = ::readdir(listing.get())) {
        std::optional<Candidate> candidate = asCandidate(entry->d_name);
        if (candidate && !IsDirectoryEntry(directoryFd, *entry)) candidates.push_back(std::move(*candidate));
    }
    // Newest first, so the count limit below spends its places on the newest backups.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.time > b.time; });

    const auto remove = [directoryFd](const Candidate& candidate) {
        ::unlinkat(directoryFd, candidate.name.c_str(), 0); // a backup that stays is no harm
    };

    std::vector<Candidate> kept;
    if (candidates.size() > maxBackups_) {
        std::set<std::string> names; // a compressed backup and its plain twin are one backup
        // With a limit of 2 and, newest first, A.log, A.log.gz, B.log and C.log, the set grows 1,
        // 1, 2, 3, so only C.log is removed. A limit of 0 removes them all.
        for (Candidate& candidate : candidates) {
            names.insert(candidate.uncompressedName);
            if (names.size() > maxBackups_) {
                remove(candidate);
            } else {
                kept.push_back(std::move(candidate));
            }
        }
    } else {
        kept = std::move(candidates);
    }

    // A backup exactly maxAge_ old is still kept.
    const auto oldestKept = now_() - maxAge_;
    for (const Candidate& candidate : kept) {
        if (candidate.time < oldestKept) remove(candidate);
    }
}

// Unset gives 5 MB (5,242,880 bytes) and 0 gives 100 MB. Negative values stay negative, which
// Write takes as refusing every line.
std::int64_t SizeLimitInBytes(std::optional<std::int64_t> megabytes)
{
    const std::int64_t value = megabytes.value_or(defaultMegabytes);
    if (value == 0) return zeroMeansMegabytes * bytesPerMegabyte;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    // Compared by division before multiplying, since signed overflow is undefined; values out of
    // range are clamped.
    if (value > largest / bytesPerMegabyte) return largest;
    if (value < smallest / bytesPerMegabyte) return smallest;
    return value * bytesPerMegabyte;
}

RotatingFileWriter::RotatingFileWriter(RotatingFileWriterSettings settings) : settings_(std::move(settings))
{
    if (!settings_.now) settings_.now = [] { return Clock::now(); };
    if (settings_.filename.empty()) settings_.filename = DefaultFileName();

    const std::string& name = settings_.filename;
    const std::size_t slash = name.rfind('/');
    // For /app.log the part before the slash is empty, which would mean the current directory, so
    // the root is named outright.
    if (slash != std::string::npos) directory_ = slash == 0 ? "/" : name.substr(0, slash);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // Only the last dot counts: app.web.log has the stem app.web. Without a dot, substr with npos
    // takes the whole name and extension_ stays empty.
    const std::size_t dot = base.rfind('.');
    stem_ = base.substr(0, dot);
    if (dot != std::string::npos) extension_ = base.substr(dot);

    // The clock is called by the cleanup thread as well as by writing threads, so a replacement
    // must bear calls from both at once.
    cleanup_ = std::make_unique<Cleanup>(directory_, stem_ + "-", extension_, settings_.maxBackups, settings_.maxAge,
                                         settings_.now);
}

// Stops and joins the cleanup thread before the other members go.
RotatingFileWriter::~RotatingFileWriter() { cleanup_.reset(); }

// The lock covers opening, rotating and writing together, so lines from several threads cannot mix
// or rotate the file twice.
void RotatingFileWriter::Write(std::string_view line)
{
    const std::int64_t limit = settings_.sizeLimitBytes;
    // A line of exactly the limit passes and fills a file alone. The sign is tested first because
    // a negative limit would turn into a huge unsigned number.
    if (limit >= 0 && line.size() > static_cast<std::uint64_t>(limit)) return; // could never fit in one file
    try {
        std::lock_guard lock(mutex_);
        if (limit < 0) { // the configuration refuses every line: each is lost, though the file is not failing
            ++lost_;
            return;
        }
        if (platform::Error error = writeWhole(line)) {
            noteLost(error);
        } else if (failing_) {
            noteWritten();
        }
    } catch (...) {
        // short of memory even to note it: the line is lost for this file
    }
}

// Needs the lock held and a line no longer than the limit, so that the subtraction below stays at
// 0 or above.
platform::Error RotatingFileWriter::writeWhole(std::string_view line)
{
    const auto lineSize = static_cast<std::int64_t>(line.size());
    if (!fd_.IsOpen()) {
        if (platform::Error error = openFile(lineSize)) return error;
    }
    // Subtracts rather than adds, because size_ + lineSize could overflow with a limit near the
    // maximum. With limit 100 and size_ 60, a line of 40 still fits and one of 41 rotates.
    if (size_ > settings_.sizeLimitBytes - lineSize) {
        if (platform::Error error = rotate()) return error;
    }
    return writeLine(line);
}

// Only the first failure in a row stores its reason; later ones just add to the count. The caller
// holds the lock, so TakeChange cannot see failing_ without its reason.
void RotatingFileWriter::noteLost(const platform::Error& error)
{
    ++lost_;
    if (failing_) return;
    failing_ = true;
    changed_.store(true, std::memory_order_release);
    failure_ = error.Text();
}

void RotatingFileWriter::noteWritten()
{
    failing_ = false;
    changed_.store(true, std::memory_order_release);
}

// Called after each delivered record, so the usual case of no change costs one atomic load and no
// lock.
std::optional<LogFileChange> RotatingFileWriter::TakeChange()
{
    if (!changed_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    changed_.store(false, std::memory_order_relaxed);
    // The losses of such a short failure stay in lost_ and are counted in the next recovery
    // reported.
    if (failing_ == takenFailing_) return std::nullopt; // turned and back again: nothing to tell
    takenFailing_ = failing_;
    LogFileChange change;
    change.file = settings_.filename;
    change.failing = failing_;
    if (failing_) {
        change.reason = failure_;
    } else {
        // lost_ is never reset, so this gives the losses since the last reported recovery: if 7
        // were lost by then and lost_ is now 10, it reports 3.
        change.lostRecords = lost_ - lostBeforeTaken_;
        lostBeforeTaken_ = lost_;
    }
    return change;
}

// Leaves a change waiting for TakeChange untouched.
LogFileState RotatingFileWriter::State()
{
    std::lock_guard lock(mutex_);
    return LogFileState{settings_.filename, lost_, failing_};
}

// Runs when no descriptor is open: at the first line, or after a failed rotation. With limit 100,
// a found file of 60 bytes and a line of 40 rotates here, while writeWhole would let the same line
// into a file already open.
platform::Error RotatingFileWriter::openFile(std::int64_t lineSize)
{
    cleanup_->Wake();
    struct stat info {};
    if (::stat(settings_.filename.c_str(), &info) != 0) {
        // Only a missing file leads to a new one; other lookup errors, such as a denied directory,
        // lose the line and are met again at the next.
        if (errno == ENOENT) return createNewFile();
        return SystemError("cannot look up log file");
    }
    // At least the limit, not more than it: a file reopened at exactly the limit is rotated first.
    if (info.st_size >= settings_.sizeLimitBytes - lineSize) return rotate();
    platform::posix::UniqueFd file(::open(settings_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    // A file that exists but cannot be opened for writing is moved aside like a full one.
    if (!file.IsOpen()) return createNewFile();
    fd_ = std::move(file);
    size_ = info.st_size;
    return {};
}

platform::Error RotatingFileWriter::rotate()
{
    if (fd_.Close() != 0) return SystemError("cannot close log file");
    // On failure no descriptor is open, so the next line starts over in openFile.
    if (platform::Error error = createNewFile()) return error;
    // Woken after the rename, so that the pass can count the new backup.
    cleanup_->Wake();
    return {};
}

// Creates missing directories each time, so a log directory removed while the process runs comes
// back at the next rotation.
platform::Error RotatingFileWriter::createNewFile()
{
    if (platform::Error error = MakeDirectories(directory_)) return error;
    const char* name = settings_.filename.c_str();
    mode_t bits = newFileBits;
    struct stat old {};
    if (::stat(name, &old) == 0) {
        bits = old.st_mode & permissionBits;
        // The backup stays in the same directory, so this is a plain rename without copying, and
        // readers holding the old file open keep it.
        if (::rename(name, backupPath().c_str()) != 0) return SystemError("cannot move log file aside");
        // The replacement keeps the old file's access for whoever reads the logs. If this fails half-way,
        // the empty file stays and the next record takes it up as an existing file.
        const platform::posix::UniqueFd replacement(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits));
        if (!replacement.IsOpen()) return SystemError("cannot create log file");
        if (::fchown(replacement.Get(), old.st_uid, old.st_gid) != 0) {
            return SystemError("cannot hand log file to its owner");
        }
    }
    platform::posix::UniqueFd file(::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits));
    if (!file.IsOpen()) return SystemError("cannot open log file");
    // fd_ and size_ change together, and only once the open has succeeded.
    fd_ = std::move(file);
    size_ = 0;
    return {};
}

platform::Error RotatingFileWriter::writeLine(std::string_view line)
{
    // On a failed write the file stays open; only the bytes that made it are counted.
    const platform::posix::WriteResult result = platform::posix::WriteAll(fd_.Get(), line);
    // Counts a partial write too: if 40 of 100 bytes got out, size_ grows by 40 and still matches
    // the file for the next limit check.
    size_ += static_cast<std::int64_t>(result.written);
    if (result.error != 0) {
        // SystemError takes its reason from errno, so the result's error is put there first.
        errno = result.error;
        return SystemError("cannot write log file");
    }
    return {};
}

// Must keep the form Cleanup searches for, stem, hyphen, time and extension, or backups would
// never be deleted. For /var/log/app.log it gives /var/log/app-2024-03-05T07-08-09.045.log.
std::string RotatingFileWriter::backupPath() const
{
    std::string path = directory_;
    // An empty directory_ stays empty, which keeps the path relative, and the root gets no second
    // slash.
    if (!path.empty() && path.back() != '/') path += '/';
    return path + stem_ + "-" + FormatBackupTime(settings_.now()) + extension_;
}

} // namespace logging
