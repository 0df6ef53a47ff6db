// The server's announcements on the local network, found as a panel finds them. Everything runs in a
// network of the test's own that nothing leaves: a child process in new network and mount namespaces
// (loopback only, multicast on) with a D-Bus system bus and an Avahi daemon of its own over /run,
// the daemon told to use loopback alone and to publish nothing but the host's address there.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <map>

#include "tests/app/support/TestClient.h"
#include "tests/e2e/badinput_support.h"

namespace {

using badinput::Clock;
using badinput::Server;
using badinput::TempDir;
using namespace std::chrono_literals;

constexpr int kSkipped = 77;  // the child's exit status when it cannot have namespaces of its own

// A daemon of the private network, its output in `log`; killed at the end.
class Daemon {
public:
    Daemon(std::vector<std::string> args, const std::string& log) : log_(log) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            std::_Exit(127);
        }
    }
    ~Daemon() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string log() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool waitForLog(const std::string& part, std::chrono::milliseconds limit = 10s) const {
        for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
            if (log().find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// avahi-browse's escapes undone: "\032" is a space, "\." a dot.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Found {
    int port = -1;
    std::string txt;  // as avahi-browse shows it: "key=value" "key=value"
};

// The services of `type` the daemon knows, resolved, by instance name.
std::map<std::string, Found> browse(const std::string& type) {
    std::map<std::string, Found> found;
    FILE* pipe = ::popen(("timeout 10 avahi-browse -rpt " + type + " 2>/dev/null").c_str(), "r");
    if (!pipe) return found;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::vector<std::string> fields;
        std::string field;
        for (const char* c = line; *c && *c != '\n'; ++c) {
            if (*c == ';' && fields.size() < 9) {
                fields.push_back(field);
                field.clear();
            } else {
                field += *c;
            }
        }
        fields.push_back(field);
        if (fields.size() == 10 && fields[0] == "=") found[unescape(fields[3])] = {std::atoi(fields[8].c_str()), fields[9]};
    }
    ::pclose(pipe);
    return found;
}

// Browses until `done` holds for what is found (the daemon takes a moment to settle).
template <typename Done>
bool browseUntil(const std::string& type, Done done, std::map<std::string, Found>& found,
                 std::chrono::milliseconds limit = 10s) {
    for (const auto end = Clock::now() + limit;;) {
        found = browse(type);
        if (done(found)) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(200ms);
    }
}

std::string listed(const std::map<std::string, Found>& found) {
    std::string out;
    for (const auto& [name, service] : found) out += "[" + name + "] " + std::to_string(service.port) + " " + service.txt + "\n";
    return out;
}

// The private network: false when this process may not have one.
bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    // Mounts made here stay here; the daemons' folders under /run are this network's own.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const char* folder : {"/run/dbus", "/run/avahi-daemon"}) {
        ::mkdir(folder, 0755);
        if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0) return false;
    }
    return std::system("ip link set lo up multicast on") == 0;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

const char* kAvahiConfig = R"([server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
)";

// Everything the test checks, in the child inside the private network.
void announcementsInPrivateNetwork() {
    TempDir dir;
    writeFile(dir.path() + "/bus.conf", kBusConfig);
    writeFile(dir.path() + "/avahi.conf", kAvahiConfig);
    Daemon bus({"dbus-daemon", "--config-file=" + dir.path() + "/bus.conf", "--nofork", "--nopidfile"},
               dir.path() + "/bus.log");
    for (const auto end = Clock::now() + 5s; ::access("/run/dbus/system_bus_socket", F_OK) != 0 && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    const std::vector<std::string> avahiArgs{"avahi-daemon", "-f", dir.path() + "/avahi.conf", "--no-drop-root",
                                             "--no-chroot", "--no-rlimits"};

    // No daemon yet: one console line, and the server serves; the daemon once there announces it.
    Server early({"--headless", "--config", dir.config(3101, "early.bin"), "--simulate", "--router-port", "0",
                  "--name", "Early rack"});
    const int earlyPort = early.portNamed("Router protocol");
    ASSERT_GT(earlyPort, 0) << early.console();
    EXPECT_TRUE(early.waitForLine("Announcements off: no Avahi daemon (install avahi-daemon)")) << early.console();
    {
        TestClient panel(earlyPort);
        EXPECT_EQ(panel.readLine(), "PROTOCOL PREAMBLE:");
    }
    auto avahi = std::make_unique<Daemon>(avahiArgs, dir.path() + "/avahi.log");
    ASSERT_TRUE(avahi->waitForLog("Server startup complete")) << avahi->log();
    EXPECT_TRUE(early.waitForLine("Announced as \"Early rack\" on the local network: router protocol on port " +
                                  std::to_string(earlyPort), 1, 10s)) << early.console();

    // Both faces, found with their ports and what panels read.
    Server a({"--headless", "--config", dir.config(3102, "a.bin"), "--simulate", "--router-port", "0", "--http-port",
              "0", "--name", "Stage Left"});
    const int routerPort = a.portNamed("Router protocol");
    const int webPort = a.portNamed("Web page");
    ASSERT_GT(routerPort, 0) << a.console();
    ASSERT_GT(webPort, 0) << a.console();
    Server quiet({"--headless", "--config", dir.config(3103, "quiet.bin"), "--simulate", "--router-port", "0", "--name",
                  "Quiet", "--no-announce"});
    ASSERT_GT(quiet.portNamed("Router protocol"), 0) << quiet.console();
    EXPECT_EQ(quiet.maps().find("libavahi"), std::string::npos) << "--no-announce loads no Avahi library";
    // Faces no one else on the network can reach are not announced.
    Server local({"--headless", "--config", dir.config(3105, "local.bin"), "--simulate", "--router-port", "0", "--name",
                  "Local only", "--listen", "127.0.0.1"});
    EXPECT_TRUE(local.waitForLine("Announcements off: the faces listen on 127.0.0.1 only")) << local.console();
    std::map<std::string, Found> routers, pages;
    EXPECT_TRUE(browseUntil("_blackmagic._tcp", [](const auto& f) { return f.count("Stage Left") == 1; }, routers))
        << listed(routers) << a.console();
    EXPECT_EQ(routers["Stage Left"].port, routerPort);
    for (const char* entry : {"\"class=Videohub\"", "\"name=Stage Left\"", "\"protocol version=2.8\"", "\"unique id="})
        EXPECT_NE(routers["Stage Left"].txt.find(entry), std::string::npos) << entry << ": " << listed(routers);
    EXPECT_EQ(routers.count("Early rack"), 1u) << listed(routers);
    EXPECT_EQ(routers.count("Quiet"), 0u) << listed(routers);
    EXPECT_EQ(routers.count("Local only"), 0u) << listed(routers);
    EXPECT_TRUE(browseUntil("_http._tcp", [](const auto& f) { return f.count("Stage Left") == 1; }, pages))
        << listed(pages);
    EXPECT_EQ(pages["Stage Left"].port, webPort);
    EXPECT_EQ(pages["Stage Left"].txt, "\"path=/\"");

    // The same name again: Avahi's next one, said on the console.
    Server b({"--headless", "--config", dir.config(3104, "b.bin"), "--simulate", "--router-port", "0", "--name",
              "Stage Left"});
    const int otherPort = b.portNamed("Router protocol");
    EXPECT_TRUE(b.waitForLine("Announced as \"Stage Left #2\" on the local network, since \"Stage Left\" is taken "
                              "there: router protocol on port " + std::to_string(otherPort), 1, 10s))
        << b.console();
    EXPECT_TRUE(browseUntil("_blackmagic._tcp", [](const auto& f) { return f.count("Stage Left #2") == 1; }, routers))
        << listed(routers);
    EXPECT_EQ(routers["Stage Left #2"].port, otherPort);

    // Stopped: withdrawn.
    EXPECT_EQ(a.stop(SIGTERM), 0) << a.console();
    EXPECT_TRUE(browseUntil("_blackmagic._tcp", [](const auto& f) { return f.count("Stage Left") == 0; }, routers))
        << listed(routers);
    EXPECT_TRUE(browseUntil("_http._tcp", [](const auto& f) { return f.count("Stage Left") == 0; }, pages))
        << listed(pages);
    EXPECT_EQ(routers.count("Stage Left #2"), 1u) << listed(routers);

    // The daemon restarting: announced again.
    avahi->stop();
    EXPECT_TRUE(b.waitForLine("Announcements: the Avahi daemon has gone; announced again once it is back"))
        << b.console();
    avahi = std::make_unique<Daemon>(avahiArgs, dir.path() + "/avahi.log");
    EXPECT_TRUE(b.waitUntil([&] { return b.count("Announced as \"Stage Left #2\"", false) == 2; }, 15s)) << b.console();
    EXPECT_TRUE(browseUntil("_blackmagic._tcp", [](const auto& f) { return f.count("Stage Left #2") == 1; }, routers))
        << listed(routers);
    EXPECT_EQ(b.count("Announcements off", false), 0) << b.console();
    EXPECT_TRUE(b.alive() && early.alive() && quiet.alive());
}

TEST(Announce, FacesAreFoundWithdrawnAndAnnouncedAgainInAPrivateNetwork) {
    for (const char* tool : {"dbus-daemon", "avahi-daemon", "avahi-browse", "ip"})
        ASSERT_EQ(std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()), 0)
            << tool << " is missing: run scripts/install-deps";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!enterPrivateNetwork()) std::_Exit(kSkipped);
        announcementsInPrivateNetwork();
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    const auto end = Clock::now() + 180s;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the test in the private network did not end within 3 minutes";
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the test in the private network was killed by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kSkipped)
        GTEST_SKIP() << "this process may not make network and mount namespaces (unshare -n -m needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures above, from inside the private network";
}

}  // namespace
