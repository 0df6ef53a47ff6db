/*
 * Starts the optional network faces (web page, router protocol, MQTT) in two steps, from one
 * table. takeAsked runs each asked face's take, which checks its settings and binds its port, and
 * keeps the closure it returns; serveTaken later runs those closures with the hub and sends each
 * one's result line to the console. served() reports the ports the running faces got.
 */
#include "app/Faces.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "app/KIVO.h"
#include "app/Parts.h"
#include "app/Password.h"
#include "net/Net.h"

namespace faces {

namespace {

// Written by the serve closures as each face starts, and copied out by served(); a face that never
// served leaves its field as Ports starts it.
Ports servedPorts;

// Listens on `port` at the access policy's address; the reason names the port when it cannot.
std::unique_ptr<net::Listener> listenOn(int port) {
    // The rethrow names the port, so takeAsked's failure reads like "Router protocol not started:
    // port 9990: ...".
    try {
        return net::Listener::open(port);
    } catch (const net::NetError& e) {
        throw std::runtime_error("port " + std::to_string(port) + ": " + e.what());
    }
}

Face routerFace() {
    Face f;
    f.name = "Router protocol";
    f.asked = [](const CommandLine& cl) { return cl.routerPort >= 0; };
    f.missing = parts::routerFaceMissing;
    f.lacking = "this build has no router-protocol face (kivonet --help tells why)";
    f.whenOff = "--router-port 9990 lets Companion and panels in";
    f.take = [](const CommandLine& cl) -> Serve {
        // The face takes the listening socket itself: the port stays held from now on.
        auto held = std::make_shared<std::unique_ptr<net::Listener>>(listenOn(cl.routerPort));
        return [held](LocalCAM& hub) {
            // The port startRouterFace returns is kept, not the one asked: with --router-port 0 it
            // is the free port the system chose.
            servedPorts.router = parts::startRouterFace(hub, std::move(*held));
            return "Router protocol on port " + std::to_string(servedPorts.router);
        };
    };
    return f;
}

Face webPage() {
    Face f;
    f.name = "Web page";
    f.asked = [](const CommandLine& cl) { return cl.httpPort >= 0; };
    f.missing = parts::webPageMissing;
    f.lacking = "this build has no web page (kivonet --help tells why)";
    f.whenOff = "--http-port 8080 lets browsers and phones in";
    f.take = [](const CommandLine& cl) -> Serve {
        parts::loadWebPage();
        // The page's server binds its own socket: the port is held until then, and let go just before
        // (SO_REUSEADDR on both), so another program taking it first shows here and not after start-up.
        auto held = std::shared_ptr<net::Listener>(listenOn(cl.httpPort));
        return [held](LocalCAM&) {
            // Read before closing: with --http-port 0 this is the port the system picked, so the
            // page's server binds the same one.
            const int port = held->port();
            held->close();
            servedPorts.web = parts::startWebPage(port);
            return "Web page on port " + std::to_string(servedPorts.web);
        };
    };
    return f;
}

Face mqttFace() {
    Face f;
    f.name = "MQTT";
    f.asked = [](const CommandLine& cl) { return !cl.mqttUrl.empty(); };
    f.missing = parts::mqttMissing;
    f.lacking = "this build has no MQTT face (kivonet --help tells why)";
    // No line when off: it lets nobody in, it reaches out.
    f.take = [](const CommandLine& cl) -> Serve {
        parts::loadMqtt();
        // The password is left empty here and filled in after choose has picked it.
        parts::MqttOptions options{cl.mqttUrl, cl.mqttCa, cl.mqttUser, "", cl.mqttId, cl.mqttPrefix,
                                   cl.mqttDiscoveryPrefix};
        const PasswordSetting secret =
            PasswordSetting::choose(cl.mqttPasswordFile, std::getenv("KIVONET_MQTT_PASSWORD"), "");
        if (!secret.error.empty()) throw std::runtime_error(secret.error);
        if (secret.from != PasswordSetting::From::Default && cl.mqttUser.empty())
            throw std::runtime_error("a password without --mqtt-user");
        for (const std::string& line : secret.consoleLines) KIVO::OutLine(line);
        options.password = secret.password;
        return [options](LocalCAM& hub) { return parts::startMqtt(hub, options); };
    };
    return f;
}

}  // namespace

Ports served() { return servedPorts; }

const std::vector<Face>& table() {
    // The order of their console lines at start, as before the table.
    static const std::vector<Face> rows = {webPage(), routerFace(), mqttFace()};
    return rows;
}

// All or nothing: the first failure clears `taken`, so serveTaken is never handed part of a start.
bool takeAsked(const CommandLine& cl, std::vector<Taken>& taken, std::string& failure) {
    for (const Face& face : table()) {
        if (!face.asked(cl)) continue;
        try {
            // A face that is asked for but missing from the build ends the start, e.g. "Web page
            // not started: this build has no web page ...".
            if (!face.missing().empty()) throw std::runtime_error(face.lacking);
            taken.push_back({&face, face.take(cl)});
        } catch (const std::exception& e) {
            failure = face.name + " not started: " + e.what();
            taken.clear();
            return false;
        }
    }
    return true;
}

bool serveTaken(const std::vector<Taken>& taken, LocalCAM& hub,
                const std::function<void(const std::string&)>& console, std::string& failure) {
    // Stops at the first failure; faces served before it keep running and their console lines are
    // already out.
    for (const Taken& t : taken) {
        try {
            console(t.serve(hub));
        } catch (const std::exception& e) {
            failure = t.face->name + " not started: " + e.what();
            return false;
        }
    }
    return true;
}

std::vector<std::string> offLines(const CommandLine& cl) {
    std::vector<std::string> lines;
    // Any face asked means no hints at all; only when none is asked are hints shown, and only for
    // faces the build has and that carry a whenOff line.
    for (const Face& face : table())
        if (face.asked(cl)) return {};
    for (const Face& face : table())
        if (face.missing().empty() && !face.whenOff.empty()) lines.push_back(face.name + " off: " + face.whenOff);
    return lines;
}

std::vector<std::string> missingFromBuild() {
    std::vector<std::string> why;
    for (const Face& face : table())
        if (std::string text = face.missing(); !text.empty()) why.push_back(std::move(text));
    return why;
}

}  // namespace faces
