#include "web/WebFace.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>

#include "app/ClientSocket.h"
#include "app/CommandLine.h"
#include "app/Counters.h"
#include "app/Events.h"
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
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

Backend::RouteResult asWeb(LineOutcome::Kind kind) {
    using R = Backend::RouteResult;
    switch (kind) {
        case LineOutcome::Kind::Written: return R::Ok;
        case LineOutcome::Kind::Busy:
        case LineOutcome::Kind::TooLate: return R::Busy;
        case LineOutcome::Kind::Partial: return R::Partial;
        case LineOutcome::Kind::BadIndex: return R::BadIndex;
        case LineOutcome::Kind::Locked: return R::Locked;
        case LineOutcome::Kind::LineDown: return R::LineDown;
        case LineOutcome::Kind::WriteFailed: break;
    }
    return R::WriteFailed;
}

// Given up short of the page's own 10 s: a tap the page has called lost never goes out later.
std::chrono::steady_clock::time_point pageDeadline() { return std::chrono::steady_clock::now() + std::chrono::seconds(8); }

}  // namespace

HubBackend::HubBackend(LocalCAM& hub) : hub_(hub) {}

Backend::RouteResult HubBackend::route(int output, int input, const std::string& who) {
    LineRequest request = LineRequest::select(output, input, who);
    // Given up short of the page's own 10 s: a tap the page has called lost never goes out later,
    // not even half of it.
    request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    return asWeb(hub_.carryOut(request).kind);
}

bool HubBackend::setLabel(bool input, int index, const std::string& label, const std::string& who) {
    return input ? hub_.routing().setInputLabel(index, label, who)
                 : hub_.routing().setOutputLabel(index, label, who);
}

Snapshot HubBackend::snapshot() {
    Snapshot s;
    const Routing::State routing = hub_.routing().state();
    s.inputLabels = routing.inputLabels;
    s.outputLabels = routing.outputLabels;
    s.input = routing.input;
    s.serial = LineState::name(hub_.serialState());
    s.presets = routing.presets.all();
    for (size_t o = 0; o < s.locked.size(); ++o) {
        s.locked[o] = routing.lockOwner[o] != 0;
        if (s.locked[o]) s.lockHolder[o] = hub_.routing().clientName(routing.lockOwner[o]);
        s.routedBy[o] = hub_.routing().routedBy(static_cast<int>(o) + 1);
    }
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
    Preset preset{body.name.value_or(""), body.outputs.value_or(std::array<int, outputCount>{})};
    if (body.fromCurrent) preset.input = hub_.routing().state().input;
    return hub_.routing().addPreset(preset, who);
}

Backend::PresetResult HubBackend::changePreset(const std::string& name, const PresetBody& body, const std::string& who) {
    const std::optional<Preset> old = hub_.routing().preset(name);
    if (!old) return PresetResult::NotFound;
    Preset preset{body.name.value_or(old->name), body.outputs.value_or(old->input)};
    if (body.fromCurrent) preset.input = hub_.routing().state().input;
    return hub_.routing().replacePreset(name, preset, who);
}

Backend::PresetResult HubBackend::deletePreset(const std::string& name, const std::string& who) {
    return hub_.routing().removePreset(name, who);
}

Backend::RouteResult HubBackend::recallPreset(const std::string& name, const std::string& who) {
    const std::optional<Preset> preset = hub_.routing().preset(name);
    if (!preset) return RouteResult::NoSuchPreset;
    LineRequest request;
    request.who = who;
    request.deadline = pageDeadline();
    return asWeb(hub_.Recall(*preset, std::move(request)).kind);
}

bool HubBackend::passwordMatches(const std::string& given) {
    return ClientSocket::samePassword(given, KIVO::password.get());
}

std::size_t HubBackend::passwordStamp() { return static_cast<std::size_t>(KIVO::password.changes()); }

std::optional<std::string> HubBackend::forceUnlock(int output, const std::string& who) {
    const Routing::ClientId held = hub_.routing().forceUnlock(output, who);
    if (held == 0) return std::nullopt;
    const std::string name = hub_.routing().clientName(held);
    return name.empty() ? std::string("a router client") : "router client " + name;
}

Backend::RouteResult HubBackend::resend(const std::string& who, std::string& sent) {
    sent.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    // The line's turn is held from reading the routing to its last frame, so no selection from
    // another face comes in between and is undone by a stale frame of this one (the turn is
    // recursive: the request below takes it again on this thread).
    std::unique_lock<LineTurn> line(LocalCAM::critsect, std::defer_lock);
    if (!LocalCAM::takeLine(line, deadline)) return RouteResult::Busy;
    const Routing::State routing = hub_.routing().state();
    LineRequest request;
    request.who = who;
    request.deadline = deadline;
    // What is sent changes no routing, so no lock holds it back.
    request.locksChecked = true;
    for (int o = 1; o <= Routing::outputs; ++o) {
        const int in = routing.input[static_cast<size_t>(o - 1)];
        if (in == 0) continue;
        request.picks.push_back({o, in});
        sent += (sent.empty() ? "" : ", ") + std::string("output ") + std::to_string(o) + " <- input " + std::to_string(in);
    }
    if (request.picks.empty()) return RouteResult::Ok;
    if (!hub_.serialUp()) return RouteResult::LineDown;
    return asWeb(hub_.carryOut(request).kind);
}

namespace {

bool lineClientConnected(const LocalCAM& hub) {
    const auto session = hub.currentSession();
    return session && session->connected();
}

}  // namespace

HealthSample HubBackend::health() {
    HealthSample h;
    h.serial = LineState::name(hub_.serialState());
    h.serialSince = utc(hub_.serialSince());
    // The line protocol is asked for by the configuration (clients accepted at start-up), the
    // router face by the command line; the web face, answering, adds itself.
    if (KIVO::autoaccept) h.faces.push_back({"line", hub_.serverSocketOpen()});
    const auto router = monitor::counters().serving[static_cast<size_t>(monitor::Face::Router)].load();
    if (router != monitor::FaceServing::NotAsked) h.faces.push_back({"router", router == monitor::FaceServing::Serving});
    return h;
}

MetricsSample HubBackend::metrics() {
    const monitor::Counters& c = monitor::counters();
    const auto at = [](const auto& counts, monitor::Face face) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, counts[static_cast<size_t>(face)].load()));
    };
    using monitor::Face;
    MetricsSample m;
    m.serial = LineState::name(hub_.serialState());
    m.framesWritten = c.framesWritten;
    m.writeFailures = c.writeFailures;
    m.superseded = c.superseded;
    m.replugsLost = c.replugsLost;
    m.replugsRestored = c.replugsRestored;
    for (const Face face : {Face::Line, Face::Web, Face::Router, Face::Window, Face::Mqtt})
        m.selections.emplace_back(monitor::faceNames[static_cast<size_t>(face)], at(c.selections, face));
    m.refused = {{"line", at(c.refused, Face::Line)}, {"router", at(c.refused, Face::Router)}};
    m.wrongPasswords = {{"line", at(c.wrongPasswords, Face::Line)}};
    m.connected = {{"line", lineClientConnected(hub_) ? 1u : 0u}, {"router", at(c.connected, Face::Router)}};
    m.uptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - c.started).count();
    const std::string version = CommandLine::version();
    m.version = version.substr(version.rfind(' ') + 1);
    return m;
}

WebFace::WebFace(LocalCAM& hub, WebServer::Options options, Api::Console console, std::string tokenFile)
    : console_(console ? std::move(console) : Api::Console(&KIVO::OutLine)),
      hub_(hub),
      tokenFile_(std::move(tokenFile)),
      backend_(hub),
      server_(std::make_unique<WebServer>(backend_, console_, std::move(options))) {}

void WebFace::reloadTokens() {
    if (tokenFile_.empty()) return;
    for (const std::string& line : loadTokenFile(tokenFile_, server_->api().tokens())) console_(line);
}

std::unique_ptr<WebFace> WebFace::start(LocalCAM& hub, int port, std::string& error,
                                        WebServer::Options options, Api::Console console, std::string tokenFile) {
    options.port = port;
    if (options.title.empty()) options.title = KIVO::friendlyName;
    if (options.listenAddress.empty()) options.listenAddress = net::AccessPolicy::instance().listenAddress();
    std::unique_ptr<WebFace> face(new WebFace(hub, std::move(options), std::move(console), std::move(tokenFile)));
    face->reloadTokens();
    // Every change the page shows comes on the hub's stream; the server takes a fresh snapshot on
    // its own thread.
    WebServer* server = face->server_.get();
    face->changes_ = std::make_unique<events::Subscription>(
        hub.events().subscribe([server](const events::Event&) { server->changed(); }));
    if (!face->server_->start(error)) return nullptr;
    return face;
}

WebFace::~WebFace() {
    // Once the subscription has ended, no observer call is running or to come: the server may go.
    changes_.reset();
    server_->stop();
}

}  // namespace web
