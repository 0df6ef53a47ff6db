// The server's threads as an operator sees them (`ps -L`, /proc/PID/task): few, and each named
// after its role.
#include <dirent.h>

#include <fstream>
#include <set>

#include "tests/e2e/badinput_support.h"

namespace {

using badinput::Pty;
using badinput::Server;
using badinput::TempDir;

std::vector<std::string> threadNames(int pid) {
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        // Skips the . and .. entries of the directory.
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string name;
        // comm holds the name on one line, which Linux cuts to 15 characters; every role name
        // below fits.
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// With the router face and the web page on and no client at all.
TEST(Threads, AnIdleServerWithEveryFaceHasFewThreadsEachNamedForItsRole) {
    TempDir dir;
    Pty line;
    const int port = badinput::freeConfigurablePort();
    ASSERT_GT(port, 0);
    Server server({"--headless", "--config", dir.config(port), "--device", line.path(), "--router-port", "0",
                   "--http-port", "0"});
    // The ready line marks the point where start-up has created its threads.
    ASSERT_TRUE(server.waitUntil([&] { return server.count("  Ready", false) >= 1; }, std::chrono::seconds(10)))
        << server.console();
    ASSERT_GT(server.portNamed("Web page"), 0) << server.console();
    ASSERT_GT(server.portNamed("Router protocol"), 0) << server.console();

    // These are the names a thread may have, not a list of threads that must exist. An idle server
    // runs only some of them.
    const std::set<std::string> roles = {"main",         "console",      "session",      "session-timer",
                                         "events",       "state-saver",  "serial-watch", "router",
                                         "web-listen",   "web-refresh",  "web-worker",   "service-status",
                                         "watchdog-check", "watchdog-ping", "flow-control", "line",
                                         "announce"};
    const std::vector<std::string> names = threadNames(server.pid());
    std::string all;
    for (const auto& n : names) all += n + " ";
    // At most twelve threads, and any name outside the roles fails, with the full list in the
    // message.
    EXPECT_LE(names.size(), 12u) << all;
    for (const auto& n : names) EXPECT_TRUE(roles.count(n)) << "thread without a role name: " << n << " in " << all;
}

}  // namespace
