// Monitoring of the real server program on a pseudo-terminal line: a line whose far end stops taking
// bytes is "stuck" in the page's state and the health check until it takes them again, then down
// once its device is gone, with `kivonet --check` answering 0, 1 and 2 along the way; the health
// check is closed to clients outside --allow but this machine's; the metrics page reads as a real Prometheus parser
// wants it, its counters only rise, and its frame count is what reached the line.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "tests/app/support/TestClient.h"
#include "tests/e2e/badinput_support.h"

namespace {

using badinput::Clock;
using badinput::Pty;
using badinput::Server;
using badinput::TempDir;
using namespace std::chrono_literals;

struct Answer {
    int status = -1;  // -1: the connection ended without an answer
    std::string head;
    std::string body;
};

// One HTTP request on a connection of its own (optionally from another loopback address), read to
// the connection's end.
Answer http(int port, const std::string& method, const std::string& path, const std::string& body = {},
            const std::string& cookie = {}, const char* from = nullptr) {
    Answer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (from) {
        ::inet_pton(AF_INET, from, &address.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return ::close(fd), answer;
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return ::close(fd), answer;
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
                                (body.empty() ? "" : "Content-Type: application/json\r\n") +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    for (const auto deadline = Clock::now() + 8s; Clock::now() < deadline;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t split = got.find("\r\n\r\n");
    if (got.size() < 12 || got.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) return answer;
    answer.status = std::stoi(got.substr(9, 3));
    answer.head = got.substr(0, split);
    answer.body = got.substr(split + 4);
    return answer;
}

// The session cookie of a web login with the built-in password.
std::string login(int port) {
    const Answer a = http(port, "POST", "/api/login", R"({"password":"JVK"})");
    const size_t at = a.head.find("kivo_session_" + std::to_string(port) + "=");
    return at == std::string::npos ? std::string() : a.head.substr(at, a.head.find(';', at) - at);
}

// Runs a shell command: its exit status (-1 when it did not exit) and its output.
std::pair<int, std::string> run(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char chunk[512];
    while (pipe && std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
    const int status = pipe ? ::pclose(pipe) : -1;
    return {status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// `kivonet --check URL`: its exit status and its one line.
std::pair<int, std::string> check(int httpPort) {
    return run(std::string(KIVONET_BIN) + " --check http://127.0.0.1:" + std::to_string(httpPort) + "/");
}

std::unique_ptr<Server> serve(const TempDir& dir, const Pty& pty, int& port, std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--http-port", "0"});
    auto server = badinput::serveOnFreePort(dir, pty.path(), port, "cfg.bin", extra);
    if (server && !server->waitForLine("COM1  KIVO16  0 minutes  Ready")) return nullptr;
    return server;
}

bool waitForState(int httpPort, const std::string& serial, std::chrono::milliseconds limit = 8000ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (http(httpPort, "GET", "/healthz").body.find("\"serial\":\"" + serial + "\"") != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(Monitoring, StuckLineIsNeitherUpNorDownAndTheCheckSaysSo) {
    TempDir dir;
    Pty pty;
    int port = 0;
    auto server = serve(dir, pty, port, {});
    ASSERT_TRUE(server);
    const int httpPort = server->portNamed("Web page");
    ASSERT_GT(httpPort, 0) << server->console();

    Answer health = http(httpPort, "GET", "/healthz");
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(health.body.rfind(R"({"status":"ok","serial":"up",)", 0), 0u) << health.body;
    EXPECT_EQ(check(httpPort), std::make_pair(0, std::string("KIVONET OK - serial line up\n")));

    // The far end stops reading: the selection's writes wait out their time-out.
    pty.holdOutput(true);
    TestClient client(port);
    ASSERT_EQ(client.readLine(), "OK");
    client.send("Set5");
    ASSERT_TRUE(server->waitForLine("Serial device " + pty.path() +
                                        " stuck: open, but it takes no bytes (each write waits out its time-out)",
                                    1, 10000ms))
        << server->console();
    health = http(httpPort, "GET", "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find(R"("status":"warning","serial":"stuck")"), std::string::npos) << health.body;
    EXPECT_NE(health.body.find("serial line stuck"), std::string::npos) << health.body;
    const auto [stuckStatus, stuckLine] = check(httpPort);
    EXPECT_EQ(stuckStatus, 1) << stuckLine;
    EXPECT_EQ(stuckLine.rfind("KIVONET WARNING - serial line stuck", 0), 0u) << stuckLine;
    const std::string cookie = login(httpPort);
    ASSERT_FALSE(cookie.empty());
    const Answer state = http(httpPort, "GET", "/api/state", {}, cookie);
    EXPECT_NE(state.body.find(R"("serial":"stuck")"), std::string::npos) << state.body;

    // It reads again: the next write goes through and the line is up.
    pty.holdOutput(false);
    client.send("Set6");
    EXPECT_TRUE(waitForState(httpPort, "up")) << server->console();
    EXPECT_TRUE(server->waitForLine("Serial device " + pty.path() + " takes bytes again")) << server->console();
    EXPECT_EQ(check(httpPort).first, 0);

    // The device goes: down, critical.
    pty.closeMaster();
    EXPECT_TRUE(waitForState(httpPort, "down")) << server->console();
    health = http(httpPort, "GET", "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find(R"("status":"critical")"), std::string::npos) << health.body;
    const auto [downStatus, downLine] = check(httpPort);
    EXPECT_EQ(downStatus, 2) << downLine;
    EXPECT_EQ(downLine.rfind("KIVONET CRITICAL - serial line down", 0), 0u) << downLine;

    // No server at all: critical too.
    server.reset();
    const auto [goneStatus, goneLine] = check(httpPort);
    EXPECT_EQ(goneStatus, 2) << goneLine;
    EXPECT_EQ(goneLine.rfind("KIVONET CRITICAL - no answer", 0), 0u) << goneLine;
}

TEST(Monitoring, HealthCheckForTheAllowListAndThisMachineOnly) {
    TempDir dir;
    Pty pty;
    int port = 0;
    auto server = serve(dir, pty, port, {"--allow", "127.0.0.2/32"});
    ASSERT_TRUE(server);
    const int httpPort = server->portNamed("Web page");
    ASSERT_GT(httpPort, 0) << server->console();
    // This machine's monitoring is outside the list, yet reaches the health check and nothing else.
    EXPECT_EQ(http(httpPort, "GET", "/healthz", {}, {}, "127.0.0.1").status, 200);
    EXPECT_EQ(http(httpPort, "GET", "/api/state", {}, {}, "127.0.0.1").status, 403);
    EXPECT_EQ(http(httpPort, "GET", "/metrics", {}, {}, "127.0.0.1").status, 403);
    EXPECT_EQ(http(httpPort, "GET", "/healthz", {}, {}, "127.0.0.2").status, 200);
    EXPECT_EQ(http(httpPort, "GET", "/api/state", {}, {}, "127.0.0.2").status, 401);
}

TEST(Monitoring, MetricsReadByAPrometheusParserCountWhatHappened) {
    TempDir dir;
    Pty pty;
    int port = 0;
    auto server = serve(dir, pty, port, {"--router-port", "0"});
    ASSERT_TRUE(server);
    const int httpPort = server->portNamed("Web page");
    const int routerPort = server->portNamed("Router protocol");
    ASSERT_GT(httpPort, 0) << server->console();
    ASSERT_GT(routerPort, 0) << server->console();

    std::vector<std::string> scrapes;
    const auto scrape = [&] {
        const Answer a = http(httpPort, "GET", "/metrics");
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << a.head;
        const std::string file = dir.path() + "/scrape" + std::to_string(scrapes.size());
        std::ofstream(file) << a.body;
        scrapes.push_back(file);
    };
    scrape();
    // Switching from every face, a wrong password here and there.
    const std::string cookie = login(httpPort);
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(http(httpPort, "POST", "/api/login", R"({"password":"wrong"})").status, 401);
    TestClient line(port);
    ASSERT_EQ(line.readLine(), "OK");
    TestClient router(routerPort);  // only written to
    for (int input = 2; input <= 6; ++input) {
        EXPECT_EQ(http(httpPort, "POST", "/api/route", R"({"output":1,"input":)" + std::to_string(input) + "}",
                       cookie).status,
                  200);
        line.send("Set" + std::to_string(input + 4));
        router.sendRaw("VIDEO OUTPUT ROUTING:\n1 " + std::to_string(input + 8) + "\n\n");
        if (input == 4) scrape();
    }
    line.send("PWDnot-it");
    EXPECT_EQ(line.readLine(), "Password/Connection Rejected!");
    ASSERT_TRUE(server->waitForLine("Selected Input #10", 1, 8000ms)) << server->console();
    ASSERT_TRUE(server->waitForLine("Selected Input #14", 1, 8000ms)) << server->console();
    // Start-up's two frames, the web's five to output 1, the line client's five to both outputs,
    // the router's five to output 1; each frame is three bytes on the line.
    const size_t framesSeen = pty.waitBytes(3 * (2 + 5 + 10 + 5)).size() / 3;
    // A frame is counted once its write has ended, after the bytes reached the line.
    const std::string written = "\nkivonet_frames_written_total " + std::to_string(framesSeen) + "\n";
    for (const auto until = Clock::now() + 2s; Clock::now() < until;) {
        if (http(httpPort, "GET", "/metrics").body.find(written) != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    scrape();
    const auto [status, out] = run("/usr/bin/python3 " KIVO_SOURCE_DIR "/tests/e2e/metrics_check.py " +
                                   std::to_string(framesSeen) + " " + scrapes[0] + " " + scrapes[1] + " " + scrapes[2]);
    EXPECT_EQ(status, 0) << out << server->console();
}

}  // namespace
