/*
 * Builds, as plain text, the command line the Windows service is registered with. `quote` wraps
 * one argument so that the Windows C runtime splits it back unchanged. `build` joins the program,
 * `--service`, the given options, and a default state file and configuration record in the data
 * folder for whichever of the two the options leave unnamed.
 */
#include "app/ServiceCommand.h"

#include "app/CommandLine.h"

namespace ServiceCommand {

std::string quote(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote stand for themselves only when doubled; the quote is escaped.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Before the closing quote, too.
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

std::string build(const std::string& program, const std::vector<std::string>& options, const std::string& dataFolder) {
    std::vector<std::string> args = options;
    const CommandLine given = CommandLine::parse(options);
    if (given.statePath.empty()) args.insert(args.end(), {"--state-file", dataFolder + "\\kivonet.state"});
    if (given.configPath.empty()) args.insert(args.end(), {"--config", dataFolder + "\\KIVONetCFG.txt"});
    std::string line = quote(program) + " --service";
    for (const std::string& arg : args) line += " " + quote(arg);
    return line;
}

}  // namespace ServiceCommand
