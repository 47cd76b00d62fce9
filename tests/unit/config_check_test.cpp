#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/config_check.hpp"

namespace {

using Texts = std::vector<std::string>;

// A fresh directory for the configuration file and the identity variables set as a unit has them; the
// variables are put back as they were afterwards.
class CheckConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-check-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "quorvel.yml").string();
        for (const char* name : identityNames) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("MIVO_RSU_NR", "1234", 1);
        setenv("MIVO_RSU_QVR_TYPE", "tx", 1);
        unsetenv("MIVO_RSU_QVR_SUBTYPE");
    }
    void TearDown() override
    {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) setenv(identityNames[i], saved_[i]->c_str(), 1);
            else unsetenv(identityNames[i]);
        }
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    quorvel::ConfigCheck check(const std::string& text)
    {
        std::ofstream(path_, std::ios::trunc) << text;
        return quorvel::CheckConfig(path_);
    }

    static constexpr const char* identityNames[] = {"MIVO_RSU_NR", "MIVO_RSU_QVR_TYPE", "MIVO_RSU_QVR_SUBTYPE"};
    std::vector<std::optional<std::string>> saved_;
    std::filesystem::path dir_;
    std::string path_;
};

constexpr const char* goodConfig = "http_port: 6000\n"
                                   "logging:\n"
                                   "  default_level: info\n"
                                   "  stdout_level: warn\n"
                                   "  log_files:\n"
                                   "    - filename: /nowhere/quorvel.log\n"
                                   "      level_filter: debug\n";

TEST_F(CheckConfig, GoodFileAndIdentityGiveNothing)
{
    const auto result = check(goodConfig);
    EXPECT_EQ(result.problems, Texts{});
    EXPECT_EQ(result.warnings, Texts{});

    // Set but empty counts as given, as at start.
    setenv("MIVO_RSU_NR", "", 1);
    EXPECT_EQ(check(goodConfig).problems, Texts{});
}

TEST_F(CheckConfig, EveryProblemOfTheFileAndEveryMissingVariable)
{
    unsetenv("MIVO_RSU_NR");
    unsetenv("MIVO_RSU_QVR_TYPE");
    const auto result = check("http_port: '6000'\n"
                              "logging:\n"
                              "  default_level: info\n"
                              "  colour: blue\n"
                              "limits:\n"
                              "  max_pushes_in_flight: -1\n");
    EXPECT_EQ(result.problems, (Texts{"failed to read configuration from " + path_ +
                                          ": unmarshalling error: yaml: decoding errors:\n"
                                          "  line 1: http_port: expected an integer, found quoted text \"6000\"\n"
                                          "  line 4: logging.colour: unknown key\n"
                                          "  line 6: limits.max_pushes_in_flight: must not be negative",
                                      "No MIVO_RSU_QVR_TYPE defined", "No MIVO_RSU_NR defined"}));
    EXPECT_EQ(result.warnings, Texts{});
}

TEST_F(CheckConfig, LevelWordsTheStartReplacesAreWarningsOnly)
{
    const auto result = check("logging:\n"
                              "  stdout_level: verbose\n"
                              "  log_files:\n"
                              "    - filename: /nowhere/a.log\n"
                              "      level_filter: loud\n"
                              "    - filename: /nowhere/b.log\n");
    EXPECT_EQ(result.problems, Texts{});
    EXPECT_EQ(result.warnings, (Texts{"failed to parse default loglevel , using info level",
                                      "failed to parse stdout loglevel verbose, using error level",
                                      "failed to parse loglevel loud for /nowhere/a.log"}));
}

// Values that read fine but would not do what they seem to, and files the start cannot read: the check
// says what the start does with each.
TEST_F(CheckConfig, WhatTheStartWouldDoOtherwiseThanWritten)
{
    const std::string dir = dir_.string();
    std::ofstream(dir_ / "present.pem") << "x";
    const std::string present = dir + "/present.pem", missing = dir + "/missing.pem";
    const std::string noFile = ": no such file or directory";
    // Level words the start takes as they are, so that only the case's own warnings are left.
    const std::string quietLogging = "logging:\n  default_level: info\n  stdout_level: error\n";
    const auto uplink = [](const std::string& scheme, const std::string& files) {
        return "mqtt_uplink:\n  broker_url: " + scheme + "://broker.example\n" + files;
    };
    struct Case {
        const char* what;
        std::string text;
        Texts problems;
        Texts warnings;
    };
    const std::vector<Case> cases = {
        {"port 0",
         "http_port: 0\n",
         {},
         {"http_port 0: the service listens on a free port that the system chooses at start, and logs it"}},
        {"port out of range",
         "http_port: 70000\n",
         {},
         {"http_port 70000 is not a port (1..65535): the service would not listen"}},
        {"negative size limit",
         quietLogging + "  log_files:\n    - filename: " + dir +
             "/none.log\n      size_limit_in_mb: -1\n"
             "    - filename: " +
             dir + "/kept.log\n      size_limit_in_mb: 0\n",
         {},
         {"log file " + dir + "/none.log takes no record: size_limit_in_mb -1 is negative; its records count as lost"}},
        {"missing ca file",
         uplink("mqtts", "  ca_file: " + missing + "\n"),
         {"failed to set up the mqtt uplink: ca_file: open " + missing + noFile},
         {}},
        {"missing cert file",
         uplink("mqtts", "  ca_file: " + present + "\n  cert_file: " + missing + "\n  key_file: " + present + "\n"),
         {"failed to set up the mqtt uplink: cert_file: open " + missing + noFile},
         {}},
        {"missing key file",
         uplink("mqtts", "  cert_file: " + present + "\n  key_file: " + missing + "\n"),
         {"failed to set up the mqtt uplink: key_file: open " + missing + noFile},
         {}},
        {"a directory for a file",
         uplink("mqtts", "  ca_file: " + dir + "\n"),
         {"failed to set up the mqtt uplink: ca_file: read " + dir + ": is a directory"},
         {}},
        {"readable tls files",
         uplink("mqtts", "  ca_file: " + present + "\n  cert_file: " + present + "\n  key_file: " + present + "\n"),
         {},
         {}},
        {"tls files without tls are not used", uplink("mqtt", "  ca_file: " + missing + "\n"), {}, {}},
        {"missing password file",
         uplink("mqtt", "  password_file: " + missing + "\n"),
         {"failed to set up the mqtt uplink: open " + missing + noFile},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool ownLogging = c.text.find("logging:") != std::string::npos;
        const auto result = check(ownLogging ? c.text : c.text + quietLogging);
        EXPECT_EQ(result.problems, c.problems);
        EXPECT_EQ(result.warnings, c.warnings);
    }
}

TEST_F(CheckConfig, WarningsStandBesideProblems)
{
    unsetenv("MIVO_RSU_NR");
    const auto result = check("http_port: 0\nlogging:\n  default_level: loud\n  stdout_level: error\n");
    EXPECT_EQ(result.problems, Texts{"No MIVO_RSU_NR defined"});
    EXPECT_EQ(result.warnings,
              (Texts{"failed to parse default loglevel loud, using info level",
                     "http_port 0: the service listens on a free port that the system chooses at start, and logs it"}));
}

} // namespace
