/*
 * Turns setting options into the configuration record's byte changes. parse walks the words once:
 * --no-serial stands alone, and every other known option takes the next word as its value. Each
 * value is checked against the ConfigCodes limits before it becomes a Change at its offset. Any
 * fault throws UsageError with the message for the user, so a caller gets every change or none.
 * lostBackslashNote stands apart and only inspects a path.
 */
#include "app/RecordSettings.h"

#include <charconv>

#include "app/ConfigCodes.h"

namespace RecordSettings {

using namespace ConfigCodes;

namespace {

// The whole text must be the number. "2x" leaves ptr short of end, and a value beyond int sets ec;
// both throw. A leading '-' is accepted here and left to the range checks.
int parseInt(const std::string& option, const std::string& text) {
    int v = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || ptr != end || text.empty())
        throw UsageError(option + " needs a whole number, not '" + text + "'");
    return v;
}

}  // namespace

bool takesValue(const std::string& o) {
    return o == "--com" || o == "--tcp-port" || o == "--minutes" || o == "--autoaccept" || o == "--outmode";
}

bool isSetting(const std::string& o) { return o == "--no-serial" || takesValue(o); }

std::vector<Change> parse(const std::vector<std::string>& opts) {
    std::vector<Change> changes;
    bool com = false, noSerial = false;
    for (std::size_t i = 0; i < opts.size(); ++i) {
        const std::string& o = opts[i];
        if (o == "--no-serial") {
            noSerial = true;
            changes.push_back({OFS_COMPORT, NO_SERIAL});
            continue;
        }
        if (!takesValue(o)) throw UsageError("unknown option '" + o + "'");
        if (i + 1 >= opts.size()) throw UsageError(o + " needs a value");
        // The next word is always taken as the value, so "--com --no-serial" makes "--no-serial"
        // the value of --com, and it fails as a number.
        const std::string& v = opts[++i];
        if (o == "--com") {
            com = true;
            const int n = parseInt(o, v);
            if (n < MIN_COM || n > MAX_COM)
                throw UsageError("serial port COM" + std::to_string(n) +
                                 " cannot be stored: use 1 to 9, or --no-serial");
            // COM ports are stored counting from zero: COM2 is stored as 1.
            changes.push_back({OFS_COMPORT, static_cast<uint8_t>(n - 1)});
        } else if (o == "--tcp-port") {
            const int p = parseInt(o, v);
            if (p < MIN_PORT || p > MAX_PORT)
                throw UsageError("TCP port " + std::to_string(p) + " cannot be stored: use " +
                                 std::to_string(MIN_PORT) + " to " + std::to_string(MAX_PORT));
            // The port is kept as a signed one-byte offset from BASE_PORT, so a port three below
            // it is stored as 0xFD.
            changes.push_back({OFS_PORTOFFSET, static_cast<uint8_t>(static_cast<int8_t>(p - BASE_PORT))});
        } else if (o == "--minutes") {
            const int m = parseInt(o, v);
            const auto code = codeForMinutes(m);
            if (!code)
                throw UsageError("a session limit of " + std::to_string(m) +
                                 " minutes cannot be stored: use 0, 1, 5, 10, 15, 30 or 60");
            changes.push_back({OFS_TIMELIMIT, *code});
        } else if (o == "--outmode") {
            const int m = parseInt(o, v);
            if (m < 0 || m >= static_cast<int>(outputChoices.size()))
                throw UsageError("output routing " + std::to_string(m) + " does not exist: use 0, 1 or 2");
            changes.push_back({OFS_OUTMODE, static_cast<uint8_t>(m)});
        } else if (v == "on" || v == "off") {
            changes.push_back({OFS_AUTOACCEPT, static_cast<uint8_t>(v == "on" ? 0 : 1)});
        } else {
            throw UsageError("--autoaccept takes on or off, not '" + v + "'");
        }
    }
    // Checked after the loop, so the order of the two options does not matter. A repeated option
    // adds a second Change, and apply writes the later one last.
    if (com && noSerial) throw UsageError("--com and --no-serial exclude each other");
    return changes;
}

// For example, "D:cfg.txt" gives a note naming "D:\cfg.txt". "D:\cfg.txt", "D:/cfg.txt" and paths
// shorter than three characters give "".
std::string lostBackslashNote(const std::string& path) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (path.size() < 3 || !letter(path[0]) || path[1] != ':' || path[2] == '\\' || path[2] == '/') return "";
    const std::string meant = path.substr(0, 2) + "\\" + path.substr(2);
    return "Configuration path " + path + " has lost its backslash: the shell took it from " + meant +
           "; quote the name ('" + meant + "') or write the backslash twice";
}

}  // namespace RecordSettings
