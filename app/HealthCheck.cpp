/*
 * Turns a health-check URL into a host, port and path, fetches that path in a plain HTTP/1.1
 * exchange, and maps the answer to a monitoring-style line and exit status. run calls parseUrl,
 * then runs the exchange on a detached thread. That thread hands its Verdict back through a shared
 * mutex, condition variable and optional. The caller waits at most the limit plus one second.
 * judge reads only the "status", "serial" and "problems" members, using string scans rather than a
 * general JSON parser.
 */
#include "app/HealthCheck.h"

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "net/Net.h"
#include "platform/ThreadName.h"

namespace healthcheck {

namespace {

// Starts every line the check prints, whether it comes from judge or from run.
constexpr const char* kName = "KIVONET";

// The text value of a member of the health check's flat JSON object ("status":"warning"); "" when
// it is not there. The body is the server's own compact form, so no general parser is needed.
std::string member(std::string_view body, std::string_view name) {
    // The key includes the value's opening quote, so a member whose value is not a string (a
    // number, an array) is not found and gives "".
    const std::string key = "\"" + std::string(name) + "\":\"";
    const size_t at = body.find(key);
    if (at == std::string_view::npos) return {};
    const size_t begin = at + key.size();
    const size_t end = body.find('"', begin);
    return end == std::string_view::npos ? std::string() : std::string(body.substr(begin, end - begin));
}

// The problems the body names, joined: "serial line down; router face not serving".
std::string problems(std::string_view body) {
    const size_t at = body.find("\"problems\":[");
    if (at == std::string_view::npos) return {};
    std::string joined;
    // Starts just past the 12 characters of "problems":[ and takes one quoted string per pass,
    // joining each to the last with "; ".
    for (size_t pos = at + 12; pos < body.size() && body[pos] != ']';) {
        const size_t begin = body.find('"', pos);
        if (begin == std::string_view::npos) break;
        const size_t end = body.find('"', begin + 1);
        if (end == std::string_view::npos) break;
        joined += (joined.empty() ? "" : "; ") + std::string(body.substr(begin + 1, end - begin - 1));
        pos = end + 1;
    }
    return joined;
}

}  // namespace

std::optional<Target> parseUrl(std::string_view url, std::string& error) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) {
        error = "the URL must start with http:// (the web page's address, http://HOST:PORT/)";
        return std::nullopt;
    }
    url.remove_prefix(scheme.size());
    const size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (const size_t cut = path.find_first_of("?#"); cut != std::string::npos) path.erase(cut);
    // The path is never empty here: it is either "/" or starts with '/', and the cut never reaches
    // position 0. The trailing slash makes "healthz" its own segment.
    if (path.back() != '/') path += '/';
    Target target;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "the URL's IPv6 address lacks its ']'";
            return std::nullopt;
        }
        target.host = std::string(authority.substr(1, close - 1));
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') {
            error = "unexpected text after the URL's IPv6 address";
            return std::nullopt;
        }
    } else {
        const size_t colon = authority.find(':');
        target.host = std::string(authority.substr(0, colon));
        // With no colon the whole authority is the host and nothing is left, so the port stays 80.
        authority.remove_prefix(colon == std::string_view::npos ? authority.size() : colon);
    }
    if (target.host.empty() || target.host.find_first_of(" @\t\r\n") != std::string::npos) {
        error = "the URL names no host";
        return std::nullopt;
    }
    if (!authority.empty()) {  // ":PORT"
        const std::string_view digits = authority.substr(1);
        int port = 0;
        // At most five digits keeps the sum from overflowing int before the range check; "0" and
        // "65536" then fail that check.
        bool ok = !digits.empty() && digits.size() <= 5;
        for (const char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            if (ok) port = port * 10 + (c - '0');
        }
        if (!ok || port < 1 || port > 65535) {
            error = "the URL's port must be 1 to 65535";
            return std::nullopt;
        }
        target.port = port;
    }
    for (const char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            error = "the URL's path holds a blank or control character";
            return std::nullopt;
        }
    target.path = path + "healthz";
    return target;
}

// 200 with "ok" gives 0. 200 or 503 with "warning" or "critical" gives 1 or 2, naming the
// problems, or else the serial member. Anything else gives 2. Example: 503, "critical", problems
// ["serial line down"] gives "KIVONET CRITICAL - serial line down".
Verdict judge(int httpStatus, std::string_view body) {
    const std::string status = member(body, "status");
    const std::string serial = member(body, "serial");
    if (httpStatus == 200 && status == "ok")
        return {0, std::string(kName) + " OK - serial line " + (serial.empty() ? "up" : serial)};
    if ((httpStatus == 200 || httpStatus == 503) && (status == "warning" || status == "critical")) {
        const std::string what = problems(body);
        const bool warning = status == "warning";
        return {warning ? 1 : 2, std::string(kName) + (warning ? " WARNING - " : " CRITICAL - ") +
                                     (what.empty() ? "serial line " + serial : what)};
    }
    return {2, std::string(kName) + " CRITICAL - unexpected answer (HTTP " + std::to_string(httpStatus) +
                   "); is this the web page's address?"};
}

int run(const std::string& url, std::chrono::milliseconds limit) {
    std::string error;
    const auto target = parseUrl(url, error);
    if (!target) {
        std::cout << kName << " CRITICAL - " << error << std::endl;
        return 2;
    }
    // The exchange runs on a thread of its own, so that a connect the system takes its time over
    // cannot outlast the limit; past it the process ends with the verdict and the thread with it.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Verdict> verdict;
    };
    auto shared = std::make_shared<Shared>();
    // The thread owns copies of target and limit, and shares `shared` by pointer, so it can still
    // store its verdict after the caller stops waiting.
    platform::namedThread("health-check", [shared, target = *target, limit] {
        Verdict verdict;
        try {
            auto conn = net::Connection::connect(target.host, target.port);
            // The deadline bounds the reads; the connect itself is bounded only by the caller's
            // wait.
            conn->setReadDeadline(net::Connection::Clock::now() + limit);
            const bool v6 = target.host.find(':') != std::string::npos;
            // parseUrl dropped the brackets, and a host can hold ':' only if it came bracketed, so
            // the brackets go back for the Host header.
            const std::string host = v6 ? "[" + target.host + "]" : target.host;
            std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + host + ":" +
                                  std::to_string(target.port) + "\r\nConnection: close\r\nAccept: application/json";
            // The empty second line ends the request head.
            if (!conn->writeLine(request) || !conn->writeLine("")) throw net::NetError("the request could not be sent");
            std::string line;
            if (conn->readLine(line, 1024) != net::Connection::ReadStatus::Line || line.rfind("HTTP/1.", 0) != 0 ||
                line.size() < 12)
                throw net::NetError("no HTTP answer");
            // In "HTTP/1.1 503 Service Unavailable" the code sits at characters 9 to 11, which the
            // length check guarantees. atoi gives 0 for non-digits, and judge treats 0 as an
            // unexpected answer.
            const int httpStatus = std::atoi(line.substr(9, 3).c_str());
            // The head, then the body (small: the health check's object), read to the end.
            while (conn->readLine(line, 8192) == net::Connection::ReadStatus::Line && !line.empty()) {
            }
            std::string body;
            // Reading stops at 64 lines or when the server closes the connection (the request
            // asked for "Connection: close"). Lines are joined without their breaks.
            for (int lines = 0; lines < 64 && conn->readLine(line, 65536) == net::Connection::ReadStatus::Line; ++lines)
                body += line;
            verdict = judge(httpStatus, body);
        } catch (const std::exception& e) {
            verdict = {2, std::string(kName) + " CRITICAL - no answer from " + target.host + " port " +
                              std::to_string(target.port) + ": " + e.what()};
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->verdict = verdict;
        shared->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->mutex);
    // The extra second lets the thread's own deadline report first. The lock is held through the
    // print, so a late verdict cannot replace the one shown. Example: a limit of 10000 ms reads
    // "within 10 s".
    if (!shared->done.wait_for(lock, limit + std::chrono::seconds(1), [&] { return shared->verdict.has_value(); }))
        shared->verdict = Verdict{2, std::string(kName) + " CRITICAL - no answer within " +
                                         std::to_string(limit.count() / 1000) + " s"};
    std::cout << shared->verdict->line << std::endl;
    return shared->verdict->exitStatus;
}

}  // namespace healthcheck
