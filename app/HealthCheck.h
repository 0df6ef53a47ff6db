#pragma once
// kivonet --check URL: asks a running server's health check (/healthz under the web page's
// address) and answers the way monitoring plugins do, with one line and an exit status:
// 0 OK, 1 WARNING (the serial line is stuck), 2 CRITICAL (the line is down, a face does not serve,
// or no answer).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace healthcheck {

// Where to ask: "http://HOST[:PORT][/PATH/]" gives HOST (a name, an IPv4 address or a bracketed IPv6
// address, brackets dropped), PORT (80 by default) and PATH + "healthz". nullopt, with `error`, for
// anything else (another scheme, a port out of range, characters that do not belong).
struct Target {
    std::string host;
    int port = 80;
    std::string path;  // "/healthz", "/kivo/healthz"
};
std::optional<Target> parseUrl(std::string_view url, std::string& error);

struct Verdict {
    int exitStatus = 2;
    std::string line;  // "KIVONET OK - serial line up", ...
};
// The verdict on an answer: its HTTP status and body.
Verdict judge(int httpStatus, std::string_view body);

// Asks, prints the verdict's line on standard output and gives its exit status. An answer that does
// not come within `limit` is CRITICAL.
int run(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace healthcheck
