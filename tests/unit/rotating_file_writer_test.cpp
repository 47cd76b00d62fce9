/*
 * Drives a RotatingFileWriter against real files, in a fresh temporary directory for each fixture
 * test, and compares what is left on disk. Time comes from a ManualClock shared with the writer's
 * settings, so backup names, which carry the moment of rotation, can be written out in full.
 * Rotation happens inside Write, while old backups are deleted by a separate clean-up thread.
 * Tests therefore poll with WaitUntil for a deletion, and where it matters close the writer's
 * scope before the final look, so that no pass is still running.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_test_support.hpp"
#include "logging/rotating_file_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::RotatingFileWriter;
using logging::RotatingFileWriterSettings;
using std::chrono::system_clock;

// Midnight UTC. The fixture's clock starts twelve hours later, which is why stamps in many of the
// tests begin at 2023-04-05T12-00-00.000.
constexpr std::chrono::sys_days april5 = std::chrono::sys_days{std::chrono::year{2023} / 4 / 5};

// A clock moved by hand; the clean-up thread reads it too.
class ManualClock {
public:
    explicit ManualClock(system_clock::time_point start) : ticks_(start.time_since_epoch().count()) {}
    system_clock::time_point Now() const { return system_clock::time_point(system_clock::duration(ticks_.load())); }
    void Set(system_clock::time_point time) { ticks_ = time.time_since_epoch().count(); }
    void Advance(system_clock::duration by) { ticks_ += by.count(); }

private:
    std::atomic<system_clock::rep> ticks_;
};

// A line of exactly `size` bytes, newline included.
std::string Line(std::size_t size, char fill) { return std::string(size - 1, fill) + "\n"; }

using test_support::ReadFile;

void WriteFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

std::vector<std::string> Names(const fs::path& directory) { return test_support::SortedEntryNames(directory); }

mode_t Bits(const fs::path& path) { return test_support::PermissionBits(path); }

// Polls for what the clean-up thread does; bounded so a fault fails instead of hanging.
bool WaitUntil(const std::function<bool()>& condition)
{
    // Real time, since the manual clock stands still unless a test moves it and would not reach a
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class RotatingFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "rotating-file-writer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The mask is fixed so the permission checks do not depend on who runs the tests: 0666
        // less 022 gives 0644. It belongs to the whole process, so TearDown puts the old one back.
        previousMask_ = ::umask(022);
    }

    void TearDown() override
    {
        ::umask(previousMask_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The lambda holds its own shared_ptr to the clock. Backup count and age stay at their
    // defaults, which the clean-up tests expect to be three backups and a limit between 23 and 25
    // hours.
    RotatingFileWriterSettings Settings(const fs::path& file, std::int64_t limit) const
    {
        RotatingFileWriterSettings settings;
        settings.filename = file.string();
        settings.sizeLimitBytes = limit;
        settings.now = [clock = clock_] { return clock->Now(); };
        return settings;
    }

    // Every file in the directory but the live one, oldest first (the names sort by time).
    static std::vector<std::string> BackupContents(const fs::path& directory, const std::string& live)
    {
        std::vector<std::string> contents;
        for (const std::string& name : Names(directory)) {
            if (name != live) contents.push_back(ReadFile(directory / name).value_or("<unreadable>"));
        }
        return contents;
    }

    fs::path dir_;
    mode_t previousMask_ = 0;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(april5 + 12h);
};

TEST(SizeLimitInBytes, MegabytesToBytes)
{
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::optional<std::int64_t> megabytes;
        std::int64_t bytes;
    };
    // No value means 5 MiB and zero means 100 MiB; anything else is multiplied by 1,048,576 and
    // clamped. largest / 1,048,576 is 2^43 - 1, whose product still fits. One more would give
    // 2^63, one past the maximum, so it becomes largest. On the negative side -2^43 times 2^20 is
    // exactly smallest.
    for (const Case& c : {
             Case{std::nullopt, 5'242'880},
             Case{0, 104'857'600},
             Case{1, 1'048'576},
             Case{20, 20'971'520},
             Case{-1, -1'048'576},
             Case{largest / 1'048'576, largest / 1'048'576 * 1'048'576},
             Case{largest / 1'048'576 + 1, largest},
             Case{largest, largest},
             Case{smallest / 1'048'576, smallest},
             Case{smallest, smallest},
         }) {
        EXPECT_EQ(logging::SizeLimitInBytes(c.megabytes), c.bytes) << c.megabytes.value_or(-999);
    }
}

// The limit is inclusive for a file the writer already has open and exclusive for one it finds at
// opening. With a limit of 100, 20 + 80 bytes stay together in an open file, but an existing file
// of 20 bytes is moved aside for the same 80-byte line, and 19 + 80 = 99 is appended. A line that
// is itself over the limit is dropped and leaves the files as they were.
TEST_F(RotatingFileWriterTest, RotatesAtTheLimit)
{
    struct Case {
        const char* what;
        std::int64_t limit;
        std::optional<std::string> existing;
        std::vector<std::string> lines;
        std::optional<std::string> live;  // nullopt: no file was made
        std::vector<std::string> backups; // oldest first
    };
    const std::vector<Case> cases = {
        {"an open file takes lines up to exactly the limit",
         100,
         std::nullopt,
         {Line(20, 'a'), Line(80, 'b')},
         Line(20, 'a') + Line(80, 'b'),
         {}},
        {"an open file is rotated before a line that passes the limit",
         100,
         std::nullopt,
         {Line(20, 'a'), Line(81, 'b')},
         Line(81, 'b'),
         {Line(20, 'a')}},
        {"at opening, size plus line equal to the limit rotates first",
         100,
         Line(20, 'x'),
         {Line(80, 'b')},
         Line(80, 'b'),
         {Line(20, 'x')}},
        {"at opening, a line that stays below the limit is appended",
         100,
         Line(19, 'x'),
         {Line(80, 'b')},
         Line(19, 'x') + Line(80, 'b'),
         {}},
        {"at opening, an empty file is rotated for a line of the whole limit",
         100,
         "",
         {Line(100, 'c')},
         Line(100, 'c'),
         {""}},
        {"an open file is rotated for a line of the whole limit",
         100,
         std::nullopt,
         {Line(10, 'a'), Line(100, 'b')},
         Line(100, 'b'),
         {Line(10, 'a')}},
        {"a line longer than the limit is refused without a rotation",
         100,
         std::nullopt,
         {Line(50, 'a'), Line(101, 'b'), Line(50, 'c')},
         Line(50, 'a') + Line(50, 'c'),
         {}},
        {"a refused first line opens nothing", 100, std::nullopt, {Line(101, 'b')}, std::nullopt, {}},
        {"a refused line leaves an existing file alone", 100, Line(90, 'x'), {Line(101, 'b')}, Line(90, 'x'), {}},
        {"a negative limit refuses every line", -1'048'576, std::nullopt, {"x\n", ""}, std::nullopt, {}},
        {"records keep their order across rotations",
         100,
         std::nullopt,
         {Line(60, 'a'), Line(60, 'b'), Line(60, 'c')},
         Line(60, 'c'),
         {Line(60, 'a'), Line(60, 'b')}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path directory = dir_ / std::to_string(i);
        fs::create_directory(directory);
        // The file has to be there before the first Write, because that is when the writer opens
        // it and applies the opening rule.
        if (c.existing) WriteFile(directory / "status.log", *c.existing);
        {
            RotatingFileWriter writer(Settings(directory / "status.log", c.limit));
            for (const std::string& line : c.lines) {
                writer.Write(line);
                clock_->Advance(1s); // a distinct backup name per rotation
            }
        }
        EXPECT_EQ(ReadFile(directory / "status.log"), c.live);
        EXPECT_EQ(BackupContents(directory, "status.log"), c.backups);
    }
}

// Two kinds of refusal are told apart. Under a negative limit no line can be written, so three
// calls count as three lost records, yet the writer is not failing and has no change to report. A
// line of 11 bytes against a limit of 10 is merely too long and leaves the count at zero.
TEST_F(RotatingFileWriterTest, ANegativeLimitCountsEveryLineLostWithoutFailing)
{
    RotatingFileWriter refusing(Settings(dir_ / "none.log", logging::SizeLimitInBytes(-1)));
    RotatingFileWriter small(Settings(dir_ / "small.log", 10));
    for (int i = 0; i < 3; ++i) {
        refusing.Write("x\n");
        small.Write(Line(11, 'y')); // longer than any file of this limit: refused, not lost
    }
    EXPECT_EQ(refusing.State().lostRecords, 3u);
    EXPECT_FALSE(refusing.State().failing);
    EXPECT_EQ(refusing.TakeChange(), std::nullopt);
    EXPECT_EQ(small.State().lostRecords, 0u);
    EXPECT_FALSE(fs::exists(dir_ / "none.log"));
}

// The stamp goes in before the last extension of the file name, so archive.tar.gz splits after
// archive.tar. A dot in a directory name does not count: logs.d/status has no extension and the
// stamp ends the name.
TEST_F(RotatingFileWriterTest, BackupNames)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* file;
        system_clock::time_point rotatedAt;
        const char* backup;
    };
    const std::vector<Case> cases = {
        {"status.log", april5 + 9h + 5min + 52s + milliseconds(123), "status-2023-04-05T09-05-52.123.log"},
        {"status", april5 + 9h + 5min + 52s + milliseconds(123), "status-2023-04-05T09-05-52.123"},
        {"archive.tar.gz", std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s + milliseconds(7),
         "archive.tar-2024-01-02T03-04-05.007.gz"},
        {"logs.d/status", april5 + 23h + 59min + 59s + milliseconds(999), "logs.d/status-2023-04-05T23-59-59.999"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        const fs::path directory = dir_ / std::to_string(i);
        const fs::path file = directory / c.file;
        {
            RotatingFileWriter writer(Settings(file, 10));
            // The first line is written at midnight and the backup carries the later time, so the
            // stamp is that of the rotation and not of the file's creation.
            clock_->Set(april5);
            writer.Write("aaaa\n");
            // In the last case rounding up would carry 23:59:59.999 over into the next day.
            clock_->Set(c.rotatedAt + 999us); // milliseconds are cut, not rounded
            writer.Write(Line(9, 'b'));
        }
        EXPECT_EQ(ReadFile(directory / c.backup), "aaaa\n");
        EXPECT_EQ(ReadFile(file), Line(9, 'b'));
        EXPECT_EQ(Names(file.parent_path()).size(), 2u);
    }
}

TEST_F(RotatingFileWriterTest, CreatesMissingDirectoriesAndTheFileWithDefaultBits)
{
    const fs::path file = dir_ / "new" / "deeper" / "status.log";
    RotatingFileWriter writer(Settings(file, 100));
    EXPECT_FALSE(fs::exists(dir_ / "new")) << "nothing is made before the first record";

    writer.Write("first\n");

    EXPECT_EQ(ReadFile(file), "first\n");
    EXPECT_EQ(Bits(dir_ / "new"), 0750u);
    EXPECT_EQ(Bits(dir_ / "new" / "deeper"), 0750u);
    EXPECT_EQ(Bits(file), 0644u);
}

TEST_F(RotatingFileWriterTest, RotationCarriesOverPermissionBitsAndOwner)
{
    const fs::path file = dir_ / "status.log";
    const bool root = ::geteuid() == 0;
    RotatingFileWriter writer(Settings(file, 10));
    writer.Write("aaaa\n");
    // 0640 differs from the 0644 a new file gets by default, so the bits seen after the rotation
    // must have come from the old file.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Giving a file away takes root, so under another user the owner is left unchecked. The ids
    // differ from root's own 0.
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);
    }

    clock_->Advance(1s);
    writer.Write(Line(9, 'b'));

    const fs::path backup = dir_ / "status-2023-04-05T12-00-01.000.log";
    EXPECT_EQ(ReadFile(backup), "aaaa\n");
    EXPECT_EQ(ReadFile(file), Line(9, 'b'));
    EXPECT_EQ(Bits(file), 0640u);
    EXPECT_EQ(Bits(backup), 0640u);
    if (root) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 8765u);
    }
}

// Each 9-byte line overfills the limit of 10 together with the one before. The a line is written
// at 12:00:00 and moved aside at 12:00:01 when b arrives, and so on until e moves d at 12:00:04.
// That makes four backups, of which the oldest, holding a, has to go.
TEST_F(RotatingFileWriterTest, CleanupKeepsTheNewestThreeBackups)
{
    const fs::path file = dir_ / "status.log";
    {
        RotatingFileWriter writer(Settings(file, 10));
        for (char fill : std::string("abcde")) { // every line after the first rotates
            writer.Write(Line(9, fill));
            clock_->Advance(1s);
        }
        EXPECT_TRUE(WaitUntil([&] { return Names(dir_).size() == 4; }));
    } // joins the clean-up thread: no pass is left in flight

    EXPECT_EQ(Names(dir_),
              (std::vector<std::string>{"status-2023-04-05T12-00-02.000.log", "status-2023-04-05T12-00-03.000.log",
                                        "status-2023-04-05T12-00-04.000.log", "status.log"}));
    EXPECT_EQ(BackupContents(dir_, "status.log"), (std::vector<std::string>{Line(9, 'b'), Line(9, 'c'), Line(9, 'd')}));
}

// Age is taken from the stamp in the name against the writer's clock, as the files themselves have
// only just been made. Three of them are valid backups, which the limit of three would keep, so
// the two deletions are due to age alone.
TEST_F(RotatingFileWriterTest, CleanupAtOpeningDeletesOldBackupsAndNothingElse)
{
    // The clock stands at 2023-04-05T12:00:00Z.
    const std::vector<std::string> old = {
        "status-2023-04-04T11-00-00.000.log",    // 25 hours
        "status-2023-04-03T12-00-00.000.log.gz", // 48 hours, compressed
    };
    // After the first, the names miss the pattern in different ways: a foreign extension or
    // prefix, month 13, no milliseconds, colons in the time, an added .bak, .gz without .log, or
    // no stamp. Where the stamp is 25 hours old, a loose match would delete the file.
    const std::vector<std::string> untouched = {
        "status-2023-04-04T13-00-00.000.log", // 23 hours: young enough
        "status-2023-04-04T11-00-00.000.txt", "other-2023-04-04T11-00-00.000.log",
        "status-2023-13-04T11-00-00.000.log", "status-2023-04-04T11-00-00.log",
        "status-2023-04-04T11:00:00.000.log", "status-2023-04-04T11-00-00.000.log.bak",
        "status-2023-04-04T11-00-00.000.gz",  "status.log.1",
    };
    // 49 hours old by its name, but a directory, and so no candidate. The entry inside shows that
    // nothing below it was removed either.
    const std::string oldDirectory = "status-2023-04-03T11-00-00.000.log";
    for (const auto& name : old) WriteFile(dir_ / name, "backup\n");
    for (const auto& name : untouched) WriteFile(dir_ / name, "foreign\n");
    fs::create_directories(dir_ / oldDirectory / "inside");
    WriteFile(dir_ / "status.log", "earlier\n");

    {
        RotatingFileWriter writer(Settings(dir_ / "status.log", 1000));
        writer.Write("next\n");
        EXPECT_TRUE(WaitUntil([&] { return !fs::exists(dir_ / old[0]) && !fs::exists(dir_ / old[1]); }));
    }

    std::vector<std::string> expected = untouched;
    expected.push_back(oldDirectory);
    expected.push_back("status.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir_), expected);
    EXPECT_TRUE(fs::exists(dir_ / oldDirectory / "inside"));
    EXPECT_EQ(ReadFile(dir_ / "status.log"), "earlier\nnext\n");
}

TEST_F(RotatingFileWriterTest, CleanupCountsBackupFilesByName)
{
    // A compressed backup and its plain twin are one backup; a directory is no backup at all.
    const std::vector<std::string> kept = {
        "status-2023-04-05T11-59-59.000.log",
        "status-2023-04-05T11-59-59.000.log.gz",
        "status-2023-04-05T11-59-58.000.log",
        "status-2023-04-05T11-59-57.000.log.gz",
    };
    // The fourth distinct stamp, after :59, :58 and :57, so it falls outside the newest three. It
    // is four seconds old, so the count has to be what removes it. Counting the :59 pair as two
    // would push out :57 as well.
    const std::string surplus = "status-2023-04-05T11-59-56.000.log";
    // The newest stamp of all; if it counted as a backup, :57 would become the fourth and be
    // deleted.
    const std::string directory = "status-2023-04-05T11-59-59.500.log";
    for (const auto& name : kept) WriteFile(dir_ / name, "backup\n");
    WriteFile(dir_ / surplus, "backup\n");
    fs::create_directory(dir_ / directory);

    {
        RotatingFileWriter writer(Settings(dir_ / "status.log", 1000));
        writer.Write("first\n");
        EXPECT_TRUE(WaitUntil([&] { return !fs::exists(dir_ / surplus); }));
    }

    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir_ / directory));
}

TEST_F(RotatingFileWriterTest, ConcurrentLinesStayWhole)
{
    constexpr int threads = 8;
    constexpr int linesPerThread = 400;
    constexpr std::int64_t limit = 4096;
    RotatingFileWriterSettings settings = Settings(dir_ / "status.log", limit);
    // A clock that moves on every reading gives each rotation its own backup name; the clean-up keeps all.
    settings.now = [clock = clock_] {
        clock->Advance(1ms);
        return clock->Now();
    };
    // Large enough that no backup is deleted during the run, since the check below needs all 3,200
    // lines on disk.
    settings.maxBackups = 1'000'000;
    settings.maxAge = std::chrono::hours(1'000'000);
    {
        RotatingFileWriter writer(settings);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&writer, t] {
                for (int i = 0; i < linesPerThread; ++i) {
                    writer.Write("thread=" + std::to_string(t) + " line=" + std::to_string(i) + " " +
                                 std::string(static_cast<std::size_t>(i % 37), 'x') + "\n");
                }
            });
        }
        for (auto& thread : writers) thread.join();
    }

    // Backups sort by time and the live file comes last: one thread's lines must appear in its order.
    std::vector<std::string> names = Names(dir_);
    // '-' sorts before '.', so the stamped backups come ahead of status.log.
    ASSERT_EQ(names.back(), "status.log");
    EXPECT_GT(names.size(), 2u) << "the test should rotate";
    std::vector<int> next(threads, 0);
    for (const std::string& name : names) {
        const std::string content = ReadFile(dir_ / name).value_or("");
        EXPECT_LE(static_cast<std::int64_t>(content.size()), limit) << name;
        std::istringstream lines(content);
        std::string line;
        while (std::getline(lines, line)) {
            int t = -1;
            int i = -1;
            int padding = -1;
            // %n is not counted in the result, so 2 is a full match. The blank before it skips the
            // separator, so padding is the offset of the first x, or the line's length when i % 37
            // is 0.
            ASSERT_EQ(std::sscanf(line.c_str(), "thread=%d line=%d %n", &t, &i, &padding), 2) << line;
            ASSERT_TRUE(t >= 0 && t < threads) << line;
            EXPECT_EQ(i, next[static_cast<std::size_t>(t)]) << line;
            EXPECT_EQ(line.substr(static_cast<std::size_t>(padding)),
                      std::string(static_cast<std::size_t>(i % 37), 'x'))
                << line;
            // Set from i and not counted up, so one missing line fails once instead of at every
            // later line.
            next[static_cast<std::size_t>(t)] = i + 1;
        }
    }
    // Lines lost at the end of a thread's run leave no gap for the loop above to see, so the
    // totals are compared too.
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], linesPerThread) << t;
}

TEST_F(RotatingFileWriterTest, UnusableDirectoryCostsOnlyTheRecords)
{
    // Root may write anywhere, so the directory is made unusable by a regular file in its place.
    const fs::path blocker = dir_ / "blocker";
    WriteFile(blocker, "not a directory\n");
    RotatingFileWriter writer(Settings(blocker / "logs" / "status.log", 100));

    writer.Write("lost\n");
    writer.Write("lost again\n");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"blocker"});
    EXPECT_EQ(ReadFile(blocker), "not a directory\n");

    // With the blocker gone the same writer builds the path on its next Write. Its two earlier
    // lines are not kept for later, so the file holds only the third.
    fs::remove(blocker);
    writer.Write("kept\n");
    EXPECT_EQ(ReadFile(blocker / "logs" / "status.log"), "kept\n");
}

TEST_F(RotatingFileWriterTest, FailedRotationLosesTheLineAndTheNextStartsOver)
{
    const fs::path file = dir_ / "status.log";
    RotatingFileWriter writer(Settings(file, 10));
    writer.Write("aaaa\n");

    // A non-empty directory under the backup name makes the move aside fail.
    clock_->Advance(1s);
    const fs::path occupied = dir_ / "status-2023-04-05T12-00-01.000.log";
    fs::create_directories(occupied / "inside");
    writer.Write(Line(9, 'b'));
    EXPECT_EQ(ReadFile(file), "aaaa\n");

    // A second later the backup name is a free one. The old file still holds 5 bytes, so 5 + 9
    // passes the limit of 10 again and aaaa is moved aside; the b line ends up in neither file.
    clock_->Advance(1s);
    writer.Write(Line(9, 'c'));
    EXPECT_EQ(ReadFile(file), Line(9, 'c'));
    EXPECT_EQ(ReadFile(dir_ / "status-2023-04-05T12-00-02.000.log"), "aaaa\n");
    EXPECT_TRUE(fs::exists(occupied / "inside"));
}

TEST_F(RotatingFileWriterTest, FileThatCannotBeOpenedIsMovedAside)
{
    // Root opens any file for writing; a directory under the file name is what it cannot open.
    const fs::path file = dir_ / "status.log";
    fs::create_directory(file);
    {
        // The large limit keeps the size rule out of play, so the directory is moved aside because
        // it cannot be opened.
        RotatingFileWriter writer(Settings(file, 1'000'000));
        writer.Write("first\n");
    }
    EXPECT_EQ(ReadFile(file), "first\n");
    EXPECT_TRUE(fs::is_directory(dir_ / "status-2023-04-05T12-00-00.000.log"));
}

TEST_F(RotatingFileWriterTest, EmptyFileNameWritesToTheTemporaryDirectory)
{
    const char* previous = std::getenv("TMPDIR");
    // Copied because a later setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    {
        RotatingFileWriter writer(Settings("", 100));
        writer.Write("hello\n");
    }
    // The environment belongs to the whole process, so the old value, or its absence, is put back
    // before the ASSERT below can leave the test early.
    if (saved) {
        ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }

    const std::vector<std::string> names = Names(dir_);
    ASSERT_EQ(names.size(), 1u);
    const std::string program = program_invocation_short_name;
    EXPECT_EQ(names[0].rfind(program + "-", 0), 0u) << names[0];
    EXPECT_TRUE(names[0].size() > 4 && names[0].substr(names[0].size() - 4) == ".log") << names[0];
    EXPECT_EQ(ReadFile(dir_ / names[0]), "hello\n");
}

} // namespace
