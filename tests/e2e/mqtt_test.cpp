// The MQTT face end to end: the server program on a pseudo-terminal line and a real Mosquitto broker
// on loopback with a password file and an ACL, the test speaking to it with mosquitto_pub and
// mosquitto_sub. The Home Assistant discovery configs, commands to the line, the line protocol's
// selections in the retained state, the last will, a broker restart, two servers on one broker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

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
using Json = nlohmann::json;

const char* const kBroker = "/usr/sbin/mosquitto";
const std::string kServerPassword = "kivo-broker-secret-4711";
const std::string kPanelPassword = "ha-secret-0815";

// True when the file exists and this process may execute it; SetUp uses this to skip rather than
// fail on a machine without the broker tools.
bool installed(const char* program) { return ::access(program, X_OK) == 0; }

// Wraps text in single quotes for the shell, turning each embedded quote into '\'' (close, escaped
// quote, reopen), so the shell always passes the text as one word; for example it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What a shell command writes on standard output.
std::string output(const std::string& command) {
    // Only standard output is read; the text stays empty when popen fails, and pclose waits for
    // the command to end.
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
        ::pclose(pipe);
    }
    return text;
}

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads
// back; -1 when either call fails. The socket is closed again so the broker can bind the port
// itself.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// One TCP connect attempt to the loopback port; start() polls this to learn when the broker is
// listening.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A Mosquitto broker on 127.0.0.1, users "kivo" (the servers, their own topics and discovery only)
// and "ha" (everything), nothing for anyone else. No persistence: a restart forgets what was retained.
class Broker {
public:
    // tls: the listener speaks TLS only, with a server certificate for 127.0.0.1 from a CA of the
    // test's own (its certificate is caFile()).
    explicit Broker(const TempDir& dir, bool tls = false) : port_(freeLoopbackPort()), tls_(tls), dir_(dir.path()) {
        const std::string passwords = dir.path() + "/passwd";
        const std::string acl = dir.path() + "/acl";
        conf_ = dir.path() + "/mosquitto.conf";
        ::close(::open(passwords.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        for (const auto& [user, password] : {std::pair{"kivo", kServerPassword}, std::pair{"ha", kPanelPassword}})
            std::system(("mosquitto_passwd -b " + passwords + " " + user + " " + password + " >/dev/null 2>&1").c_str());
        // The ACL confines user kivo to kivonet/# and homeassistant/#, while ha may use every
        // topic; any user not listed gets nothing.
        std::ofstream(acl) << "user kivo\ntopic readwrite kivonet/#\ntopic readwrite homeassistant/#\n\n"
                              "user ha\ntopic readwrite #\n";
        // Anonymous clients are refused, and persistence false means a restarted broker has no
        // retained messages; the restart part of the first test relies on this.
        std::ofstream(conf_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous false\npassword_file "
                             << passwords << "\nacl_file " << acl << "\npersistence false\nlog_dest none\n"
                             // Started as root, it would read the files as the user "mosquitto".
                             << (::geteuid() == 0 ? "user root\n" : "");
        if (tls_) {
            const std::string d = dir_ + "/";
            std::system(("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2"
                         " -subj /CN=test-ca && openssl req -newkey rsa:2048 -nodes -keyout broker.key -out broker.csr"
                         " -subj /CN=localhost && echo subjectAltName=IP:127.0.0.1 > san && openssl x509 -req -in"
                         " broker.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out broker.crt -days 2 -extfile san"
                         " >/dev/null 2>&1")
                            .c_str());
            // Appended after the listener line, these make that listener speak TLS with the
            // generated broker certificate.
            std::ofstream(conf_, std::ios::app) << "cafile " << d << "ca.crt\ncertfile " << d << "broker.crt\nkeyfile "
                                                << d << "broker.key\n";
        }
    }
    std::string caFile() const { return dir_ + "/ca.crt"; }
    ~Broker() { stop(); }
    // Copying is deleted because each Broker owns one child process, and stop() kills and reaps it
    // by pid.
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Can be called again after stop(), as the broker-restart test does. Returns false if the
    // broker is not accepting within 5 s or if the child has already exited.
    bool start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execl(kBroker, kBroker, "-c", conf_.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails; exit status 127 then makes the waitpid check in the
            // parent end the wait early.
            std::_Exit(127);
        }
        const auto deadline = Clock::now() + 5s;
        while (!accepts(port_)) {
            if (Clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Resetting pid_ to -1 makes later calls, including the destructor's, do nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string url() const { return std::string(tls_ ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_); }

    // As Home Assistant or Node-RED would.
    void publish(const std::string& topic, const std::string& payload) const {
        // Publishes as user ha at QoS 1, so the broker acknowledges the message before
        // mosquitto_pub ends.
        std::system((client("mosquitto_pub") + " -q 1 -t " + quoted(topic) + " -m " + quoted(payload)).c_str());
    }
    // The retained payload of `topic`; nullopt when there is none.
    std::optional<std::string> retained(const std::string& topic) const {
        // -C 1 stops after one message and -W 1 gives up after one second. The format '[%p]'
        // brackets the payload, so an empty retained payload still differs from no output at all.
        const std::string text =
            output(client("mosquitto_sub") + " --retained-only -C 1 -W 1 -F '[%p]' -t " + quoted(topic) + " 2>/dev/null");
        if (text.size() < 2 || text.front() != '[') return std::nullopt;
        // Takes the text between the first and last bracket, which drops the trailing newline; for
        // example "[online]\n" gives "online".
        return text.substr(1, text.rfind(']') - 1);
    }
    bool waitRetained(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit = 5s) const {
        const auto deadline = Clock::now() + limit;
        // There is no sleep here because each retained() call that finds no message already waits
        // up to a second, so the whole wait may run past the limit by about that much.
        while (retained(topic) != payload)
            if (Clock::now() > deadline) return false;
        return true;
    }

private:
    // The test's own clients always log in as ha, and over TLS they verify the broker against its
    // CA.
    std::string client(const char* program) const {
        return std::string(program) + " -h 127.0.0.1 -p " + std::to_string(port_) + " -u ha -P " + kPanelPassword +
               (tls_ ? " --cafile " + caFile() : "");
    }
    int port_;
    bool tls_;
    std::string dir_;
    std::string conf_;
    // -1 while no broker process is running.
    pid_t pid_ = -1;
};

class MqttEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {kBroker, "/usr/bin/mosquitto_pub", "/usr/bin/mosquitto_sub", "/usr/bin/mosquitto_passwd"})
            if (!installed(program))
                GTEST_SKIP() << program << " is not installed (apt install mosquitto mosquitto-clients)";
        // The test is skipped when the help text contains this phrase, which it treats as the sign
        // of a build without the MQTT face.
        if (output(std::string(KIVONET_BIN) + " --help").find("--mqtt, the MQTT face") != std::string::npos)
            GTEST_SKIP() << "this build has no MQTT face (libmosquitto-dev missing when it was built)";
        std::ofstream(passwordFile) << kServerPassword << "\n";
        ::chmod(passwordFile.c_str(), 0600);
        ASSERT_TRUE(broker.start());
    }

    // A server on `line` with its own state file (the unique ID and a preset in it); `id` empty: the
    // default ID. Null when no line-protocol port could be had.
    std::unique_ptr<Server> serve(const Pty& line, const std::string& state, const std::string& id, int& port) {
        // Writes the state file before each start: a fixed ID when an MQTT ID is given, otherwise
        // the default one, plus a preset named Service. Its recall later puts 6 bytes, two frames,
        // on the line.
        std::ofstream(state) << "# kivonet state 1\nid=" << (id.empty() ? "0123456789AB" : "2DC6765837A0")
                             << "\npreset=5,7,Service\n";
        std::vector<std::string> more{"--no-announce", "--router-port", "0", "--state-file", state, "--mqtt", broker.url(),
                                      "--mqtt-user", "kivo", "--mqtt-password-file", passwordFile};
        // Without --mqtt-id, the topics use the default ID in lower case (kivonet/0123456789ab),
        // as the second test expects.
        if (!id.empty()) more.insert(more.end(), {"--mqtt-id", id});
        // Each ID gets its own configuration file name, so two servers sharing dir do not share
        // one file.
        auto server = badinput::serveOnFreePort(dir, line.path(), port, "cfg-" + (id.empty() ? "default" : id) + ".bin", more);
        if (server) {
            // Start-up sends 6 bytes, two 3-byte frames, before the server takes commands.
            EXPECT_EQ(line.waitBytes(6), frames(1)) << server->console();  // start-up
        }
        return server;
    }

    // Members are built in declaration order: passwordFile needs dir, and broker writes its files
    // into dir, so dir must come first.
    TempDir dir;
    const std::string passwordFile = dir.path() + "/mqtt-password";
    Broker broker{dir};
};

// One 3-byte frame on the line: the byte 0xFE, then the output number, then the input number.
std::vector<uint8_t> frame(int output, int input) {
    return {0xFE, static_cast<uint8_t>(output), static_cast<uint8_t>(input)};
}

TEST_F(MqttEndToEnd, DiscoveryCommandsStateWillAndABrokerRestart) {
    Pty line;
    int port = -1;
    auto server = serve(line, dir.path() + "/stage.state", "stage", port);
    ASSERT_TRUE(server);
    const std::string connected = "MQTT: connected to " + broker.url() + " as kivonet/stage";
    ASSERT_TRUE(server->waitForLine(connected)) << server->console();

    // Discovery: one device, a select per output with the labels as options, the line, the presets.
    const auto config = [&](const std::string& topic) {
        const auto text = broker.retained("homeassistant/" + topic + "/config");
        // Parsing without exceptions makes a missing or unparsable config a non-object, which the
        // is_object check below reports.
        return text ? Json::parse(*text, nullptr, false) : Json();
    };
    for (const std::string object : {"select/stage_output_1", "select/stage_output_2", "binary_sensor/stage_serial",
                                     "select/stage_preset"}) {
        const Json c = config(object);
        ASSERT_TRUE(c.is_object()) << object;
        for (const char* key : {"name", "unique_id", "availability_topic", "device"})
            EXPECT_TRUE(c.contains(key)) << object << ": " << key;
        EXPECT_EQ(c["availability_topic"], "kivonet/stage/availability");
        EXPECT_EQ(c["device"]["identifiers"][0], "2DC6765837A0");
        EXPECT_EQ(c["device"]["model"], "KIVO16");
    }
    const Json output1 = config("select/stage_output_1");
    EXPECT_EQ(output1["command_topic"], "kivonet/stage/output/1/input/set");
    EXPECT_EQ(output1["state_topic"], "kivonet/stage/output/1/input");
    ASSERT_EQ(output1["options"].size(), 16u);
    // Options are zero-based, so index 8 holds input 9's label.
    EXPECT_EQ(output1["options"][8], "Input 9");
    EXPECT_EQ(config("binary_sensor/stage_serial")["device_class"], "connectivity");
    EXPECT_EQ(config("select/stage_preset")["options"], Json::array({"Service"}));
    EXPECT_EQ(broker.retained("kivonet/stage/availability"), "online");
    EXPECT_EQ(broker.retained("kivonet/stage/serial"), "up");
    EXPECT_EQ(broker.retained("kivonet/stage/preset/list"), R"(["Service"])");

    // Commands: by number, by label, a preset by name; each its frames on the line.
    broker.publish("kivonet/stage/output/1/input/set", "5");
    // The expected byte counts grow from 9 to 12 to 18 because each call returns everything the
    // line has received since start-up.
    EXPECT_EQ(line.waitBytes(9), frames(1) + frame(1, 5)) << server->console();
    broker.publish("kivonet/stage/output/2/input/set", "Input 9");
    EXPECT_EQ(line.waitBytes(12), frames(1) + frame(1, 5) + frame(2, 9)) << server->console();
    EXPECT_TRUE(broker.waitRetained("kivonet/stage/output/2/input", "9"));
    broker.publish("kivonet/stage/preset/recall", "service");
    EXPECT_EQ(line.waitBytes(18).size(), 18u) << server->console();
    EXPECT_TRUE(server->waitForLine("Preset 'Service' recalled (mqtt " + broker.url().substr(7) + ")"))
        << server->console();

    // A bad payload: one console line, nothing on the line.
    broker.publish("kivonet/stage/output/1/input/set", "Nobody");
    EXPECT_TRUE(server->waitForLine("MQTT: bad payload on kivonet/stage/output/1/input/set: \"Nobody\" names no input "
                                    "(a number 1 to 16 or an input's label); nothing sent"))
        << server->console();
    // Asking for 19 bytes and still getting 18 after 300 ms shows that the bad payload sent
    // nothing to the line.
    EXPECT_EQ(line.waitBytes(19, 300ms).size(), 18u);

    // An output a router client has locked: refused with a console line, nothing on the line.
    TestClient panel(server->portNamed("Router protocol"));
    // Reads the router face's greeting before sending anything.
    ASSERT_TRUE(panel.readLine(5000)) << server->console();
    // The router protocol numbers outputs from 0, so this lock is on MQTT's output 1. The loop
    // below reads replies until the ACK arrives.
    panel.sendRaw("VIDEO OUTPUT LOCKS:\n0 O\n\n");
    for (auto said = panel.readLine(5000); said && *said != "ACK"; said = panel.readLine(5000)) {
    }
    broker.publish("kivonet/stage/output/1/input/set", "6");
    EXPECT_TRUE(server->waitForLine("MQTT: output 1 <- input 6 refused: the output is locked by a router client"))
        << server->console();
    EXPECT_EQ(line.waitBytes(19, 300ms).size(), 18u);

    // The line protocol's selection is in the retained state.
    TestClient client(port);
    ASSERT_EQ(client.readLine(), "OK");
    client.send("Set3");
    // Set3 from the line protocol adds two frames, one per output, taking the count from 18 to 24.
    EXPECT_EQ(line.waitBytes(24).size(), 24u);
    EXPECT_TRUE(broker.waitRetained("kivonet/stage/output/1/input", "3")) << server->console();
    EXPECT_TRUE(broker.waitRetained("kivonet/stage/output/2/input", "3")) << server->console();

    // The broker goes and comes back (without what it retained): a selection made meanwhile is in the
    // state published again within 5 s.
    broker.stop();
    ASSERT_TRUE(server->waitUntil([&] { return server->count("MQTT: connection to " + broker.url(), false) == 1; }))
        << server->console();
    client.send("Set4");
    EXPECT_EQ(line.waitBytes(30).size(), 30u);
    ASSERT_TRUE(broker.start());
    const auto back = Clock::now();
    // The second "connected" line means the server has reconnected within 5 s of the broker coming
    // back.
    EXPECT_TRUE(server->waitForLine(connected, 2, 5s)) << server->console();
    // Gives the retained-state check only what remains of the same 5 s budget, measured from the
    // broker's restart.
    EXPECT_TRUE(broker.waitRetained("kivonet/stage/output/1/input", "4", std::chrono::duration_cast<std::chrono::milliseconds>(5s - (Clock::now() - back))))
        << server->console();
    // The broker kept nothing retained, so this discovery config exists only because the server
    // published it again after reconnecting.
    EXPECT_TRUE(broker.retained("homeassistant/select/stage_output_1/config"));
    EXPECT_EQ(server->count("MQTT: connection to " + broker.url(), false), 1) << server->console();

    // Killed: the broker's last will says it is offline.
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(broker.waitRetained("kivonet/stage/availability", "offline"));
    EXPECT_EQ(server->console().find(kServerPassword), std::string::npos);
}

TEST_F(MqttEndToEnd, TwoServersOnOneBrokerEachDriveTheirOwnLine) {
    Pty stageLine, studioLine;
    int stagePort = -1, studioPort = -1;
    auto stage = serve(stageLine, dir.path() + "/stage.state", "stage", stagePort);
    auto other = serve(studioLine, dir.path() + "/other.state", "", studioPort);  // the default ID
    ASSERT_TRUE(stage && other);
    ASSERT_TRUE(stage->waitForLine("MQTT: connected to " + broker.url() + " as kivonet/stage")) << stage->console();
    // The default ID appears in lower case in the topic, unlike in the state file.
    ASSERT_TRUE(other->waitForLine("MQTT: connected to " + broker.url() + " as kivonet/0123456789ab")) << other->console();

    broker.publish("kivonet/0123456789ab/output/1/input/set", "12");
    EXPECT_EQ(studioLine.waitBytes(9), frames(1) + frame(1, 12)) << other->console();
    broker.publish("kivonet/stage/output/2/input/set", "2");
    EXPECT_EQ(stageLine.waitBytes(9), frames(1) + frame(2, 2)) << stage->console();
    // Still 9 bytes after 300 ms: the command addressed to stage sent nothing on the other
    // server's line.
    EXPECT_EQ(studioLine.waitBytes(10, 300ms).size(), 9u);
    EXPECT_TRUE(broker.waitRetained("kivonet/0123456789ab/output/1/input", "12"));
    // Stage's output 1 was never commanded, so its retained state is still 1, the input selected
    // at start-up.
    EXPECT_TRUE(broker.waitRetained("kivonet/stage/output/1/input", "1"));
    EXPECT_TRUE(broker.retained("homeassistant/select/0123456789ab_output_1/config"));
}

// mqtts://: the broker's certificate is checked against --mqtt-ca; one from another CA is refused.
TEST_F(MqttEndToEnd, TlsBrokerCheckedAgainstTheGivenCa) {
    if (!installed("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
    TempDir tlsDir;
    Broker secure(tlsDir, true);
    ASSERT_TRUE(secure.start());
    Pty line;
    int port = -1;
    const std::string state = dir.path() + "/tls.state";
    std::ofstream(state) << "# kivonet state 1\nid=0123456789AB\n";
    auto server = badinput::serveOnFreePort(dir, line.path(), port, "cfg-tls.bin",
                                            {"--no-announce", "--state-file", state, "--mqtt", secure.url(), "--mqtt-ca",
                                             secure.caFile(), "--mqtt-user", "kivo", "--mqtt-password-file",
                                             passwordFile, "--mqtt-id", "tls"});
    ASSERT_TRUE(server);
    EXPECT_EQ(line.waitBytes(6), frames(1)) << server->console();
    ASSERT_TRUE(server->waitForLine("MQTT: connected to " + secure.url() + " as kivonet/tls")) << server->console();
    secure.publish("kivonet/tls/output/1/input/set", "4");
    EXPECT_EQ(line.waitBytes(9), frames(1) + frame(1, 4)) << server->console();
    server.reset();

    TempDir otherDir;
    Broker other(otherDir, true);  // its CA is not the one the server is given
    ASSERT_TRUE(other.start());
    Pty otherLine;
    // The server is given the first broker's CA, which did not sign this broker's certificate, so
    // the TLS handshake fails.
    auto refused = badinput::serveOnFreePort(dir, otherLine.path(), port, "cfg-tls2.bin",
                                             {"--no-announce", "--state-file", dir.path() + "/tls2.state", "--mqtt",
                                              other.url(), "--mqtt-ca", secure.caFile(), "--mqtt-user", "kivo",
                                              "--mqtt-password-file", passwordFile});
    ASSERT_TRUE(refused);
    // The refusal is reported as unreachable and retried, starting at 1 s and doubling up to 30 s.
    EXPECT_TRUE(refused->waitForLine("MQTT: broker " + other.url() + " not reachable (A TLS error occurred); trying again, 1 s doubling to 30 s"))
        << refused->console();
}

}  // namespace
