#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvel/command_line.hpp"

namespace {

TEST(CommandLine, OptionSpellingsAndOutcomes)
{
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus; // -1: run
        std::string config;
        bool check = false;
    };
    const std::string byDefault = "/etc/mivo/quorvel.yml";
    std::vector<Case> cases{
        {{}, -1, byDefault},
        {{"-config", "a.yml"}, -1, "a.yml"},
        {{"-config=a.yml"}, -1, "a.yml"},
        {{"--config", "a.yml"}, -1, "a.yml"},
        {{"--config=a=b.yml"}, -1, "a=b.yml"},
        {{"-config="}, -1, ""},
        {{"-config", "-x"}, -1, "-x"},
        {{"-config", "a.yml", "-config", "b.yml"}, -1, "b.yml"},
        // Parsing stops at the first argument that is not an option.
        {{"run", "-config", "a.yml"}, -1, byDefault},
        {{"-config", "a.yml", "extra", "-unknown"}, -1, "a.yml"},
        {{"--", "-unknown"}, -1, byDefault},
        {{"-"}, -1, byDefault},
        // -check is a flag anywhere among the options; after them it is ignored like any other.
        {{"-check"}, -1, byDefault, true},
        {{"--check", "-config", "a.yml"}, -1, "a.yml", true},
        {{"-config", "a.yml", "-check"}, -1, "a.yml", true},
        {{"-config=a.yml", "--check", "-config", "b.yml"}, -1, "b.yml", true},
        {{"-config", "-check"}, -1, "-check"},
        {{"-config", "a.yml", "run", "-check"}, -1, "a.yml"},
        {{"--", "-check"}, -1, byDefault},
        {{"-check", "-h"}, 0, byDefault},
        {{"-h"}, 0, byDefault},
        {{"-help"}, 0, byDefault},
        {{"--h"}, 0, byDefault},
        {{"-x"}, 2, byDefault},
        {{"-configx", "a"}, 2, byDefault},
        {{"-config"}, 2, byDefault},
        {{"---config", "a"}, 2, byDefault},
        {{"-=a"}, 2, byDefault},
        {{"-check=true"}, 2, byDefault},
        {{"-check", "-x"}, 2, byDefault},
        {{"-checks"}, 2, byDefault},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) shown += a + " ";
        auto result = quorvel::ParseCommandLine(c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << shown;
        if (c.exitStatus == -1) {
            EXPECT_EQ(result.configFileLocation, c.config) << shown;
            EXPECT_EQ(result.check, c.check) << shown;
        } else {
            EXPECT_NE(result.message.find("path to the configuration file"), std::string::npos) << shown;
            EXPECT_NE(result.message.find("-check"), std::string::npos) << shown;
        }
    }
}

} // namespace
