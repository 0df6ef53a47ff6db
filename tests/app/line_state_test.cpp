// The serial line's three states: a write that waits out its time-out makes an open line stuck,
// the next write that goes through ends that; a loss makes it down, and only an open brings a down
// line up. Each change into or out of stuck is one console line; the stream hears every change once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/Events.h"
#include "app/HealthCheck.h"
#include "app/LineState.h"

namespace {

using State = LineState::State;

TEST(LineState, StuckComesWithAFailedWriteAndGoesWithTheNextOneThrough) {
    std::vector<std::string> console;
    std::vector<State> heard;  // only on the stream's thread until the flush
    events::Stream stream;
    auto subscription = stream.subscribe([&](const events::Event& e) {
        if (const auto* changed = std::get_if<events::LineChanged>(&e)) heard.push_back(changed->state);
    });
    LineState line(State::Up, "/dev/ttyUSB0", [&](const std::string& text) { console.push_back(text); }, &stream);

    line.writeEnded(true);  // nothing changes on a line that is up
    line.writeEnded(false);
    line.writeEnded(false);  // still stuck: said once
    EXPECT_EQ(line.state(), State::Stuck);
    line.writeEnded(true);
    EXPECT_EQ(line.state(), State::Up);
    EXPECT_EQ(console, (std::vector<std::string>{
                           "Serial device /dev/ttyUSB0 stuck: open, but it takes no bytes (each write waits out "
                           "its time-out)",
                           "Serial device /dev/ttyUSB0 takes bytes again"}));

    // Down: a write that goes through (a restore's) does not bring it up, an open does; a restore
    // that fails on a device that opens makes it stuck.
    line.lost();
    line.writeEnded(true);
    EXPECT_EQ(line.state(), State::Down);
    line.writeEnded(false);
    EXPECT_EQ(line.state(), State::Stuck);
    line.opened();
    EXPECT_EQ(line.state(), State::Up);
    // A stuck device that no longer opens is down, said here since no one else has.
    line.writeEnded(false);
    console.clear();
    line.lost(false);
    line.lost(false);
    EXPECT_EQ(console, std::vector<std::string>{"Serial device /dev/ttyUSB0 lost: it no longer opens"});
    ASSERT_TRUE(stream.flush(std::chrono::seconds(5)));
    EXPECT_EQ(heard, (std::vector<State>{State::Stuck, State::Up, State::Down, State::Stuck, State::Up,
                                         State::Stuck, State::Down}));
}

TEST(HealthCheck, UrlOfTheWebPage) {
    std::string error;
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
    };
    for (const Case& c : {Case{"http://127.0.0.1:8080/", "127.0.0.1", 8080, "/healthz"},
                          Case{"http://kivo.local", "kivo.local", 80, "/healthz"},
                          Case{"http://[::1]:9/kivo/?x=1", "::1", 9, "/kivo/healthz"},
                          Case{"http://h:1/page#top", "h", 1, "/page/healthz"}}) {
        const auto target = healthcheck::parseUrl(c.url, error);
        ASSERT_TRUE(target) << c.url << ": " << error;
        EXPECT_EQ(target->host, c.host) << c.url;
        EXPECT_EQ(target->port, c.port) << c.url;
        EXPECT_EQ(target->path, c.path) << c.url;
    }
    for (const char* bad : {"https://h/", "h:80", "http://", "http://:80/", "http://h:0/", "http://h:65536/",
                            "http://h:8x/", "http://[::1/", "http://[::1]x/", "http://u@h/", "http://h/a b/"})
        EXPECT_FALSE(healthcheck::parseUrl(bad, error)) << bad;
}

TEST(HealthCheck, VerdictsAsMonitoringPluginsGiveThem) {
    EXPECT_EQ(healthcheck::judge(200, R"({"status":"ok","serial":"up","faces":{}})").exitStatus, 0);
    const auto stuck = healthcheck::judge(
        503, R"({"status":"warning","serial":"stuck","problems":["serial line stuck: open, but it takes no bytes"]})");
    EXPECT_EQ(stuck.exitStatus, 1);
    EXPECT_EQ(stuck.line, "KIVONET WARNING - serial line stuck: open, but it takes no bytes");
    const auto down = healthcheck::judge(
        503, R"({"status":"critical","serial":"down","problems":["serial line down","router face not serving"]})");
    EXPECT_EQ(down.exitStatus, 2);
    EXPECT_EQ(down.line, "KIVONET CRITICAL - serial line down; router face not serving");
    // Something that is not the health check (a login page, another server) is no answer.
    EXPECT_EQ(healthcheck::judge(404, "<html>").exitStatus, 2);
    EXPECT_EQ(healthcheck::judge(200, R"({"status":"fine"})").exitStatus, 2);
}

}  // namespace
