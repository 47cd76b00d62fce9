/*
 * Turns the argument list into a CommandLine in one pass from left to right. A repeated -config
 * overwrites the earlier path, while help or the first bad option ends the pass with an exit
 * status and a message that holds UsageText().
 */
#include "quorvel/command_line.hpp"

#include <optional>

#include <fmt/format.h>

namespace quorvel {

std::string UsageText()
{
    return fmt::format("usage: quorvel [-config path] [-check]\n"
                       "  -check\n"
                       "        check the configuration file and the identity variables, then end without starting\n"
                       "  -config path\n"
                       "        path to the configuration file (default \"{}\")\n"
                       "  -h, -help\n"
                       "        show this help\n",
                       defaultConfigFileLocation);
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    CommandLine result;
    auto refuse = [&result](const std::string& complaint) {
        result.exitStatus = 2;
        result.message = complaint + "\n" + UsageText();
        return result;
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" is too short to be an option and ends parsing like a plain word.
        if (argument.size() < 2 || argument[0] != '-') break;
        if (argument == "--") break;

        std::string_view option(argument);
        // Strips one or two dashes: "--config=x" leaves "config=x", while "---x" leaves "-x",
        // which is refused below.
        option.remove_prefix(option.substr(0, 2) == "--" ? 2 : 1);
        if (option.empty() || option.front() == '-' || option.front() == '=') {
            return refuse(fmt::format("bad option syntax: {}", argument));
        }
        std::string_view name = option;
        std::optional<std::string> value;
        if (auto equals = option.find('='); equals != std::string_view::npos) {
            name = option.substr(0, equals);
            value = std::string(option.substr(equals + 1));
        }

        if (name == "h" || name == "help") {
            result.exitStatus = 0;
            result.message = UsageText();
            return result;
        }
        if (name == "check") {
            if (value) return refuse(fmt::format("option takes no value: {}", argument));
            result.check = true;
            continue;
        }
        if (name != "config") return refuse(fmt::format("option provided but not defined: -{}", name));
        // Without "=" the next argument is the value even if it starts with a dash, and ++i keeps
        // the loop from reading it again as an option. "-config=" counts as given, with an empty
        // path.
        if (!value) {
            if (i + 1 >= arguments.size()) return refuse("option needs an argument: -config");
            value = arguments[++i];
        }
        result.configFileLocation = *value;
    }
    return result;
}

} // namespace quorvel
