#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "chainmonitoring/chain_monitoring.hpp"
#include "chainmonitoring/lexical_path.hpp"
#include "chainmonitoring/timestamp.hpp"
#include "file_test_support.hpp"
#include "logging/logger.hpp"
#include "platform/posix/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chainmonitoring::ChainMonitoring;
using std::chrono::system_clock;

// 2023-04-05 09:46:40 UTC.
const system_clock::time_point fixedTime = system_clock::from_time_t(1680688000);

const std::string metricsHeader = "<<<vx_generic_metrics>>>\n";
const std::string statsHeader = "<<<stats>>>\nFORMAT=MLF1\n";
// Columns 1-8 application, 10-34 type, 36-80 item, 82- seconds.
const std::string timeLine =
    "QVR      multi,timestamp           Current_DateTime,DateTime                     1680688000\n";

using test_support::ReadFile;

void WriteFile(const fs::path& path, const std::string& content, fs::perms perms)
{
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the mode changes. The mode is set explicitly because the umask would alter the one
    // given at creation.
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
}

using test_support::PermissionBits;

std::vector<std::string> Entries(const fs::path& directory) { return test_support::SortedEntryNames(directory); }

std::string MakeTempDirectory(const std::string& parent)
{
    std::string pattern = chainmonitoring::JoinPath(parent, "chain_monitoring_XXXXXX");
    // mkdtemp replaces the six X characters in the string's own buffer, so the pattern becomes the
    // directory's name. Failure gives an empty string, which callers must check.
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// Stats with a fixed text. The expected stats lines hold just a time and this text, so the other
// answers do not show up in them.
class FakeStats : public chainmonitoring::Stats {
public:
    explicit FakeStats(std::string text) : text_(std::move(text)) {}
    chainmonitoring::Prefix GetPrefix() const override { return chainmonitoring::Prefix::ToMivo; }
    std::string GetServiceName() const override { return "quorvel"; }
    std::string GetType() const override { return "fake"; }
    void IncrementNok() override {}
    void IncrementOk() override {}
    std::string SerializeStat() const override { return text_; }

private:
    std::string text_;
};

// Counts the calls of the writer's clock, one per cycle while no stats are registered, and remembers
// when each came.
class CycleCounter {
public:
    // The returned clock keeps a pointer to this counter, so the counter must outlive each run of
    // the writer that uses it. The time given is constant; the moment of the call is what gets
    // recorded.
    ChainMonitoring::Clock Clock(std::function<void(int)> onCycle = nullptr)
    {
        return [this, onCycle] {
            int count;
            {
                std::lock_guard lock(mutex_);
                times_.push_back(std::chrono::steady_clock::now());
                count = static_cast<int>(times_.size());
            }
            changed_.notify_all();
            // Called with the mutex released, so the callback may use the counter without blocking
            // on it.
            if (onCycle) onCycle(count);
            return fixedTime;
        };
    }

    bool WaitFor(int cycles)
    {
        std::unique_lock lock(mutex_);
        // The predicate also covers cycles counted before the wait began. After 30 seconds without
        // enough cycles the result is false.
        return changed_.wait_for(lock, 30s, [&] { return static_cast<int>(times_.size()) >= cycles; });
    }

    std::vector<std::chrono::steady_clock::time_point> Times()
    {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// Every test gets its own writer, spool and temporary directories, the UTC zone and the mask 022.
class ChainMonitoringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
        // Stats lines carry local time, so the zone must be fixed for the expected texts; tzset
        // makes the C library take the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        // umask sets the new mask and returns the former one in a single call. The expected mode
        // bits of created files rely on 022.
        savedMask_ = ::umask(022);

        root_ = MakeTempDirectory(::testing::TempDir());
        ASSERT_FALSE(root_.empty());
        spoolDir_ = root_ + "/spool";
        tempDir_ = root_ + "/tmp";
        fs::create_directory(spoolDir_);
        fs::create_directory(tempDir_);
        spoolFile_ = spoolDir_ + "/quorvel.txt";
        statsFile_ = spoolDir_ + "/quorvel_stats.txt";

        // Comes after the directories are created, because a missing path is refused.
        ASSERT_FALSE(writer_.SetSpoolDirectory(spoolDir_));
        writer_.SetServiceName("quorvel");
        writer_.SetTemporaryDirectory(tempDir_);
        writer_.SetClock([] { return fixedTime; });
    }

    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
        ::umask(savedMask_);
        // An unset variable is restored as unset, since an empty TZ would mean UTC rather than the
        // system's zone.
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    std::string root_;
    std::string spoolDir_;
    std::string tempDir_;
    std::string spoolFile_;
    std::string statsFile_;
    ChainMonitoring writer_;

private:
    std::optional<std::string> savedTz_;
    mode_t savedMask_ = 022;
};

// "rename <tempDir>/<digits>.txt <to>: <reason>"
void ExpectRenameError(const platform::Error& error, const std::string& tempDir, const std::string& to,
                       const std::string& reason)
{
    ASSERT_TRUE(error);
    const std::string& text = error.Text();
    const std::string head = "rename " + tempDir + "/";
    const std::string tail = ".txt " + to + ": " + reason;
    // Strictly longer than head and tail together: at least one character is left for the number,
    // and the substr lengths below cannot wrap around.
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    const std::string number = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << text;
}

TEST(Timestamp, SerializesThreeColumns)
{
    struct Case {
        const char* name;
        chainmonitoring::Timestamp timestamp;
        std::string line;
    };
    const std::string longItem(50, 'i');
    // The type is padded to 25 columns and the item to 45: "a,b" takes 3 and gets 42 spaces, while
    // 50 characters get no padding, just the separating space. The last case lies 1.5 seconds
    // before 1970; truncation gives -1 where rounding down would give -2.
    const Case cases[] = {
        {"item and sub-item", chainmonitoring::NewTimeStamp("Current_DateTime", "DateTime", fixedTime),
         "multi,timestamp" + std::string(10, ' ') + " Current_DateTime,DateTime" + std::string(20, ' ') +
             " 1680688000"},
        {"empty sub-item leaves the item alone", chainmonitoring::NewTimeStamp("Uptime", "", fixedTime),
         "multi,timestamp" + std::string(10, ' ') + " Uptime" + std::string(39, ' ') + " 1680688000"},
        {"long item pushes the value right", chainmonitoring::NewTimeStamp(longItem, "", fixedTime),
         "multi,timestamp" + std::string(10, ' ') + " " + longItem + " 1680688000"},
        {"a late fraction of a second is truncated", chainmonitoring::NewTimeStamp("a", "b", fixedTime + 999ms),
         "multi,timestamp" + std::string(10, ' ') + " a,b" + std::string(42, ' ') + " 1680688000"},
        {"before 1970 truncated toward zero",
         chainmonitoring::NewTimeStamp("a", "b", system_clock::time_point{} - 1500ms),
         "multi,timestamp" + std::string(10, ' ') + " a,b" + std::string(42, ' ') + " -1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.timestamp.Serialize(), c.line) << c.name;
}

TEST(LexicalPath, JoinsWithOneSeparatorAndCleans)
{
    struct Case {
        const char* directory;
        const char* name;
        const char* joined;
    };
    // Cleaning works on the text: ".." removes the component before it, stays when nothing
    // precedes it, and disappears at the root. "a/.." shrinks to nothing, so the name stands
    // alone.
    const Case cases[] = {
        {"/var/lib/check_mk_agent/spool", "quorvel.txt", "/var/lib/check_mk_agent/spool/quorvel.txt"},
        {"/var//spool/", "q.txt", "/var/spool/q.txt"},
        {"///", "q.txt", "/q.txt"},
        {"/..", "q.txt", "/q.txt"},
        {"a/./b/../c", "q.txt", "a/c/q.txt"},
        {"../x", "q.txt", "../x/q.txt"},
        {"a/..", "q.txt", "q.txt"},
        {"", "q.txt", "q.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(chainmonitoring::JoinPath(c.directory, c.name), c.joined) << c.directory;
    // With no name to append, an empty result is written as a single dot.
    EXPECT_EQ(chainmonitoring::CleanPath(""), ".");
    EXPECT_EQ(chainmonitoring::CleanPath("a/.."), ".");
}

TEST(ChainMonitoringDefaults, PathsFromTheInitialSettings)
{
    ChainMonitoring writer;
    EXPECT_EQ(writer.GetSpoolDir(), "/var/lib/check_mk_agent/spool");
    EXPECT_EQ(writer.GetSpoolFile(), "/var/lib/check_mk_agent/spool/default.txt");
    EXPECT_EQ(writer.GetStatsSpoolFile(), "/var/lib/check_mk_agent/spool/default_stats.txt");
    EXPECT_EQ(&ChainMonitoring::GetInstance(), &ChainMonitoring::GetInstance());
}

TEST_F(ChainMonitoringTest, SetSpoolDirectoryRefusesOnlyMissingPaths)
{
    const std::string regularFile = root_ + "/regular";
    WriteFile(regularFile, "x", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* name;
        std::string path;
        bool refused;
    };
    const Case cases[] = {
        {"missing", root_ + "/missing", true},
        {"empty", "", true},
        {"existing directory", tempDir_, false},
        {"regular file", regularFile, false},
        // The lookup fails with "not a directory", which is not "does not exist".
        {"below a regular file", regularFile + "/sub", false},
    };
    for (const auto& c : cases) {
        // Back to a known directory first, so that a refused path can be seen to leave the former
        // setting in place.
        ASSERT_FALSE(writer_.SetSpoolDirectory(spoolDir_));
        const platform::Error error = writer_.SetSpoolDirectory(c.path);
        if (c.refused) {
            EXPECT_TRUE(error.Is(chainmonitoring::ErrSpoolDirectoryMissing)) << c.name;
            EXPECT_EQ(error.Text(), "spool directory doesn't exist") << c.name;
            EXPECT_EQ(writer_.GetSpoolDir(), spoolDir_) << c.name;
        } else {
            EXPECT_FALSE(error) << c.name << ": " << error.Text();
            EXPECT_EQ(writer_.GetSpoolDir(), c.path) << c.name;
        }
    }
}

TEST_F(ChainMonitoringTest, SpoolPathsAreCleaned)
{
    // The setter looks this path up on disk, which works because tmp exists. The file paths then
    // come out without the double slash, the ".." and the trailing slash.
    ASSERT_FALSE(writer_.SetSpoolDirectory(root_ + "//tmp/../spool/"));
    EXPECT_EQ(writer_.GetSpoolFile(), spoolFile_);
    EXPECT_EQ(writer_.GetStatsSpoolFile(), statsFile_);
}

TEST_F(ChainMonitoringTest, WorkedExample)
{
    ASSERT_FALSE(writer_.serialize());

    const auto main = ReadFile(spoolFile_);
    ASSERT_TRUE(main);
    EXPECT_EQ(*main, metricsHeader + timeLine);
    // 25 bytes of header plus 92 of time line, which are 8 + 1 + 25 + 1 + 45 + 1 + 10 and the line
    // feed.
    EXPECT_EQ(main->size(), 117u);
    // find counts from zero, so 9, 35 and 81 are columns 10, 36 and 82.
    EXPECT_EQ(timeLine.find("multi"), 9u);
    EXPECT_EQ(timeLine.find("Current_DateTime"), 35u);
    EXPECT_EQ(timeLine.find("1680688000"), 81u);

    // The stats file is written even with no stats registered, and then holds its two header lines
    // alone.
    EXPECT_EQ(ReadFile(statsFile_), statsHeader);
    EXPECT_EQ(statsHeader.size(), 24u);

    EXPECT_EQ(Entries(spoolDir_), (std::vector<std::string>{"quorvel.txt", "quorvel_stats.txt"}));
    EXPECT_TRUE(Entries(tempDir_).empty());
}

TEST_F(ChainMonitoringTest, LongApplicationNameIsWrittenWhole)
{
    writer_.SetApplicationName("QUORVELAPP");
    ASSERT_FALSE(writer_.serialize());
    // substr(8) drops the padded application column and keeps the space after it. Ten characters
    // do not fit into eight, so the rest of the line moves two columns to the right.
    EXPECT_EQ(ReadFile(spoolFile_), metricsHeader + "QUORVELAPP" + timeLine.substr(8));
}

TEST_F(ChainMonitoringTest, VariablesFollowTheTimeLineAndStatsTakeAFreshTimeEach)
{
    writer_.AddVariable(std::make_shared<chainmonitoring::Timestamp>(
        chainmonitoring::NewTimeStamp("Last_Status", "Received", fixedTime - 60s)));
    writer_.AddVariable(
        std::make_shared<chainmonitoring::Timestamp>(chainmonitoring::NewTimeStamp("Started", "", fixedTime - 3600s)));
    writer_.AddStats(std::make_shared<FakeStats>("first stat"));
    writer_.AddStats(std::make_shared<FakeStats>("second stat"));
    // Each call one second later than the one before: the time line gets the first.
    auto calls = std::make_shared<int>(0);
    // The count sits behind a shared pointer, so copies of the clock function count together. The
    // time line gets 09:46:40 and the two stats get 09:46:41 and 09:46:42.
    writer_.SetClock([calls] { return fixedTime + std::chrono::seconds((*calls)++); });

    ASSERT_FALSE(writer_.serialize());

    EXPECT_EQ(ReadFile(spoolFile_),
              metricsHeader + timeLine + "QVR      multi,timestamp           Last_Status,Received" +
                  std::string(25, ' ') + " 1680687940\n" + "QVR      multi,timestamp           Started" +
                  std::string(38, ' ') + " 1680684400\n");
    EXPECT_EQ(ReadFile(statsFile_),
              statsHeader + "2023-04-05 T09:46:41Z first stat\n2023-04-05 T09:46:42Z second stat\n");
}

TEST_F(ChainMonitoringTest, StatsLineInAZoneAheadOfUtc)
{
    // POSIX zone strings count hours west of Greenwich as positive, so -2 is two hours ahead:
    // 09:46:40 UTC reads 11:46:40+02:00. TearDown puts the zone back.
    setenv("TZ", "CEST-2", 1);
    tzset();
    // The time formatter keeps the text of its last second per thread and does not expect the zone to
    // change under it: a thread of its own starts with nothing kept and takes its text away with it.
    std::string line;
    std::thread([&] { line = ChainMonitoring::generateStatsLine(fixedTime, FakeStats("text")); }).join();
    EXPECT_EQ(line, "2023-04-05 T11:46:40+02:00 text");
}

TEST_F(ChainMonitoringTest, FilePermissions)
{
    struct Case {
        const char* name;
        bool filesExisted;
        mode_t statsBits;
    };
    const Case cases[] = {
        {"created by the cycle", false, 0644},
        {"already there", true, 0640},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(spoolFile_, ec);
        fs::remove(statsFile_, ec);
        if (c.filesExisted) {
            WriteFile(spoolFile_, std::string(1000, 'm'), fs::perms(0644));
            WriteFile(statsFile_, std::string(1000, 's'), fs::perms(0640));
        }
        ASSERT_FALSE(writer_.serialize()) << c.name;
        EXPECT_EQ(PermissionBits(spoolFile_), 0600u) << c.name;
        EXPECT_EQ(PermissionBits(statsFile_), c.statsBits) << c.name;
        // Both are rewritten whole, whatever was there before.
        EXPECT_EQ(ReadFile(spoolFile_), metricsHeader + timeLine) << c.name;
        EXPECT_EQ(ReadFile(statsFile_), statsHeader) << c.name;
    }
}

TEST_F(ChainMonitoringTest, CyclesThatCannotOpenAFile)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string failedPath; // what the failure names
    };
    const Case cases[] = {
        {"spool directory removed", [&] { fs::remove_all(spoolDir_); }, statsFile_},
        {"spool directory is a regular file",
         [&] {
             fs::remove_all(spoolDir_);
             WriteFile(spoolDir_, "x", fs::perms(0644));
         },
         statsFile_},
        {"temporary directory missing", [&] { writer_.SetTemporaryDirectory(root_ + "/no_such_tmp"); },
         root_ + "/no_such_tmp"},
    };
    for (const auto& c : cases) {
        fs::remove_all(spoolDir_);
        fs::create_directory(spoolDir_);
        writer_.SetTemporaryDirectory(tempDir_);
        c.arrange();

        std::string failedPath;
        const platform::Error error = writer_.serialize(&failedPath);
        EXPECT_TRUE(error.Is(chainmonitoring::ErrOpenSpoolFile)) << c.name;
        EXPECT_EQ(error.Text(), "failed to open spool file") << c.name;
        EXPECT_EQ(failedPath, c.failedPath) << c.name;
        EXPECT_TRUE(Entries(tempDir_).empty()) << c.name;
        if (fs::is_directory(spoolDir_)) {
            EXPECT_TRUE(Entries(spoolDir_).empty()) << c.name;
        }
    }
}

TEST_F(ChainMonitoringTest, TemporaryDirectoryFromTmpdir)
{
    std::optional<std::string> savedTmpdir;
    if (const char* tmpdir = std::getenv("TMPDIR")) savedTmpdir = tmpdir;
    // An empty setting makes the writer turn to TMPDIR, and it does so in each cycle: between the
    // two calls below only the variable changes.
    writer_.SetTemporaryDirectory("");

    setenv("TMPDIR", (root_ + "/no_such_tmp").c_str(), 1);
    EXPECT_EQ(writer_.serialize().Text(), "failed to open spool file");
    setenv("TMPDIR", tempDir_.c_str(), 1);
    // EXPECT rather than ASSERT, so that a failure here still reaches the restoring of TMPDIR
    // below.
    EXPECT_FALSE(writer_.serialize());
    EXPECT_EQ(ReadFile(spoolFile_), metricsHeader + timeLine);

    if (savedTmpdir) {
        setenv("TMPDIR", savedTmpdir->c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

TEST_F(ChainMonitoringTest, FailedRenameRemovesTheTemporaryFile)
{
    // A directory where the main spool file belongs cannot be replaced by a file.
    fs::create_directory(spoolFile_);

    const platform::Error error = writer_.serialize();

    ExpectRenameError(error, tempDir_, spoolFile_, "is a directory");
    // The stats file has its header although the cycle failed at the main file.
    EXPECT_EQ(ReadFile(statsFile_), statsHeader);
    EXPECT_TRUE(Entries(tempDir_).empty());
    EXPECT_TRUE(fs::is_directory(spoolFile_));
}

TEST_F(ChainMonitoringTest, TemporaryDirectoryOnAnotherFileSystem)
{
    // rename cannot move a file between file systems, so the test needs two of them. The device
    // numbers tell whether /dev/shm is separate from the spool directory, and the skip comes
    // before anything is created there.
    struct stat spoolInfo {};
    struct stat shmInfo {};
    if (::stat(spoolDir_.c_str(), &spoolInfo) != 0 || ::stat("/dev/shm", &shmInfo) != 0 ||
        spoolInfo.st_dev == shmInfo.st_dev || ::access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/shm on a file system of its own";
    }
    const std::string otherTempDir = MakeTempDirectory("/dev/shm");
    ASSERT_FALSE(otherTempDir.empty());
    writer_.SetTemporaryDirectory(otherTempDir);

    const platform::Error first = writer_.serialize();
    const platform::Error second = writer_.serialize();

    // Listed before the directory is deleted, as the check for leftovers needs its content.
    const std::vector<std::string> left = Entries(otherTempDir);
    std::error_code ec;
    fs::remove_all(otherTempDir, ec);
    ExpectRenameError(first, otherTempDir, spoolFile_, "invalid cross-device link");
    ExpectRenameError(second, otherTempDir, spoolFile_, "invalid cross-device link");
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(fs::exists(spoolFile_));
    EXPECT_EQ(ReadFile(statsFile_), statsHeader);
}

TEST_F(ChainMonitoringTest, StatsFileRemovedDuringTheCycleFailsIt)
{
    writer_.AddStats(std::make_shared<FakeStats>("stat"));
    // The clock is asked for the stats line after the main file is in place.
    auto calls = std::make_shared<int>(0);
    writer_.SetClock([this, calls] {
        // The first call is for the time line. At the second, the stats file loses its name while
        // the cycle is still under way, so the failure shows when the file is renamed onto itself
        // at the end.
        if (++*calls == 2) fs::remove(statsFile_);
        return fixedTime;
    });

    EXPECT_EQ(writer_.serialize().Text(), "rename " + statsFile_ + " " + statsFile_ + ": no such file or directory");
    EXPECT_EQ(ReadFile(spoolFile_), metricsHeader + timeLine);
}

TEST_F(ChainMonitoringTest, FailedWritesLeaveLinesOutButNotTheCycle)
{
    // Every write to the stats file fails with "no space left on device".
    fs::create_symlink("/dev/full", statsFile_);
    writer_.AddStats(std::make_shared<FakeStats>("lost"));

    // Opening follows the link, so the header and the stats line are lost, yet the cycle reports
    // success and the main file is complete.
    EXPECT_FALSE(writer_.serialize());
    EXPECT_EQ(ReadFile(spoolFile_), metricsHeader + timeLine);
}

TEST_F(ChainMonitoringTest, LineWritersReportFailedWrites)
{
    const platform::posix::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.IsOpen());
    const auto variable = chainmonitoring::NewTimeStamp("Current_DateTime", "DateTime", fixedTime);
    EXPECT_TRUE(writer_.writeLine(full.Get(), variable).Is(chainmonitoring::ErrWriteVariableLine));
    EXPECT_EQ(writer_.writeLine(full.Get(), variable).Text(), "failed to write variable line to spoolfile");
    EXPECT_EQ(ChainMonitoring::writeStatsLine(full.Get(), "x").Text(), "failed to write stats line to spoolfile");

    const std::string path = root_ + "/lines";
    {
        const platform::posix::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.IsOpen());
        // writeLine puts the application name in front and a line feed behind; writeStatsLine adds
        // the line feed alone. The enclosing scope closes the file before it is read.
        EXPECT_FALSE(writer_.writeLine(file.Get(), variable));
        EXPECT_FALSE(ChainMonitoring::writeStatsLine(file.Get(), "stat"));
    }
    EXPECT_EQ(ReadFile(path), timeLine + "stat\n");
}

TEST_F(ChainMonitoringTest, StartWritesAtOnceAndStopEndsTheWait)
{
    CycleCounter counter;
    writer_.SetClock(counter.Clock());
    std::atomic<bool> result{false};
    // Start blocks until stopped, so it gets its own thread. With a period of an hour, a first
    // cycle within the 30 seconds of WaitFor cannot have waited for the period.
    std::thread runner([&] { result = writer_.Start(1h); });

    ASSERT_TRUE(counter.WaitFor(1));
    // The clock is called in the middle of the cycle, so the stop may arrive before the files are
    // written; the cycle is still completed.
    writer_.Stop();
    runner.join();

    EXPECT_TRUE(result);
    EXPECT_EQ(counter.Times().size(), 1u);
    EXPECT_EQ(ReadFile(spoolFile_), metricsHeader + timeLine);
}

TEST_F(ChainMonitoringTest, StartWaitsOnePeriodAfterEachCycle)
{
    constexpr auto period = 50ms;
    CycleCounter counter;
    writer_.SetClock(counter.Clock());
    std::atomic<bool> result{false};
    std::thread runner([&] { result = writer_.Start(period); });

    ASSERT_TRUE(counter.WaitFor(3));
    writer_.Stop();
    runner.join();

    EXPECT_TRUE(result);
    const auto times = counter.Times();
    // The times are those of the clock calls, so a gap holds the rest of one cycle, the 50 ms wait
    // and the start of the next. Just a lower bound is checked, as a busy machine may stretch the
    // gap.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], period) << i;
}

TEST_F(ChainMonitoringTest, PeriodOfZeroOrLessRunsCyclesBackToBack)
{
    for (const std::chrono::nanoseconds period : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
        ChainMonitoring writer;
        ASSERT_FALSE(writer.SetSpoolDirectory(spoolDir_));
        writer.SetTemporaryDirectory(tempDir_);
        CycleCounter counter;
        // A stop during the fifth cycle lets that cycle finish and no other start.
        writer.SetClock(counter.Clock([&writer](int cycle) {
            if (cycle == 5) writer.Stop();
        }));

        // Runs on the test's own thread. The stop comes from inside the clock, which works only if
        // the writer holds no lock there that Stop needs.
        EXPECT_TRUE(writer.Start(period));
        EXPECT_EQ(counter.Times().size(), 5u) << period.count();
    }
}

TEST_F(ChainMonitoringTest, StartGoesOnAfterFailedCycles)
{
    fs::create_directory(spoolFile_); // every cycle fails at the rename, after taking its time
    CycleCounter counter;
    // The stop comes in the third cycle, so exactly three run although each one fails.
    writer_.SetClock(counter.Clock([this](int cycle) {
        if (cycle == 3) writer_.Stop();
    }));
    // Keeps the expected failures out of the test's output. The logger is shared by the whole
    // process, so the threshold is set again after the run.
    logging::Logger::Instance().SetThreshold(logging::Severity::Panic);

    EXPECT_TRUE(writer_.Start(0s));

    logging::Logger::Instance().SetThreshold(logging::Severity::Info);
    EXPECT_EQ(counter.Times().size(), 3u);
    EXPECT_TRUE(Entries(tempDir_).empty());
}

TEST_F(ChainMonitoringTest, StopBeforeStartLeavesOneCycle)
{
    CycleCounter counter;
    writer_.SetClock(counter.Clock());
    // The stop is remembered: Start still runs its first cycle, then returns instead of waiting an
    // hour.
    writer_.Stop();

    EXPECT_TRUE(writer_.Start(1h));
    EXPECT_EQ(counter.Times().size(), 1u);
}

} // namespace
