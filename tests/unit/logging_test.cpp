#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/json_layout.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"
#include "logging/terminal_layout.hpp"
#include "time_zone_fixture.hpp"

namespace {

using logging::Severity;

logging::LogRecord Record(Severity severity, std::string_view message,
                          std::optional<logging::Field> field = std::nullopt)
{
    logging::LogRecord record;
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
    logging::FormatTerminal(Record(Severity::Warning, "careful\n", logging::Field{"error", "a b"}),
                            std::chrono::seconds(12), line);
    EXPECT_EQ(line, "\x1b[33mWARN\x1b[0m[0012] careful" + std::string(37, ' ') + "  \x1b[33merror\x1b[0m=\"a b\"\n");

    line.clear();
    std::string longMessage(50, 'm');
    logging::FormatTerminal(Record(Severity::Panic, longMessage), std::chrono::seconds(12345), line);
    EXPECT_EQ(line, "\x1b[31mPANI\x1b[0m[12345] " + longMessage + " \n");

    line.clear();
    logging::FormatTerminal(Record(Severity::Trace, "\xc3\xa9"), std::chrono::seconds(0), line);
    EXPECT_EQ(line, "\x1b[37mTRAC\x1b[0m[0000] \xc3\xa9" + std::string(43, ' ') + " \n");
}

TEST(Severity, WordsAndNames)
{
    struct Case {
        const char* word;
        std::optional<Severity> severity;
    };
    for (const Case& c :
         {Case{"panic", Severity::Panic}, Case{"FATAL", Severity::Fatal}, Case{"Error", Severity::Error},
          Case{"warn", Severity::Warning}, Case{"WARNING", Severity::Warning}, Case{"info", Severity::Info},
          Case{"Debug", Severity::Debug}, Case{"trace", Severity::Trace}, Case{"", std::nullopt},
          Case{"verbose", std::nullopt}, Case{" info", std::nullopt}, Case{"warnings", std::nullopt}}) {
        EXPECT_EQ(logging::ParseSeverity(c.word), c.severity) << c.word;
    }
    EXPECT_EQ(logging::SeverityName(Severity::Warning), "warning");
}

class RecordingSink : public logging::Sink {
public:
    RecordingSink(std::string name, std::vector<std::string>& seen, bool fails = false)
        : name_(std::move(name)), seen_(seen), fails_(fails)
    {
    }
    platform::Error Fire(const logging::LogRecord& record) override
    {
        seen_.push_back(name_ + ":" + std::string(record.message));
        return fails_ ? platform::Error::New("sink broke") : platform::Error();
    }

private:
    std::string name_;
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
    EXPECT_NE(written.find("level=warning msg=before error=\"x y\"\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("after"), std::string::npos);
}

TEST(LoggerDeathTest, FatalExitsWithOneEvenBelowTheThresholdAndPanicStopsNonZero)
{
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

} // namespace
