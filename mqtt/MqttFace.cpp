/*
 * Connects the hub to an MQTT broker through libmosquitto, whose calls are looked up at run time
 * rather than linked. start makes and configures the client, begins following the hub's changes
 * and starts a thread. That thread connects, runs the library's loop and retries with a doubling
 * wait until the destructor sets stopping_. Messages from the library's callbacks are queued in
 * inbox_ and handled on that same thread after each loop turn, as selections, label changes,
 * preset recalls or status reports. Whole-state and per-change publishing both run under
 * publishMutex_ and only while connected_ is set.
 */
#include "mqtt/MqttFace.h"

#include <dlfcn.h>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "app/LocalCAM.h"
#include "platform/ThreadName.h"

namespace mqtt {

// The calls of libmosquitto in use, as its header declares them.
struct Library {
    // Each pointer has the exact type of the library function it stands for, so every call made
    // through it is checked against the header's declaration.
    decltype(&mosquitto_lib_init) libInit = nullptr;
    decltype(&mosquitto_new) create = nullptr;
    decltype(&mosquitto_destroy) destroy = nullptr;
    decltype(&mosquitto_threaded_set) threadedSet = nullptr;
    decltype(&mosquitto_username_pw_set) userSet = nullptr;
    decltype(&mosquitto_will_set) willSet = nullptr;
    decltype(&mosquitto_tls_set) tlsSet = nullptr;
    decltype(&mosquitto_connect) connect = nullptr;
    decltype(&mosquitto_disconnect) disconnect = nullptr;
    decltype(&mosquitto_loop) loop = nullptr;
    decltype(&mosquitto_publish) publish = nullptr;
    decltype(&mosquitto_subscribe) subscribe = nullptr;
    decltype(&mosquitto_connect_callback_set) onConnect = nullptr;
    decltype(&mosquitto_message_callback_set) onMessage = nullptr;
    decltype(&mosquitto_subscribe_callback_set) onSubscribe = nullptr;
    decltype(&mosquitto_strerror) strerror = nullptr;
    decltype(&mosquitto_connack_string) connackString = nullptr;
};

namespace {

// Only this one file name is tried, the library's major version 1.
constexpr const char* kLibrary = "libmosquitto.so.1";
// The largest command taken; anything longer is no label, name or number.
constexpr std::size_t kLongestCommand = 1024;

// Opens the library with every symbol resolved at once, so a missing dependency fails here and not
// at a later call, and keeps its symbols out of the global namespace. Each call is looked up even
// after one is missing, and why then names the last missing one. The library's own initialisation
// runs only when all of them were found.
bool load(Library& lib, std::string& why) {
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        why = std::string("cannot load ") + kLibrary + ": " + (error ? error : "not found") + " (install libmosquitto1)";
        return false;
    }
    bool all = true;
    const auto find = [&](auto& call, const char* name) {
        call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(::dlsym(handle, name));
        if (!call) {
            all = false;
            why = std::string(kLibrary) + ": " + name + " missing";
        }
    };
    find(lib.libInit, "mosquitto_lib_init");
    find(lib.create, "mosquitto_new");
    find(lib.destroy, "mosquitto_destroy");
    find(lib.threadedSet, "mosquitto_threaded_set");
    find(lib.userSet, "mosquitto_username_pw_set");
    find(lib.willSet, "mosquitto_will_set");
    find(lib.tlsSet, "mosquitto_tls_set");
    find(lib.connect, "mosquitto_connect");
    find(lib.disconnect, "mosquitto_disconnect");
    find(lib.loop, "mosquitto_loop");
    find(lib.publish, "mosquitto_publish");
    find(lib.subscribe, "mosquitto_subscribe");
    find(lib.onConnect, "mosquitto_connect_callback_set");
    find(lib.onMessage, "mosquitto_message_callback_set");
    find(lib.onSubscribe, "mosquitto_subscribe_callback_set");
    find(lib.strerror, "mosquitto_strerror");
    find(lib.connackString, "mosquitto_connack_string");
    if (all) lib.libInit();
    return all;
}

// A payload quoted for a console line: at most 40 bytes, control characters shown as '?'.
std::string shown(const std::string& payload) {
    // A 50-byte payload shows as its first 40 bytes with "..." before the closing quote; a payload
    // of 40 bytes or fewer shows whole.
    std::string text = payload.substr(0, 40);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return "\"" + text + (payload.size() > 40 ? "...\"" : "\"");
}

// The library's reason for `rc`, as a console line's clause: no full stop.
std::string reason(const Library& lib, int rc) {
    // MOSQ_ERR_ERRNO means the cause lies in errno, so the system's text is used instead of the
    // library's.
    std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : lib.strerror(rc);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string hostPort(const Url& url) {
    // A host holding a ':' is taken as IPv6 and bracketed: host ::1 on port 1883 gives
    // "[::1]:1883".
    const bool v6 = url.host.find(':') != std::string::npos;
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

}  // namespace

// The library is loaded on the first call only; later calls return the same table or null and copy
// the first attempt's failure text into why.
const Library* loadLibrary(std::string& why) {
    static Library lib;
    static std::string failure;
    static const bool loaded = load(lib, failure);
    why = failure;
    return loaded ? &lib : nullptr;
}

// topics_ is built from settings_ because settings has already been moved from; with no id
// configured, one is derived from the hub's unique id.
MqttFace::MqttFace(const Library& library, LocalCAM& hub, Settings settings, Console console)
    : lib_(library),
      hub_(hub),
      settings_(std::move(settings)),
      topics_(settings_.prefix, settings_.id.empty() ? defaultId(hub.routing().state().uniqueId) : settings_.id,
              settings_.discoveryPrefix),
      device_{hub.routing().state().uniqueId, settings_.name, settings_.version},
      who_("mqtt " + hostPort(settings_.url)),
      console_(std::move(console)) {}

// The follower goes first so that no hub change publishes during shutdown. stopping_ is set under
// stopMutex_ so a waiting retry wakes at once, and the client is destroyed only after the thread
// that uses it has ended.
MqttFace::~MqttFace() {
    follower_.reset();
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopWake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (client_) lib_.destroy(client_);
}

std::string MqttFace::where() const {
    // The base topic is shown without its last character.
    return formatUrl(settings_.url) + " as " + topics_.base().substr(0, topics_.base().size() - 1);
}

// On a failure before the thread starts, why holds the reason, and client_ is kept for the
// destructor to destroy.
bool MqttFace::start(std::string& why) {
    const std::string clientId = "kivonet-" + topics_.id();
    // A clean session, with this object as the data that every callback receives.
    client_ = lib_.create(clientId.c_str(), true, this);
    if (!client_) {
        why = std::string("cannot make the client: ") + std::strerror(errno);
        return false;
    }
    lib_.threadedSet(client_, true);
    const std::string offline = "offline";
    // The will: if the connection is lost without a disconnect, the broker publishes a retained
    // "offline" on the availability topic at QoS 1.
    int rc = lib_.willSet(client_, topics_.availability().c_str(), static_cast<int>(offline.size()), offline.data(), 1,
                          true);
    // A user without a password passes a null password.
    if (rc == MOSQ_ERR_SUCCESS && !settings_.user.empty())
        rc = lib_.userSet(client_, settings_.user.c_str(), settings_.password.empty() ? nullptr : settings_.password.c_str());
    // Without a CA file, the system certificate directory is used to check the broker.
    if (rc == MOSQ_ERR_SUCCESS && settings_.url.tls)
        rc = lib_.tlsSet(client_, settings_.caFile.empty() ? nullptr : settings_.caFile.c_str(),
                         settings_.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = reason(lib_, rc);
        return false;
    }
    lib_.onConnect(client_, &MqttFace::onConnect);
    lib_.onMessage(client_, &MqttFace::onMessage);
    lib_.onSubscribe(client_, &MqttFace::onSubscribe);
    follower_ = std::make_unique<HubFollower>(
        hub_, HubChanges{[this](const std::vector<Routing::Change>& changes, const Routing::State& state,
                                const std::string& who) { onRouting(changes, state, who); },
                         [this](LineState::State state) { onSerial(state); }});
    // Callbacks and the follower are in place before the thread starts, so the very first loop
    // turn already uses them.
    thread_ = platform::namedThread("mqtt", [this] { run(); });
    return true;
}

// Runs inside the loop call on the face's own thread. -1 stays until the broker answers; 0 means
// accepted and anything above it is a refusal code.
void MqttFace::onConnect(mosquitto*, void* self, int result) { static_cast<MqttFace*>(self)->connack_ = result; }

// Each subscribe call carries one filter, so only the first granted value is checked. The filter
// is found through the message id recorded when subscribing.
void MqttFace::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* me = static_cast<MqttFace*>(self);
    // 0x80: the broker's ACL does not let this user read the filter; its commands would never come.
    for (auto& [asked, filter] : me->subscriptions_)
        if (asked == mid && count >= 1 && granted && granted[0] == 0x80)
            me->say("the broker refused the subscription to " + filter + ": its commands do not reach this server "
                    "(the broker's ACL)");
}

void MqttFace::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* me = static_cast<MqttFace*>(self);
    // Taken after the loop's turn, outside the library's call.
    if (me->inbox_.size() >= 256) return;
    // A negative length counts as 0 and a null topic becomes empty. A payload over 1024 bytes is
    // replaced by 1025 '?', still too long for any command but never copied.
    const auto length = static_cast<std::size_t>(std::max(0, message->payloadlen));
    Received received{message->topic ? message->topic : "", {}, message->retain};
    if (length > kLongestCommand)
        received.payload.assign(kLongestCommand + 1, '?');
    else if (message->payload)
        received.payload.assign(static_cast<const char*>(message->payload), length);
    me->inbox_.push_back(std::move(received));
}

// Returns when the wait runs out or as soon as the destructor sets stopping_.
void MqttFace::waitBeforeRetry(std::chrono::seconds wait) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    stopWake_.wait_for(lock, wait, [this] { return stopping_.load(); });
}

// The wait starts at firstRetry and doubles after each failed attempt, up to longestRetry. It goes
// back to firstRetry after any connection that came up.
void MqttFace::run() {
    std::chrono::seconds wait = firstRetry;
    while (!stopping_) {
        if (serveConnection()) wait = firstRetry;
        if (stopping_) break;
        waitBeforeRetry(wait);
        wait = std::min(wait * 2, std::chrono::seconds(longestRetry));
    }
    lib_.disconnect(client_);
}

// Returns whether the connection came up. saidAway_ keeps an unreachable or refusing broker to one
// console line until a connection succeeds again.
bool MqttFace::serveConnection() {
    const std::string address = formatUrl(settings_.url);
    int rc = lib_.connect(client_, settings_.url.host.c_str(), settings_.url.port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string why = reason(lib_, rc);
        if (!saidAway_)
            say("broker " + address + " not reachable (" + why + "); trying again, 1 s doubling to 30 s");
        saidAway_ = true;
        return false;
    }
    // Reset after connecting, so only this connection's answer is read.
    connack_ = -1;
    bool up = false;
    while (!stopping_) {
        // Waits at most 250 ms per turn; the library's callbacks run inside this call.
        rc = lib_.loop(client_, 250, 1);
        if (!up && connack_ > 0) {
            if (!saidAway_) say("broker " + address + " refused the connection: " + lib_.connackString(connack_));
            saidAway_ = true;
            lib_.disconnect(client_);
            return false;
        }
        if (!up && connack_ == 0) {
            up = true;
            saidAway_ = false;
            // Subscriptions are made anew on each connection, and each message id is kept so that
            // a refusal can name its filter. A subscribe that fails is not recorded.
            subscriptions_.clear();
            for (const std::string& filter : topics_.commandFilters()) {
                int mid = 0;
                if (lib_.subscribe(client_, &mid, filter.c_str(), 1) == MOSQ_ERR_SUCCESS)
                    subscriptions_.emplace_back(mid, filter);
            }
            {
                std::lock_guard<std::mutex> lock(publishMutex_);
                connected_ = true;
            }
            say("connected to " + where());
            // The whole state is published on every connection, including reconnections.
            publishAll();
        }
        std::vector<Received> received;
        // Swapping empties the queue before handling, so each message is handled once. The
        // messages of a failing turn are still handled before the loop is left.
        received.swap(inbox_);
        for (const Received& message : received) handle(message);
        if (republish_) {
            republish_ = false;
            publishAll();
        }
        if (rc != MOSQ_ERR_SUCCESS) break;
    }
    {
        std::lock_guard<std::mutex> lock(publishMutex_);
        connected_ = false;
    }
    // No console line is written when the thread is stopping.
    if (stopping_) return up;
    const std::string why = reason(lib_, rc);
    if (up)
        say("connection to " + address + " lost (" + why + "); trying again, 1 s doubling to 30 s");
    else if (!saidAway_)
        say("broker " + address + " not reachable (" + why + "); trying again, 1 s doubling to 30 s");
    saidAway_ = true;
    return up;
}

void MqttFace::handle(const Received& message) {
    std::string why;
    const Command command = parseTopic(topics_, message.topic, why);
    // An unknown topic is reported only when parseTopic gave a reason.
    if (command.kind == Command::Kind::None) {
        if (!why.empty()) say(message.topic + ": " + why + "; nothing sent");
        return;
    }
    if (command.kind == Command::Kind::Status) {
        // A retained "online" is an old one: everything was published on connecting anyway.
        if (!message.retained && payloadText(message.payload) == "online") republish_ = true;
        return;
    }
    if (message.retained) {
        say("retained command on " + message.topic + " ignored: commands are published without retain");
        return;
    }
    const std::string text(payloadText(message.payload));
    switch (command.kind) {
        case Command::Kind::Select:
            select(command.index, text, message.topic);
            break;
        case Command::Kind::InputLabel:
        case Command::Kind::OutputLabel: {
            const bool input = command.kind == Command::Kind::InputLabel;
            // The label is checked before the hub is asked; a false from the hub means the server
            // is stopping.
            if (!Routing::validLabel(text)) {
                say("bad payload on " + message.topic + ": " + shown(text) +
                    " is no label (1 to 40 characters, no control characters); nothing changed");
                break;
            }
            const bool done = input ? hub_.routing().setInputLabel(command.index, text, who_)
                                    : hub_.routing().setOutputLabel(command.index, text, who_);
            if (!done) say("label of " + std::string(input ? "input " : "output ") + std::to_string(command.index) +
                           " not changed: the server is stopping");
            break;
        }
        case Command::Kind::Recall:
            recall(text);
            break;
        case Command::Kind::None:
        case Command::Kind::Status:
            break;
    }
}

namespace {

// What a refused request's console line says after "output N <- input M ".
std::string refusal(LineOutcome::Kind kind) {
    // Written is no refusal and so gives empty text.
    switch (kind) {
        case LineOutcome::Kind::Locked: return "refused: the output is locked by a router client";
        case LineOutcome::Kind::LineDown: return "not sent: the serial line is down";
        case LineOutcome::Kind::Busy: return "not sent: too many requests wait for the line";
        case LineOutcome::Kind::TooLate: return "dropped: its turn on the line did not come within 10 s";
        case LineOutcome::Kind::Partial: return "cut short: its turn on the line ended after 10 s";
        case LineOutcome::Kind::WriteFailed: return "not taken by the serial line";
        case LineOutcome::Kind::BadIndex: return "refused: no such output or input";
        case LineOutcome::Kind::Written: break;
    }
    return "";
}

}  // namespace

void MqttFace::select(int output, const std::string& payload, const std::string& topic) {
    // The payload names an input by number or by label, matched against the labels current at this
    // moment.
    const auto input = parseInputChoice(payload, hub_.routing().state().inputLabels);
    if (!input) {
        say("bad payload on " + topic + ": " + shown(payload) +
            " names no input (a number 1 to 16 or an input's label); nothing sent");
        return;
    }
    LineRequest request = LineRequest::select(output, *input, who_);
    // The deadline bounds the wait for the line. The outcome is reported from the hub's callback,
    // and only when the request was not written.
    request.deadline = std::chrono::steady_clock::now() + commandDeadline;
    // The callback captures a copy of the console and plain values, not this.
    const Console console = console_;
    hub_.submit(std::move(request), [console, output, in = *input](const LineOutcome& outcome) {
        if (outcome.kind != LineOutcome::Kind::Written)
            console("MQTT: output " + std::to_string(output) + " <- input " + std::to_string(in) + " " +
                    refusal(outcome.kind));
    });
}

void MqttFace::recall(const std::string& name) {
    const std::optional<Preset> preset = hub_.routing().preset(name);
    if (!preset) {
        say("no preset " + PresetList::quoted(name.substr(0, 64)) + "; nothing sent");
        return;
    }
    // Through the hub's line thread as a selection is, so that this thread keeps serving the broker.
    LineRequest request;
    // An output whose preset input is 0 is left out, so a preset that sets output 2 only sends one
    // pick.
    for (int o = 1; o <= Routing::outputs; ++o)
        if (const int in = preset->input[static_cast<std::size_t>(o - 1)]; in != 0) request.picks.push_back({o, in});
    request.who = who_;
    request.deadline = std::chrono::steady_clock::now() + commandDeadline;
    LocalCAM& hub = hub_;
    const Console console = console_;
    // Only a written recall is reported to the hub as recalled. The hub is captured by reference,
    // the preset and who by copy.
    hub_.submit(std::move(request), [&hub, console, preset = *preset, who = who_](const LineOutcome& outcome) {
        if (outcome.kind == LineOutcome::Kind::Written)
            hub.presetRecalled(preset, who);
        else
            console("MQTT: preset " + PresetList::quoted(preset.name) + " " + refusal(outcome.kind));
    });
}

// Callers hold publishMutex_, which guards connected_ against a connection ending meanwhile.
void MqttFace::publish(const std::string& topic, const std::string& payload, bool retain) {
    if (!connected_) return;
    // Queued by the library and written by the loop's thread, which it wakes.
    lib_.publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}

void MqttFace::publishAll() {
    std::lock_guard<std::mutex> lock(publishMutex_);
    if (!connected_) return;
    // Everything is published from one copy of the state, with "online" only after all the state
    // topics.
    const Routing::State state = hub_.routing().state();
    for (const Message& m : discovery(topics_, device_, state)) publish(m.topic, m.payload);
    for (int o = 1; o <= Routing::outputs; ++o) {
        publish(topics_.outputInput(o), routePayload(state.input[static_cast<std::size_t>(o - 1)]));
        publish(topics_.outputLabel(o), state.outputLabels[static_cast<std::size_t>(o - 1)]);
    }
    for (int i = 1; i <= Routing::inputs; ++i)
        publish(topics_.inputLabel(i), state.inputLabels[static_cast<std::size_t>(i - 1)]);
    publish(topics_.serial(), LineState::name(hub_.serialState()));
    publish(topics_.presetList(), presetListPayload(state.presets));
    publish(topics_.availability(), "online");
}

void MqttFace::onRouting(const std::vector<Routing::Change>& changes, const Routing::State& state,
                         const std::string& who) {
    std::lock_guard<std::mutex> lock(publishMutex_);
    if (!connected_) return;
    // Each change publishes its state topic and then a non-retained event; change indexes count
    // from 1.
    for (const Routing::Change& change : changes) {
        const auto at = static_cast<std::size_t>(change.index - 1);
        switch (change.kind) {
            case Routing::Kind::Route:
                publish(topics_.outputInput(change.index), routePayload(state.input[at]));
                publish(topics_.event(), routeEvent(change.index, state.input[at], who),
                        false);
                break;
            case Routing::Kind::InputLabel:
                publish(topics_.inputLabel(change.index), state.inputLabels[at]);
                // Every output's options show the labels.
                for (int o = 1; o <= Routing::outputs; ++o) {
                    const Message config = outputDiscovery(topics_, device_, state, o);
                    // Discovery configs are published only when a discovery prefix is set.
                    if (!topics_.discoveryPrefix().empty()) publish(config.topic, config.payload);
                }
                publish(topics_.event(), labelEvent(true, change.index, state.inputLabels[at]), false);
                break;
            case Routing::Kind::OutputLabel: {
                publish(topics_.outputLabel(change.index), state.outputLabels[at]);
                const Message config = outputDiscovery(topics_, device_, state, change.index);
                if (!topics_.discoveryPrefix().empty()) publish(config.topic, config.payload);
                publish(topics_.event(), labelEvent(false, change.index, state.outputLabels[at]), false);
                break;
            }
            case Routing::Kind::Lock:
                // The event carries only whether the output has a lock owner.
                publish(topics_.event(), lockEvent(change.index, state.lockOwner[at] != 0), false);
                break;
            case Routing::Kind::Presets: {
                publish(topics_.presetList(), presetListPayload(state.presets));
                const Message config = presetDiscovery(topics_, device_, state);
                if (!topics_.discoveryPrefix().empty()) publish(config.topic, config.payload);
                publish(topics_.event(), presetsEvent(state.presets), false);
                break;
            }
        }
    }
}

void MqttFace::onSerial(LineState::State state) {
    std::lock_guard<std::mutex> lock(publishMutex_);
    if (!connected_) return;
    // The line state goes both to its state topic and, as an event, without retain.
    publish(topics_.serial(), LineState::name(state));
    publish(topics_.event(), serialEvent(LineState::name(state)), false);
}

}  // namespace mqtt
