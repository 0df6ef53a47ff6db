#include "web/WebFace.h"

#include <chrono>
#include <ctime>
#include <functional>

#include "app/ClientSocket.h"
#include "app/KIVO.h"
#include "app/LocalCAM.h"
#include "app/LocalGUI.h"
#include "app/Routing.h"
#include "app/ServiceNotify.h"
#include "net/Access.h"

namespace web {

namespace {

std::string utc(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

Backend::RouteResult asWeb(LocalCAM::RouteResult result) {
    using R = Backend::RouteResult;
    switch (result) {
        case LocalCAM::RouteResult::Ok: return R::Ok;
        case LocalCAM::RouteResult::Busy: return R::Busy;
        case LocalCAM::RouteResult::BadIndex: return R::BadIndex;
        case LocalCAM::RouteResult::Locked: return R::Locked;
        case LocalCAM::RouteResult::LineDown: return R::LineDown;
        case LocalCAM::RouteResult::WriteFailed: break;
    }
    return R::WriteFailed;
}

// Given up short of the page's own 10 s: a tap the page has called lost never goes out later.
std::chrono::steady_clock::time_point pageDeadline() { return std::chrono::steady_clock::now() + std::chrono::seconds(8); }

}  // namespace

HubBackend::HubBackend(LocalCAM& hub) : hub_(hub) {}

Backend::RouteResult HubBackend::route(int output, int input, const std::string& who) {
    Routing::Source scope(who);
    return asWeb(hub_.Route(output, input, 0, {}, pageDeadline()));
}

bool HubBackend::setLabel(bool input, int index, const std::string& label, const std::string& who) {
    Routing::Source scope(who);
    return input ? hub_.routing().setInputLabel(index, label)
                 : hub_.routing().setOutputLabel(index, label);
}

Snapshot HubBackend::snapshot() {
    Snapshot s;
    const Routing::State routing = hub_.routing().state();
    s.inputLabels = routing.inputLabels;
    s.outputLabels = routing.outputLabels;
    s.input = routing.input;
    s.presets = routing.presets.all();
    for (size_t o = 0; o < s.locked.size(); ++o) {
        s.locked[o] = routing.lockOwner[o] != 0;
        if (s.locked[o]) s.lockHolder[o] = hub_.routing().clientName(routing.lockOwner[o]);
        s.routedBy[o] = hub_.routing().routedBy(static_cast<int>(o) + 1);
    }
    s.serialUp = hub_.serialUp();
    s.serialSince = utc(hub_.serialSince());
    const auto session = hub_.currentSession();
    if (session && session->connected()) {
        s.clientState = "connected";
        s.clientAddress = session->peerAddress();
    } else if (session && session->awaiting() && hub_.serverSocketOpen()) {
        s.clientState = "waiting";
    } else {
        s.clientState = "off";
    }
    // As the service manager shows it: the password a status line may carry is hidden.
    s.status = ServiceNotify::statusText(hub_.gui().outsideStatusText());
    return s;
}


Backend::PresetResult HubBackend::createPreset(const PresetBody& body, const std::string& who) {
    Routing::Source scope(who);
    Preset preset{body.name.value_or(""), body.outputs.value_or(std::array<int, outputCount>{})};
    if (body.fromCurrent) preset.input = hub_.routing().state().input;
    return hub_.routing().addPreset(preset);
}

Backend::PresetResult HubBackend::changePreset(const std::string& name, const PresetBody& body, const std::string& who) {
    Routing::Source scope(who);
    const std::optional<Preset> old = hub_.routing().preset(name);
    if (!old) return PresetResult::NotFound;
    Preset preset{body.name.value_or(old->name), body.outputs.value_or(old->input)};
    if (body.fromCurrent) preset.input = hub_.routing().state().input;
    return hub_.routing().replacePreset(name, preset);
}

Backend::PresetResult HubBackend::deletePreset(const std::string& name, const std::string& who) {
    Routing::Source scope(who);
    return hub_.routing().removePreset(name);
}

Backend::RouteResult HubBackend::recallPreset(const std::string& name, const std::string& who) {
    Routing::Source scope(who);
    const std::optional<Preset> preset = hub_.routing().preset(name);
    if (!preset) return RouteResult::NoSuchPreset;
    return asWeb(hub_.Recall(*preset, 0, {}, pageDeadline()));
}

bool HubBackend::passwordMatches(const std::string& given) {
    return ClientSocket::samePassword(given, KIVO::password.get());
}

std::size_t HubBackend::passwordStamp() { return static_cast<std::size_t>(KIVO::password.changes()); }

std::optional<std::string> HubBackend::forceUnlock(int output, const std::string& who) {
    Routing::Source scope(who);
    const Routing::ClientId held = hub_.routing().forceUnlock(output);
    if (held == 0) return std::nullopt;
    const std::string name = hub_.routing().clientName(held);
    return name.empty() ? std::string("a router client") : "router client " + name;
}

Backend::RouteResult HubBackend::resend(const std::string& who, std::string& sent) {
    Routing::Source scope(who);
    sent.clear();
    // The line is held from reading the routing to its last frame, so no selection from another face
    // comes in between and is undone by a stale frame of this one.
    std::unique_lock<std::recursive_mutex> line(LocalCAM::critsect, std::defer_lock);
    if (!LocalCAM::takeLine(line, pageDeadline())) return RouteResult::Busy;
    const Routing::State routing = hub_.routing().state();
    const int in1 = routing.input[0];
    const int in2 = routing.input[1];
    for (int o = 1; o <= Routing::outputs; ++o) {
        const int in = routing.input[static_cast<size_t>(o - 1)];
        if (in == 0) continue;
        sent += (sent.empty() ? "" : ", ") + std::string("output ") + std::to_string(o) + " <- input " + std::to_string(in);
    }
    if (sent.empty()) return RouteResult::Ok;
    if (!hub_.serialUp()) return RouteResult::LineDown;
    // What is sent changes no routing, so no lock holds it back.
    LocalCAM::RouteResult result;
    if (in1 != 0 && in1 == in2) {
        result = hub_.Route(0, in1, LocalCAM::lockChecked);
    } else {
        result = LocalCAM::RouteResult::Ok;
        for (int o = 1; o <= Routing::outputs; ++o) {
            const int in = routing.input[static_cast<size_t>(o - 1)];
            if (in == 0) continue;
            const auto r = hub_.Route(o, in, LocalCAM::lockChecked);
            if (r != LocalCAM::RouteResult::Ok) result = r;
        }
    }
    return asWeb(result);
}

// What the hub's observers hold: they may still run once after being removed, so they reach the
// server only through this, which the face empties before the server goes.
struct WebFace::Poke {
    std::mutex mutex;
    WebServer* server = nullptr;
    void operator()() {
        std::lock_guard<std::mutex> lock(mutex);
        if (server) server->changed();
    }
};

WebFace::WebFace(LocalCAM& hub, WebServer::Options options, Api::Console console, std::string tokenFile)
    : console_(console ? std::move(console) : Api::Console(&KIVO::OutLine)),
      hub_(hub),
      tokenFile_(std::move(tokenFile)),
      backend_(hub),
      server_(std::make_unique<WebServer>(backend_, console_, std::move(options))),
      poke_(std::make_shared<Poke>()) {
    poke_->server = server_.get();
}

void WebFace::reloadTokens() {
    if (tokenFile_.empty()) return;
    for (const std::string& line : loadTokenFile(tokenFile_, server_->api().tokens())) console_(line);
}

std::unique_ptr<WebFace> WebFace::start(LocalCAM& hub, int port, std::string& error,
                                        WebServer::Options options, Api::Console console, std::string tokenFile) {
    options.port = port;
    if (options.listenAddress.empty()) options.listenAddress = net::AccessPolicy::instance().listenAddress();
    std::unique_ptr<WebFace> face(new WebFace(hub, std::move(options), std::move(console), std::move(tokenFile)));
    face->reloadTokens();
    auto poke = face->poke_;
    face->routingToken_ = hub.routing().subscribe(
        [poke](const std::vector<Routing::Change>&, const Routing::State&) { (*poke)(); });
    face->statusToken_ = hub.gui().addStatusObserver([poke](const std::string&) { (*poke)(); });
    face->serialToken_ = hub.addSerialObserver([poke](bool, SerialWatch::Clock::time_point) { (*poke)(); });
    if (!face->server_->start(error)) return nullptr;
    return face;
}

WebFace::~WebFace() {
    if (routingToken_) hub_.routing().unsubscribe(routingToken_);
    if (statusToken_) hub_.gui().removeStatusObserver(statusToken_);
    if (serialToken_) hub_.removeSerialObserver(serialToken_);
    {
        std::lock_guard<std::mutex> lock(poke_->mutex);
        poke_->server = nullptr;
    }
    server_->stop();
}

}  // namespace web
