// Presets and API tokens end to end, with the server program on a pseudo-terminal line: a preset
// made from the current routing is recalled as one selection (its two frames back to back, each
// paced, no other face's frame between them), refused whole for a locked output, kept across a
// restart; tokens stand in for a login, and a hang-up reads the token file again.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "tests/app/support/TestClient.h"
#include "tests/e2e/badinput_support.h"

namespace {

using namespace std::chrono_literals;
using badinput::Clock;
using badinput::frames;
using badinput::operator+;
using badinput::Pty;
using badinput::Server;
using badinput::TempDir;

const std::string companion = "c0mpanion-token-0123456789abcdef";
const std::string panel = "panel-view-token-0123456789abcdef";

struct Answer {
    int status = -1;
    std::string body;
};

// One HTTP call on a connection of its own; the status and body.
Answer call(int port, const std::string& method, const std::string& target, const std::string& token,
            const std::string& body = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Answer answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                    (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string text;
        char chunk[4096];
        ssize_t n;
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) text.append(chunk, static_cast<size_t>(n));
        if (text.size() >= 12) answer.status = std::atoi(text.c_str() + 9);
        if (const size_t at = text.find("\r\n\r\n"); at != std::string::npos) answer.body = text.substr(at + 4);
    }
    ::close(fd);
    return answer;
}

std::vector<uint8_t> frame(int output, int input) {
    return {0xFE, static_cast<uint8_t>(output), static_cast<uint8_t>(input)};
}

void writeTokens(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
}

class PresetsEndToEnd : public ::testing::Test {
protected:
    void start() {
        line = std::make_unique<Pty>();
        for (int attempt = 0; attempt < 5 && !server; ++attempt) {
            const int port = badinput::freeConfigurablePort();
            auto s = std::make_unique<Server>(std::vector<std::string>{
                "--headless", "--config", dir.config(port), "--device", line->path(), "--http-port", "0",
                "--router-port", "0", "--token-file", tokenFile, "--state-file", dir.path() + "/kivonet.state"});
            if (s->waitForLine("Server Socket Opened OK at Port " + std::to_string(port))) server = std::move(s);
        }
        ASSERT_TRUE(server);
        web = server->portNamed("Web page");
        router = server->portNamed("Router protocol");
        ASSERT_GT(web, 0) << server->console();
        ASSERT_GT(router, 0) << server->console();
    }

    TempDir dir;
    const std::string tokenFile = dir.path() + "/tokens";
    std::unique_ptr<Pty> line;
    std::unique_ptr<Server> server;
    int web = -1;
    int router = -1;
};

TEST_F(PresetsEndToEnd, RecallIsOneSelectionAndPresetsSurviveARestart) {
    writeTokens(tokenFile, "companion " + companion + "\n");
    start();
    ASSERT_EQ(line->waitBytes(6), frames(1)) << server->console();  // start-up: input 1 on both outputs

    // From the current routing.
    ASSERT_EQ(call(web, "POST", "/api/route", companion, R"({"output":1,"input":5})").status, 200);
    ASSERT_EQ(call(web, "POST", "/api/route", companion, R"({"output":2,"input":7})").status, 200);
    const Answer made = call(web, "POST", "/api/presets", companion, R"({"name":"Service","from":"current"})");
    EXPECT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.body, R"({"name":"Service","outputs":{"1":5,"2":7}})");
    EXPECT_EQ(call(web, "POST", "/api/route", companion, R"({"output":"both","input":2})").status, 200);
    ASSERT_EQ(line->waitBytes(18).size(), 18u);

    // A router client asks for a selection while the recall's first frame is being paced: its frame
    // comes before or after both of the preset's, never between them.
    TestClient panelClient(router);
    ASSERT_TRUE(panelClient.readLine(5000)) << server->console();
    auto recall = std::async(std::launch::async, [&] {
        return call(web, "POST", "/api/presets/service/recall", companion);
    });
    std::this_thread::sleep_for(20ms);
    panelClient.sendRaw("VIDEO OUTPUT ROUTING:\n0 10\n\n");
    EXPECT_EQ(recall.get().status, 200);
    const auto bytes = line->waitBytes(27);
    ASSERT_EQ(bytes.size(), 27u) << server->console();
    const std::vector<uint8_t> tail(bytes.begin() + 18, bytes.end());
    const auto pair = frame(1, 5) + frame(2, 7);
    const bool routerFirst = tail == frame(1, 11) + pair;
    EXPECT_TRUE(routerFirst || tail == pair + frame(1, 11)) << server->console();
    const auto times = line->arrivals();
    // Each frame is followed by its pause: the preset's second frame and whatever comes after it.
    const size_t first = routerFirst ? 21 : 18;
    EXPECT_GE(times[first + 3] - times[first], 45ms);
    EXPECT_GE(times[routerFirst ? 21 : 24] - times[routerFirst ? 18 : 21], 45ms);
    EXPECT_TRUE(server->waitForLine("Preset 'Service' recalled (web token 'companion' 127.0.0.1)")) << server->console();
    EXPECT_EQ(server->count("Route: output 1 <- input 5 (web token 'companion' 127.0.0.1)"), 2) << server->console();

    // A router client's lock on output 2: the recall is refused whole, nothing goes on the line.
    panelClient.sendRaw("VIDEO OUTPUT LOCKS:\n1 O\n\n");
    ASSERT_TRUE(server->waitUntil([&] {
        return call(web, "GET", "/api/state", companion).status == 200 &&
               call(web, "POST", "/api/presets/Service/recall", companion).status == 423;
    }));
    EXPECT_EQ(line->waitBytes(28, 300ms).size(), 27u);

    // Kept across a restart.
    EXPECT_EQ(server->stop(SIGTERM), 0);
    server.reset();
    start();
    const Answer listed = call(web, "GET", "/api/presets", companion);
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, R"([{"name":"Service","outputs":{"1":5,"2":7}}])");
    for (const std::string& secret : {companion})
        EXPECT_EQ(server->console().find(secret), std::string::npos);
}

TEST_F(PresetsEndToEnd, TokensReadOrChangeAndAHangUpReadsTheFileAgain) {
    writeTokens(tokenFile, "companion " + companion + "\npanel " + panel + " view\n");
    start();
    ASSERT_TRUE(server->waitForLine("Web: 2 tokens from " + tokenFile)) << server->console();
    ASSERT_EQ(call(web, "POST", "/api/presets", companion, R"({"name":"Cam 2","outputs":{"1":2}})").status, 201);
    EXPECT_EQ(call(web, "POST", "/api/presets/Cam%202/recall", companion).status, 200);

    // A view token reads, and may change nothing.
    EXPECT_EQ(call(web, "GET", "/api/state", panel).status, 200);
    EXPECT_EQ(call(web, "GET", "/api/presets", panel).status, 200);
    EXPECT_EQ(call(web, "POST", "/api/presets/Cam%202/recall", panel).status, 403);
    EXPECT_EQ(call(web, "DELETE", "/api/presets/Cam%202", panel).status, 403);

    // The file is read again on a hang-up, which no longer stops the server.
    const std::string fresh = "fresh-token-after-hangup-0123456789";
    writeTokens(tokenFile, "cron " + fresh + "\n");
    EXPECT_EQ(server->stop(SIGHUP, 500ms), -1) << server->console();
    ASSERT_TRUE(server->waitForLine("Web: 1 token from " + tokenFile)) << server->console();
    EXPECT_EQ(call(web, "GET", "/api/state", companion).status, 401);
    EXPECT_EQ(call(web, "POST", "/api/presets/cam%202/recall", fresh).status, 200);
    EXPECT_TRUE(server->waitForLine("Preset 'Cam 2' recalled (web token 'cron' 127.0.0.1)")) << server->console();

    const std::string console = server->console();
    for (const std::string& secret : {companion, panel, fresh})
        EXPECT_EQ(console.find(secret), std::string::npos) << secret << " in\n" << console;
}

}  // namespace
