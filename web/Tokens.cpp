/*
 * Reads the API token file and checks bearer tokens against it. parseTokenFile turns the file's
 * text into accepted tokens and one problem line per line it leaves out. loadTokenFile reads a
 * file, parses it and replaces a TokenTable's contents whole, but only when the file could be
 * read. TokenTable::check looks a given secret up under the table's mutex, with a comparison whose
 * time does not depend on where the bytes differ. bearerToken takes the secret out of an
 * Authorization header so that it can be passed to check.
 */
#include "web/Tokens.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/Files.h"

namespace web {

namespace {

bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Printable ASCII other than space: '!' through '~'. A byte of 0x7F or above fails whether char is
// signed or not.
bool tokenChar(char c) { return c > 0x20 && c < 0x7f; }

// The line's words, split at spaces and tabs.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    // A run of spaces and tabs counts as one separator, and leading or trailing runs give no empty
    // word: " a\t b " gives a and b.
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
    // Every byte is looked at whatever the first difference: the time taken tells nothing of it.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    // Past b's end, a's bytes are compared with 0. A length difference has already set diff, so a
    // b of another length never matches, and the loop runs a.size() times whatever b holds.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

}  // namespace

TokenFile parseTokenFile(std::string_view text) {
    TokenFile file;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);  // a Windows editor's mark
    size_t number = 0;
    std::vector<size_t> lines;  // the line each token was taken from
    while (!text.empty()) {
        // A last line with no line feed: find gives npos, min clamps end to the text's size, and
        // remove_prefix then empties text, which ends the loop.
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        ++number;
        // A CRLF file: the carriage return is dropped before the line is split, so it never
        // becomes the end of a token.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto w = words(line);
        // Only the first word's first character counts: a '#' after leading spaces still marks a
        // comment, while NAME #TOKEN is a token line.
        if (w.empty() || w[0].front() == '#') continue;
        const auto problem = [&](const std::string& why) {
            file.problems.push_back("line " + std::to_string(number) + ": " + why);
        };
        if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "view")) {
            problem("not NAME TOKEN or NAME TOKEN view");
            continue;
        }
        const std::string_view name = w[0];
        const std::string_view secret = w[1];
        // words never yields an empty word, so a name has at least one character; a 41-character
        // name fails here.
        bool nameOk = name.size() <= 40;
        for (const char c : name) nameOk = nameOk && nameChar(c);
        if (!nameOk) {
            problem("a name is 1 to 40 letters, digits, '-' and '_'");
            continue;
        }
        bool secretOk = secret.size() >= minTokenLength;
        for (const char c : secret) secretOk = secretOk && tokenChar(c);
        if (!secretOk) {
            problem("a token is at least " + std::to_string(minTokenLength) + " printable characters");
            continue;
        }
        bool repeated = false;
        // A name clash is reported before a secret clash, and the first clash found ends the scan,
        // so one line gives at most one problem.
        for (size_t i = 0; i < file.tokens.size() && !repeated; ++i) {
            // The earlier line is named by its number: a name may hold another line's token.
            if (file.tokens[i].name == name)
                problem("the name is given already on line " + std::to_string(lines[i]));
            else if (file.tokens[i].secret == secret)
                problem("the token of line " + std::to_string(lines[i]) + " is given again");
            else
                continue;
            repeated = true;
        }
        if (repeated) continue;
        file.tokens.push_back({std::string(name), std::string(secret), w.size() == 3});
        // lines stays parallel to file.tokens, so lines[i] is the line number of tokens[i] in the
        // messages below.
        lines.push_back(number);
    }
    // A name is written in the log with every request it makes: a token found inside a name would be
    // written there too, so that token is left out.
    std::vector<bool> inName(file.tokens.size(), false);
    // Every pair is tested, a token's own name included, so a token whose own name contains its
    // secret is left out as well.
    for (size_t i = 0; i < file.tokens.size(); ++i)
        for (const Token& t : file.tokens) inName[i] = inName[i] || t.name.find(file.tokens[i].secret) != std::string::npos;
    std::vector<Token> kept;
    for (size_t i = 0; i < file.tokens.size(); ++i) {
        if (inName[i])
            file.problems.push_back("line " + std::to_string(lines[i]) +
                                    ": the token is part of a name, which the log shows; choose another");
        else
            kept.push_back(std::move(file.tokens[i]));
    }
    // The tokens that are kept stay in file order.
    file.tokens = std::move(kept);
    return file;
}

std::optional<std::string> bearerToken(std::string_view header) {
    constexpr std::string_view scheme = "bearer ";
    // The header must be longer than "bearer ", so "Bearer" or "Bearer " alone gives nullopt.
    if (header.size() <= scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(header[i]))) != scheme[i]) return std::nullopt;
    // Only spaces, not tabs, are trimmed at either end; whatever lies between is returned as it
    // is, inner spaces included.
    header.remove_prefix(scheme.size());
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
    if (header.empty()) return std::nullopt;
    return std::string(header);
}

void TokenTable::replace(std::vector<Token> tokens) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A single assignment under the lock: a concurrent check sees either the whole old list or the
    // whole new one.
    tokens_ = std::move(tokens);
}

std::optional<Token> TokenTable::check(std::string_view given) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Token> found;
    // Every token is compared even after a match, so the time taken does not show where in the
    // list the match lies; the first match is the one returned.
    for (const Token& t : tokens_)
        if (sameSecret(t.secret, given) && !found) found = t;
    return found;
}

std::size_t TokenTable::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_.size();
}

std::vector<std::string> loadTokenFile(const std::string& path, TokenTable& table) {
    std::vector<std::string> lines;
    const int fd = platform::openForReading(path);
    std::string text;
    bool ok = fd >= 0;
    // errno is saved straight after the open, before later calls can change it.
    const int openError = errno;
    if (ok) {
        // Only a warning: the file is still read.
        if (platform::othersMayRead(fd))
            lines.push_back("Warning: the token file " + path + " can be read by other users (chmod 600 " + path + ")");
        // A directory or device fails isPlainFile and an oversized file fails the size test; both
        // lead to the same message below.
        ok = platform::isPlainFile(fd) && platform::readUpTo(fd, maxTokenFileBytes, text) &&
             text.size() <= maxTokenFileBytes;
        ::close(fd);
    }
    if (!ok) {
        const std::string why = fd < 0 ? std::strerror(openError)
                                       : "not a plain file of at most " + std::to_string(maxTokenFileBytes / 1024) + " KiB";
        lines.push_back("Web: can't read the token file " + path + ": " + why + "; " +
                        (table.size() == 0 ? std::string("no token is accepted")
                                           : "the " + std::to_string(table.size()) + " tokens read before stay in force"));
        return lines;
    }
    TokenFile file = parseTokenFile(text);
    for (const std::string& problem : file.problems)
        lines.push_back("Web: token file " + path + ", " + problem + ": left out");
    const size_t count = file.tokens.size();
    // The table is replaced even when no line survived parsing, so a readable file with no good
    // lines leaves no token accepted.
    table.replace(std::move(file.tokens));
    lines.push_back("Web: " + std::to_string(count) + (count == 1 ? " token" : " tokens") + " from " + path);
    return lines;
}

}  // namespace web
