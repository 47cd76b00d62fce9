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
        {{"-h"}, 0, byDefault},
        {{"-help"}, 0, byDefault},
        {{"--h"}, 0, byDefault},
        {{"-x"}, 2, byDefault},
        {{"-configx", "a"}, 2, byDefault},
        {{"-config"}, 2, byDefault},
        {{"---config", "a"}, 2, byDefault},
        {{"-=a"}, 2, byDefault},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) shown += a + " ";
        auto result = quorvel::ParseCommandLine(c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << shown;
        if (c.exitStatus == -1) {
            EXPECT_EQ(result.configFileLocation, c.config) << shown;
        } else {
            EXPECT_NE(result.message.find("path to the configuration file"), std::string::npos) << shown;
        }
    }
}

} // namespace
