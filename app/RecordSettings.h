#pragma once
// The settings of the configuration record as options (--com, --no-serial, --tcp-port, --minutes,
// --autoaccept, --outmode): checked and turned into the record's bytes. kivonet-config writes them
// into a file; the server lays them over the record it read, for one run. One parser, so both take the
// same values and refuse the others with the same words.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace RecordSettings {

// A value the record cannot hold, a missing value or an unknown setting; the message is for the user.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One setting as the record stores it: the byte and its position.
struct Change {
    int offset;
    uint8_t value;
    friend bool operator==(const Change&, const Change&) = default;
};

// True for the options that take a value ("--com", "--tcp-port", ...); "--no-serial" takes none.
bool takesValue(const std::string& option);
bool isSetting(const std::string& option);

// The record bytes for the settings given as they are on a command line ("--com", "2", "--no-serial",
// ...), each checked. Throws UsageError for anything the record cannot hold.
std::vector<Change> parse(const std::vector<std::string>& options);

// Writes the changes into a record of at least RECORD_SIZE bytes.
template <typename Record>
void apply(Record& record, const std::vector<Change>& changes) {
    for (const Change& c : changes) record[static_cast<std::size_t>(c.offset)] = c.value;
}

// A Windows path whose backslash a shell took away ("c:KIVONetCFG.txt" typed for c:\KIVONetCFG.txt):
// a line that says so and how to type it; "" for any other path.
std::string lostBackslashNote(const std::string& path);

}  // namespace RecordSettings
