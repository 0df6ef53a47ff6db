// The web API's request handling on arbitrary bodies, cookies and origins:
//   the body parsers never throw, and what they accept is within range (outputs 0..2, inputs
//   1..16, labels 1 to 40 characters of UTF-8 text without control characters);
//   Api::handle answers every request, on every method, with a status from the API's set, never
//   switches, renames, unlocks or resends without a valid session nor for a method that takes no
//   body when one is given, and never writes the password to the console;
//   refuseFraming lets no body through on a method that takes none, whatever the length and coding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "app/LabelText.h"
#include "fuzz/FuzzInput.h"
#include "web/WebApi.h"

namespace {

using namespace web;

const std::string kPassword = "JVK-secret";

struct CountingBackend : Backend {
    int routes = 0;
    int labels = 0;
    int others = 0;  // unlocks and resends
    RouteResult route(int output, int input, const std::string&) override {
        fuzz::check(output >= 0 && output <= 2 && input >= 1 && input <= 16, "route range",
                    std::to_string(output) + "/" + std::to_string(input));
        ++routes;
        return static_cast<RouteResult>(input % 5);
    }
    bool setLabel(bool, int index, const std::string& label, const std::string&) override {
        fuzz::check(index >= 1 && index <= 16 && !label.empty() && label.size() <= 40,
                    "label range", label);
        ++labels;
        return true;
    }
    Snapshot snapshot() override { return Snapshot{}; }
    std::optional<std::string> forceUnlock(int output, const std::string&) override {
        fuzz::check(output >= 1 && output <= 2, "unlock range", std::to_string(output));
        ++others;
        return output == 1 ? std::optional<std::string>("router client 192.0.2.5") : std::nullopt;
    }
    RouteResult resend(const std::string&, std::string& sent) override {
        ++others;
        sent = others % 2 ? "output 1 <- input 3" : "";
        return static_cast<RouteResult>(others % 6);
    }
    bool passwordMatches(const std::string& given) override { return given == kPassword; }
};

void checkParsers(const std::string& body) {
    const auto route = parseRoute(body);
    if (const auto* r = std::get_if<RouteBody>(&route))
        fuzz::check(r->output >= 0 && r->output <= 2 && r->input >= 1 && r->input <= 16,
                    "parseRoute range", body);
    const auto label = parseLabel(body);
    if (const auto* l = std::get_if<LabelBody>(&label)) {
        fuzz::check(l->index >= 1 && l->index <= (l->input ? 16 : 2), "parseLabel index", body);
        fuzz::check(label::valid(l->label), "parseLabel text", body);
        for (char c : l->label) fuzz::check(c == 0x20 || static_cast<unsigned char>(c) > 0x20, "parseLabel control", body);
    }
    (void)parseLogin(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t selector = in.byte();
    Request request;
    static const char* const methods[] = {"POST", "GET", "HEAD", "OPTIONS", "DELETE", "PUT", "PATCH", "TRACE"};
    const uint8_t how = in.byte();
    request.method = (selector & 1) ? "POST" : methods[how % 8];
    static const char* const paths[] = {"/api/login", "/api/route", "/api/label", "/api/state",
                                        "/api/logout", "/api/unlock", "/api/resend", "/api/other"};
    request.path = paths[(selector >> 1) % 8];
    request.cookie = in.text(64);
    request.origin = (selector & 0x10) ? "http://host" : "";
    request.host = "host";
    request.peer = "192.0.2.1";
    // The head's framing as the socket server sees it before reading a body.
    const std::string length = in.text(8);
    const std::string coding = in.text(8);
    const Framing framing{request.method, (how & 0x10) ? &length : nullptr, (how & 0x20) ? &coding : nullptr,
                          (how & 0x40) ? "gzip" : "", static_cast<size_t>(how >> 7)};
    const auto refusal = refuseFraming(framing);
    const bool hasBody = framing.transferEncoding || (framing.contentLength &&
                                                       length.find_first_not_of('0') != std::string::npos);
    if (!methodTakesBody(request.method) && hasBody)
        fuzz::check(refusal && refusal->status == 400, "body on a method that takes none", request.method);
    if (refusal) fuzz::check(refusal->status == 400 || refusal->status == 415 || refusal->status == 416 ||
                                 refusal->status == 501, "framing status", std::to_string(refusal->status));
    request.body = in.rest();
    checkParsers(request.body);

    CountingBackend backend;
    std::string console;
    Api api(backend, [&console](const std::string& line) { console += line + "\n"; });
    const bool loggedIn = (selector & 0x20) != 0;
    if (loggedIn) {
        Request login = request;
        login.method = "POST";
        login.path = "/api/login";
        login.body = "{\"password\":\"" + kPassword + "\"}";
        const Response r = api.handle(login);
        fuzz::check(r.status == 204 && !r.headers.empty(), "login", std::to_string(r.status));
        const std::string& cookie = r.headers.front().second;
        request.cookie = cookie.substr(0, cookie.find(';'));
    }
    const Response r = api.handle(request);
    const int s = r.status;
    fuzz::check(s == 200 || s == 204 || s == 400 || s == 401 || s == 403 || s == 404 ||
                    s == 405 || s == 409 || s == 413 || s == 423 || s == 429,
                "status", std::to_string(s));
    const bool acted = backend.routes != 0 || backend.labels != 0 || backend.others != 0;
    if (!loggedIn) fuzz::check(!acted, "no session", request.cookie);
    if (!methodTakesBody(request.method)) fuzz::check(!acted, "acted on a method that takes no body", request.method);
    if (!methodTakesBody(request.method) && !request.body.empty())
        fuzz::check(s == 400 || s == 413, "body on a method that takes none", request.method);
    fuzz::check(console.find(kPassword) == std::string::npos, "password in console", console);
    return 0;
}
