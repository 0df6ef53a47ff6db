// The first minutes of a server: faces that cannot start end it before the selector hears a frame,
// settings on the command line override the record for one run, and a server with no face on says how
// to turn them on.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "net/Net.h"
#include "tests/e2e/badinput_support.h"

namespace {

using namespace badinput;

TEST(Start, AFaceWhosePortIsTakenEndsTheServerBeforeTheFirstFrame) {
    for (const auto& [option, face] : std::vector<std::pair<std::string, std::string>>{
             {"--router-port", "Router protocol"}, {"--http-port", "Web page"}}) {
        SCOPED_TRACE(face);
        TempDir dir;
        Pty pty;
        // Another program holds the face's port.
        const auto holder = net::Listener::open(0);
        const std::string port = std::to_string(holder->port());
        Server server(
            {"--headless", "--config", dir.config(freeConfigurablePort()), "--device", pty.path(), option, port});
        EXPECT_EQ(server.stop(0), 1) << server.console();
        EXPECT_EQ(server.count("kivonet: " + face + " not started: port " + port + ": bind: Address already in use"),
                  1)
            << server.console();
        EXPECT_EQ(server.count("Ready", false), 0) << server.console();
        std::this_thread::sleep_for(100ms);  // anything written has reached the test's end of the line
        EXPECT_TRUE(pty.bytes().empty());
    }
}

TEST(Start, SettingsOnTheCommandLineOverrideTheRecordForThisRun) {
    TempDir dir;
    Pty pty;
    const std::string config = dir.config(freeConfigurablePort());
    std::ifstream in(config, std::ios::binary);
    const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // A value the record cannot hold: status 2, kivonet-config's words, nothing on the line.
    {
        Server refused({"--headless", "--config", config, "--device", pty.path(), "--tcp-port", "3129"});
        EXPECT_EQ(refused.stop(0), 2) << refused.console();
        EXPECT_EQ(refused.count("kivonet: TCP port 3129 cannot be stored: use 2873 to 3128"), 1) << refused.console();
    }

    const int port = freeConfigurablePort();
    Server server({"--headless", "--config", config, "--device", pty.path(), "--tcp-port", std::to_string(port),
                   "--minutes", "5"});
    EXPECT_TRUE(server.waitForLine("Server Socket Opened OK at Port " + std::to_string(port))) << server.console();
    EXPECT_NE(net::Connection::connect("127.0.0.1", port), nullptr);
    EXPECT_TRUE(server.waitForLine("COM1  KIVO16  5 minutes  Ready")) << server.console();
    // No face beyond the line protocol: how to turn each on, once.
    EXPECT_TRUE(server.waitForLine("Router protocol off: --router-port 9990 lets Companion and panels in"))
        << server.console();
    EXPECT_EQ(server.count("Web page off: --http-port 8080 lets browsers and phones in"), 1) << server.console();
    EXPECT_EQ(pty.waitBytes(6), frames(1));
    std::ifstream after(config, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), record);
}

}  // namespace
