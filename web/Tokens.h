#pragma once
// API tokens: scripts and control systems call the web API with "Authorization: Bearer TOKEN"
// instead of logging in. The token file (--token-file) holds one token a line:
//     NAME TOKEN          may read and change
//     NAME TOKEN view     may only read (the state, the presets, the push stream)
// A name is letters, digits, '-' and '_' (at most 40); a token is at least 24 characters of
// printable ASCII without spaces. Blank lines and lines starting with '#' are skipped. The console
// names a token, never shows its value.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

struct Token {
    std::string name;
    std::string secret;
    bool viewOnly = false;
};

struct TokenFile {
    std::vector<Token> tokens;
    // One per line that was left out: "line 3: a token is at least 24 characters" (never the
    // line's text, which may be a token).
    std::vector<std::string> problems;
};

constexpr std::size_t minTokenLength = 24;
constexpr std::size_t maxTokenFileBytes = 64 * 1024;

// Pure: untrusted text in, never throws. A name or a token given twice: the later line is left out.
TokenFile parseTokenFile(std::string_view text);

// The token in an Authorization header ("Bearer TOKEN", the scheme in any case); nullopt when the
// header is not a bearer one.
std::optional<std::string> bearerToken(std::string_view authorization);

// The tokens in force; replaced whole on reload. Thread-safe.
class TokenTable {
public:
    void replace(std::vector<Token> tokens);
    // The token whose secret is `given` (compared in time independent of where they differ).
    std::optional<Token> check(std::string_view given) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<Token> tokens_;
};

// Reads the token file at `path` into `table`: the console lines to write come back (how many
// tokens, each problem, a warning when others may read the file). A file that cannot be read
// leaves the table as it was and says so.
std::vector<std::string> loadTokenFile(const std::string& path, TokenTable& table);

}  // namespace web
