/*
 * Exercises the logging code from its layouts up to whole loggers that write to files. The layout
 * tests format records with one fixed time and compare entire lines. The logger tests register
 * sinks that remember what they were given, then check which records arrive, in which order, and
 * what reaches standard error. The last group places a log file where it cannot be created and
 * follows the lost records, the single report and the recovery through the other sinks and the
 * writer's state.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_test_support.hpp"
#include "logging/file_sink.hpp"
#include "logging/json_layout.hpp"
#include "logging/log.hpp"
#include "logging/log_files.hpp"
#include "logging/logger.hpp"
#include "logging/terminal_layout.hpp"
#include "logging/text_layout.hpp"
#include "platform/json/parse.hpp"
#include "time_zone_fixture.hpp"

namespace {

using logging::Severity;

logging::LogRecord Record(Severity severity, std::string_view message,
                          std::optional<logging::Field> field = std::nullopt)
{
    logging::LogRecord record;
    // This is 2023-04-05 09:46:45 UTC: 19452 days of 86400 seconds leave 35205 seconds, or 9 h 46
    // min 45 s. The timestamps in the JSON cases depend on it.
    record.time = std::chrono::system_clock::from_time_t(1680688005);
    record.severity = severity;
    record.message = message;
    record.field = field;
    return record;
}

TEST_F(InUtc, JsonLayout)
{
    struct Case {
        logging::LogRecord record;
        std::string line;
    };
    std::vector<Case> cases{
        {Record(Severity::Error, "failed to serialize chainmonitoring data",
                logging::Field{"error", "failed to open spool file"}),
         R"({"@timestamp":"2023-04-05T09:46:45Z","error":"failed to open spool file","level":"error",)"
         R"("message":"failed to serialize chainmonitoring data"})"
         "\n"},
        {Record(Severity::Debug, "POST /", logging::Field{"route", "mivo_status"}),
         R"({"@timestamp":"2023-04-05T09:46:45Z","level":"debug","message":"POST /","route":"mivo_status"})"
         "\n"},
        {Record(Severity::Warning, ""), R"({"@timestamp":"2023-04-05T09:46:45Z","level":"warning","message":""})"
                                        "\n"},
        {Record(Severity::Info, "say \"a\"\n<b>&\x01\xff", logging::Field{"error", "x\xe2\x80\xa9"}),
         R"({"@timestamp":"2023-04-05T09:46:45Z","error":"x\u2029","level":"info",)"
         R"("message":"say \"a\"\n\u003cb\u003e\u0026\u0001\ufffd"})"
         "\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        logging::FormatJson(c.record, line);
        EXPECT_EQ(line, c.line);
    }
}

TEST_F(InUtc, TerminalLayout)
{
    std::string line;
    // The severity is cut to four letters and the seconds are padded to four digits, so 12 gives
    // 0012. The message loses its trailing newline and is padded to 44 columns: 7 letters plus 37
    // spaces.
    logging::FormatTerminal(Record(Severity::Warning, "careful\n", logging::Field{"error", "a b"}),
                            std::chrono::seconds(12), line);
    EXPECT_EQ(line, "\x1b[33mWARN\x1b[0m[0012] careful" + std::string(37, ' ') + "  \x1b[33merror\x1b[0m=\"a b\"\n");

    line.clear();
    // Longer than the 44 columns, so it is neither padded nor cut; 12345 seconds likewise keep
    // their fifth digit.
    std::string longMessage(50, 'm');
    logging::FormatTerminal(Record(Severity::Panic, longMessage), std::chrono::seconds(12345), line);
    EXPECT_EQ(line, "\x1b[31mPANI\x1b[0m[12345] " + longMessage + " \n");

    line.clear();
    // Padding counts characters, not bytes: this letter takes two bytes but one column, which
    // leaves 43 spaces.
    logging::FormatTerminal(Record(Severity::Trace, "\xc3\xa9"), std::chrono::seconds(0), line);
    EXPECT_EQ(line, "\x1b[37mTRAC\x1b[0m[0000] \xc3\xa9" + std::string(43, ' ') + " \n");
}

TEST(Severity, WordsAndNames)
{
    struct Case {
        const char* word;
        std::optional<Severity> severity;
    };
    // Letter case does not matter, but the whole word must match, so a leading blank or a plural
    // gives no severity. Both warn and warning are read as Warning, and the name written back is
    // the long form.
    for (const Case& c :
         {Case{"panic", Severity::Panic}, Case{"FATAL", Severity::Fatal}, Case{"Error", Severity::Error},
          Case{"warn", Severity::Warning}, Case{"WARNING", Severity::Warning}, Case{"info", Severity::Info},
          Case{"Debug", Severity::Debug}, Case{"trace", Severity::Trace}, Case{"", std::nullopt},
          Case{"verbose", std::nullopt}, Case{" info", std::nullopt}, Case{"warnings", std::nullopt}}) {
        EXPECT_EQ(logging::ParseSeverity(c.word), c.severity) << c.word;
    }
    EXPECT_EQ(logging::SeverityName(Severity::Warning), "warning");
}

// Notes each record as name:message in a vector that several sinks can share, so one list shows
// the order across sinks.
class RecordingSink : public logging::Sink {
public:
    RecordingSink(std::string name, std::vector<std::string>& seen, bool fails = false)
        : name_(std::move(name)), seen_(seen), fails_(fails)
    {
    }
    platform::Error Fire(const logging::LogRecord& record) override
    {
        // Noted before the result is chosen, so a sink set to fail still leaves its entry.
        seen_.push_back(name_ + ":" + std::string(record.message));
        return fails_ ? platform::Error::New("sink broke") : platform::Error();
    }

private:
    std::string name_;
    // Borrowed, so the vector must outlive the last Fire. No lock guards it, which limits this
    // sink to tests that deliver from one thread.
    std::vector<std::string>& seen_;
    bool fails_;
};

TEST(Logger, DeliversByThresholdAndPerSeveritySinksInOrder)
{
    logging::Logger logger;
    std::vector<std::string> seen;
    logger.DiscardOwnOutput();
    logger.SetThreshold(Severity::Debug);
    logger.AddSink(std::make_shared<RecordingSink>("stdout", seen),
                   {Severity::Panic, Severity::Fatal, Severity::Error, Severity::Warning});
    // Registered for Trace as well, so the threshold alone has to keep the trace record out.
    logger.AddSink(std::make_shared<RecordingSink>("file", seen),
                   {Severity::Panic, Severity::Fatal, Severity::Error, Severity::Warning, Severity::Info,
                    Severity::Debug, Severity::Trace});

    logger.Deliver(Severity::Error, "e", nullptr);
    logger.Deliver(Severity::Info, "i", nullptr);
    logger.Deliver(Severity::Trace, "t", nullptr); // above the threshold
    EXPECT_EQ(seen, (std::vector<std::string>{"stdout:e", "file:e", "file:i"}));
    EXPECT_TRUE(logger.Enabled(Severity::Debug));
    EXPECT_FALSE(logger.Enabled(Severity::Trace));
}

TEST(Logger, AFailingSinkStopsTheLaterOnesAndIsReportedOnStandardError)
{
    logging::Logger logger;
    std::vector<std::string> seen;
    // Otherwise the record's own line would also land in the captured text, and the exact
    // comparison below would fail.
    logger.DiscardOwnOutput();
    logger.AddSink(std::make_shared<RecordingSink>("first", seen, true), {Severity::Error});
    logger.AddSink(std::make_shared<RecordingSink>("second", seen), {Severity::Error});
    testing::internal::CaptureStderr();
    logger.Deliver(Severity::Error, "e", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to fire hook: sink broke\n");
    EXPECT_EQ(seen, std::vector<std::string>{"first:e"});
}

TEST(Logger, OwnOutputGoesToStandardErrorUntilDiscarded)
{
    logging::Logger logger;
    testing::internal::CaptureStderr();
    logging::Field field{"error", "x y"};
    logger.Deliver(Severity::Warning, "before", &field);
    logger.DiscardOwnOutput();
    logger.Deliver(Severity::Warning, "after", nullptr);
    std::string written = testing::internal::GetCapturedStderr();
    // Searched for rather than compared whole, because the line also carries its time. The field
    // value is quoted since it holds a blank.
    EXPECT_NE(written.find("level=warning msg=before error=\"x y\"\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("after"), std::string::npos);
}

TEST(LoggerDeathTest, FatalExitsWithOneEvenBelowTheThresholdAndPanicStopsNonZero)
{
    // EXPECT_EXIT runs its statement in a child process, so the changed threshold of the shared
    // instance ends with that child and the next statement still writes its fatal line. The
    // pattern ^$ demands that nothing at all is written.
    EXPECT_EXIT(
        {
            logging::Logger::Instance().SetThreshold(Severity::Panic);
            logging::Fatal("not shown");
        },
        testing::ExitedWithCode(1), "^$");
    EXPECT_EXIT(logging::Fatal("No {} defined", "MIVO_RSU_NR"), testing::ExitedWithCode(1),
                "level=fatal msg=\"No MIVO_RSU_NR defined\"");
    EXPECT_EXIT(logging::Panic(logging::ErrorField("boom"), "failed"), testing::ExitedWithCode(2),
                "level=panic msg=failed error=boom");
}

// Every severity, as a sink registered for all of them takes them.
const std::vector<Severity> allSeverities{Severity::Panic, Severity::Fatal, Severity::Error, Severity::Warning,
                                          Severity::Info,  Severity::Debug, Severity::Trace};

// Standard output's key=value lines without their time, from any thread.
class TextLinesSink : public logging::Sink {
public:
    platform::Error Fire(const logging::LogRecord& record) override
    {
        std::string line;
        // Formatted before the lock is taken: the line is local, and only the shared vector needs
        // guarding.
        logging::FormatText(record, line);
        line.pop_back();
        std::lock_guard lock(mutex_);
        // The time stands before level=, so cutting there makes lines comparable between runs. If
        // level= were absent, find would return npos and substr would throw.
        lines_.push_back(line.substr(line.find("level=")));
        return {};
    }
    std::vector<std::string> Lines()
    {
        // The copy is made under the lock, so the caller can compare it while other threads still
        // deliver.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t Count(const std::string& part)
    {
        std::lock_guard lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A scratch directory with a regular file in it: a log file below that file cannot be created, whoever
// runs the tests, until the file is removed.
class FailingLogFile : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "logging-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the
        // directory's name is known only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        blocker_ = dir_ / "blocker";
        std::ofstream(blocker_) << "not a directory";
        logger_.DiscardOwnOutput();
        logger_.SetThreshold(Severity::Debug);
        // Added before the file sinks, so this sink sees each record first and also receives the
        // reports about failing files.
        logger_.AddSink(stdout_, allSeverities);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The sink and the caller share the writer, so a test can read its loss count while the logger
    // still writes through it.
    std::shared_ptr<logging::RotatingFileWriter> AddFile(const std::filesystem::path& path)
    {
        logging::RotatingFileWriterSettings settings;
        settings.filename = path.string();
        settings.sizeLimitBytes = logging::SizeLimitInBytes(std::nullopt);
        auto writer = std::make_shared<logging::RotatingFileWriter>(std::move(settings));
        logger_.AddSink(std::make_shared<logging::FileSink>(writer), allSeverities);
        return writer;
    }

    std::vector<platform::json::Value> JsonRecords(const std::filesystem::path& path)
    {
        std::vector<platform::json::Value> records;
        std::istringstream lines(test_support::ReadFile(path).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            // Members keep the order of the file, which the check of the key order needs.
            records.push_back(platform::json::Parse(line, platform::json::MemberOrder::AsWritten).value());
        }
        return records;
    }

    static std::string FailingLine(const std::filesystem::path& file)
    {
        const std::string failing = R"(level=error msg="log file failing, its records are lost")";
        return failing + R"( error="cannot look up log file: not a directory" file=)" + file.string();
    }

    std::filesystem::path dir_;
    std::filesystem::path blocker_;
    logging::Logger logger_;
    std::shared_ptr<TextLinesSink> stdout_ = std::make_shared<TextLinesSink>();
};

TEST_F(FailingLogFile, IsReportedOnceThroughTheOtherSinksAndOnceMoreWhenItWorksAgain)
{
    const auto failing = blocker_ / "quorvel.log";
    const auto other = dir_ / "other.log";
    auto writer = AddFile(failing);
    // Added after the failing file, so its lines show two things: a lost record still reaches
    // later sinks, and the report follows only once the record itself has gone round, since "one"
    // comes before it here too.
    AddFile(other);

    logger_.Deliver(Severity::Info, "one", nullptr);
    logger_.Deliver(Severity::Debug, "two", nullptr);
    EXPECT_EQ(writer->State().lostRecords, 2u);
    EXPECT_TRUE(writer->State().failing);
    // With the regular file gone, a directory can take its place, so "three" is the first record
    // to reach the failing file. "one" and "two" are the two lost ones.
    std::filesystem::remove(blocker_);
    logger_.Deliver(Severity::Info, "three", nullptr);
    logger_.Deliver(Severity::Info, "four", nullptr);

    const std::string works = "level=info msg=\"log file works again\" file=" + failing.string() + " lost_records=2";
    EXPECT_EQ(stdout_->Lines(),
              (std::vector<std::string>{"level=info msg=one", FailingLine(failing), "level=debug msg=two",
                                        "level=info msg=three", works, "level=info msg=four"}));

    std::vector<std::string> otherLines;
    for (const auto& record : JsonRecords(other)) otherLines.push_back(record.Find("message")->AsString());
    EXPECT_EQ(otherLines, (std::vector<std::string>{"one", "log file failing, its records are lost", "two", "three",
                                                    "log file works again", "four"}));
    // Index 1 is the failure report and index 4 the recovery, by the order checked just above.
    const auto records = JsonRecords(other);
    std::vector<std::string> keys;
    for (const auto& member : records[1].AsObject()) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "error", "file", "level", "message"}));
    EXPECT_EQ(records[1].Find("file")->AsString(), failing.string());
    EXPECT_EQ(records[1].Find("level")->AsString(), "error");
    EXPECT_EQ(records[4].Find("lost_records")->AsString(), "2");

    // The failing file never hears of itself.
    std::vector<std::string> ownLines;
    for (const auto& record : JsonRecords(failing)) ownLines.push_back(record.Find("message")->AsString());
    EXPECT_EQ(ownLines, (std::vector<std::string>{"three", "four"}));
    // Recovery does not reset the count; it stays the total of lost records.
    EXPECT_EQ(writer->State().lostRecords, 2u);
    EXPECT_FALSE(writer->State().failing);
}

TEST_F(FailingLogFile, FilesFailingTogetherAreReportedOnceEachWithoutFeedingEachOther)
{
    const auto first = blocker_ / "first.log";
    const auto second = blocker_ / "second.log";
    AddFile(first);
    AddFile(second);
    // "one" makes both files fail and yields two reports, in the order the files were added. "two"
    // and "three" yield none, because both files are already failing by then, and a report that
    // the other file cannot take sets off no further report.
    for (const char* message : {"one", "two", "three"}) logger_.Deliver(Severity::Info, message, nullptr);
    EXPECT_EQ(stdout_->Lines(), (std::vector<std::string>{"level=info msg=one", FailingLine(first), FailingLine(second),
                                                          "level=info msg=two", "level=info msg=three"}));
}

TEST_F(FailingLogFile, ThreadsLosingRecordsTogetherGetOneReportAndTheWholeCount)
{
    AddFile(blocker_ / "quorvel.log");
    constexpr int threadCount = 4;
    constexpr int recordsEach = 200;
    auto logFromThreads = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < recordsEach; ++i) logger_.Deliver(Severity::Info, "busy", nullptr);
            });
        }
        for (auto& thread : threads) thread.join();
    };
    // Its threads are joined before the blocker is removed, so all 4 * 200 = 800 records are lost
    // before a write can succeed. The second round then triggers the recovery report, which must
    // name 800 whichever thread gets through first.
    logFromThreads();
    std::filesystem::remove(blocker_);
    logFromThreads();

    EXPECT_EQ(stdout_->Count("log file failing"), 1u);
    EXPECT_EQ(stdout_->Count("log file works again"), 1u);
    EXPECT_EQ(stdout_->Count("lost_records=" + std::to_string(threadCount * recordsEach)), 1u);
    // Standard output's sink loses nothing in either round, hence 2 * 800 = 1600 lines.
    EXPECT_EQ(stdout_->Count("msg=busy"), 2u * threadCount * recordsEach);
}

TEST_F(FailingLogFile, StatesForTheMetricsCountEachConfiguredFile)
{
    const auto failing = blocker_ / "metrics.log";
    auto writer = logging::LogFileWriter(logging::LogFile{failing.string(), std::nullopt, std::nullopt});
    // The path decides which writer is returned: asking again with other settings yields the same
    // one.
    EXPECT_EQ(writer, logging::LogFileWriter(logging::LogFile{failing.string(), "debug", 1}));
    writer->Write("lost\n");
    writer->Write("lost too\n");

    const auto states = logging::LogFileStates();
    // Looked up by path, so the test does not depend on which other files the list holds.
    auto state = std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.file == failing.string(); });
    ASSERT_NE(state, states.end());
    EXPECT_EQ(state->lostRecords, 2u);
    EXPECT_TRUE(state->failing);
}

} // namespace
