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

} // namespace
