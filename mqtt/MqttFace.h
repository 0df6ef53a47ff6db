#pragma once
// The MQTT face: the server as a client of a broker. One thread ("mqtt") keeps the connection: it
// connects, reconnects with a back-off (1 s doubling to 30 s, one console line per loss and per
// return), publishes the whole state on each connect and when Home Assistant comes online, and
// carries the commands it receives to the hub. The hub's changes are published as they come, from
// the threads that report them. libmosquitto is loaded at run time (MqttLibrary).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt/MqttHub.h"
#include "mqtt/MqttPayload.h"

class LocalCAM;
struct mosquitto;
struct mosquitto_message;

namespace mqtt {

struct Library;
// Loads libmosquitto once (never unloaded); null, with the loader's reason in `why`, when it cannot.
const Library* loadLibrary(std::string& why);

class MqttFace {
public:
    using Console = std::function<void(const std::string&)>;
    struct Settings {
        Url url;
        std::string caFile;
        std::string user;
        std::string password;
        std::string prefix = "kivonet";
        std::string id;  // empty: the server's unique ID, lower case
        std::string discoveryPrefix = "homeassistant";
        std::string name;     // the device's name in Home Assistant
        std::string version;  // the server's
    };
    // A command older than this when its turn on the line comes is dropped.
    static constexpr std::chrono::seconds commandDeadline{10};
    static constexpr std::chrono::seconds firstRetry{1};
    static constexpr std::chrono::seconds longestRetry{30};

    MqttFace(const Library& library, LocalCAM& hub, Settings settings, Console console);
    // Stops the thread and leaves the broker (tests, the bench; the program never does).
    ~MqttFace();
    MqttFace(const MqttFace&) = delete;
    MqttFace& operator=(const MqttFace&) = delete;

    // Makes the client and starts the thread; false, with the reason, when the library refuses.
    bool start(std::string& why);
    const Topics& topics() const { return topics_; }
    // "mqtt://HOST:PORT as PREFIX/ID", for the console.
    std::string where() const;

private:
    struct Received {
        std::string topic;
        std::string payload;
        bool retained;
    };
    void run();
    // One connection, from its TCP connect to its loss; false when it never got through.
    bool serveConnection();
    void waitBeforeRetry(std::chrono::seconds wait);
    void handle(const Received& message);
    void select(int output, const std::string& payload, const std::string& topic);
    void recall(const std::string& name);
    void say(const std::string& line) const { console_("MQTT: " + line); }

    // Under publishMutex_, connected only.
    void publish(const std::string& topic, const std::string& payload, bool retain = true);
    void publishAll();
    void onRouting(const std::vector<Routing::Change>& changes, const Routing::State& state, const std::string& who);
    void onSerial(LineState::State state);

    static void onConnect(mosquitto*, void* self, int result);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);

    const Library& lib_;
    LocalCAM& hub_;
    const Settings settings_;
    const Topics topics_;
    const Device device_;
    const std::string who_;  // "mqtt HOST:PORT", as console lines name who asked
    const Console console_;
    mosquitto* client_ = nullptr;

    // The connection as the publishers see it; publishing and republishing take turns.
    std::mutex publishMutex_;
    bool connected_ = false;

    // The thread's own, set by the callbacks it runs.
    int connack_ = -1;  // -1: no answer yet
    bool republish_ = false;
    // Said once for a broker that is away, however often it is tried; once for each return and loss.
    bool saidAway_ = false;
    std::vector<Received> inbox_;
    std::vector<std::pair<int, std::string>> subscriptions_;  // message ID, filter

    std::mutex stopMutex_;
    std::condition_variable stopWake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::unique_ptr<HubFollower> follower_;
};

}  // namespace mqtt
