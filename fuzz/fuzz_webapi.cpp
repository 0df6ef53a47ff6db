// The web API's request handling on arbitrary bodies, cookies and origins:
//   the body parsers never throw, and what they accept is within range (outputs 0..2, inputs
//   1..16, labels 1 to 40 characters of UTF-8 text without control characters, a preset's outputs
//   0..16 naming at least one);
//   Api::handle answers every request, on every method, with a status from the API's set, never
//   switches, renames, unlocks, resends or changes a preset without a valid session or token (and
//   a view token never) nor for a method that takes no body when one is given, and never writes
//   the password or a token to the console;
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

// The password the backend accepts and the two tokens put into the table. The header strings below
// spell out the same secrets, so the change and view cases only hold while the two agree.
const std::string kPassword = "JVK-secret";
const std::string kToken = "fuzz-token-0123456789abcdef";
const std::string kViewToken = "fuzz-view-0123456789abcdef";

// Counts each kind of backend call so the test can tell afterwards whether the API acted, and
// checks the ranges the API passes on. Results come from name lengths, inputs or a running count,
// so different inputs lead the API down different result paths.
struct CountingBackend : Backend {
    int routes = 0;
    int labels = 0;
    int others = 0;  // unlocks and resends
    int presetChanges = 0;
    PresetResult createPreset(const PresetBody& body, const std::string&) override {
        // A create must carry a name and exactly one of an explicit outputs list or the
        // from-current flag.
        fuzz::check(body.name.has_value() && (body.outputs.has_value() != body.fromCurrent), "create body");
        ++presetChanges;
        return static_cast<PresetResult>(body.name->size() % 7);
    }
    PresetResult changePreset(const std::string&, const PresetBody&, const std::string&) override {
        ++presetChanges;
        return PresetResult::Ok;
    }
    PresetResult deletePreset(const std::string& name, const std::string&) override {
        ++presetChanges;
        return static_cast<PresetResult>(name.size() % 7);
    }
    RouteResult recallPreset(const std::string& name, const std::string&) override {
        ++routes;
        return static_cast<RouteResult>(name.size() % 7);
    }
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
        // Only output 1 reports a lock holder, so both the found and the not-found answers are
        // reached.
        return output == 1 ? std::optional<std::string>("router client 192.0.2.5") : std::nullopt;
    }
    RouteResult resend(const std::string&, std::string& sent) override {
        ++others;
        // Alternates between a described resend and an empty one on successive calls.
        sent = others % 2 ? "output 1 <- input 3" : "";
        return static_cast<RouteResult>(others % 6);
    }
    bool passwordMatches(const std::string& given) override { return given == kPassword; }
};

// Runs every body parser on the same body, whatever the request's path, so each parser meets every
// input. Parsers whose result goes unchecked need only return without throwing.
void checkParsers(const std::string& body) {
    const auto route = parseRoute(body);
    if (const auto* r = std::get_if<RouteBody>(&route))
        fuzz::check(r->output >= 0 && r->output <= 2 && r->input >= 1 && r->input <= 16,
                    "parseRoute range", body);
    const auto label = parseLabel(body);
    if (const auto* l = std::get_if<LabelBody>(&label)) {
        // Input labels are numbered 1 to 16, output labels 1 to 2.
        fuzz::check(l->index >= 1 && l->index <= (l->input ? 16 : 2), "parseLabel index", body);
        fuzz::check(label::valid(l->label), "parseLabel text", body);
        // Bytes are compared as unsigned, so UTF-8 bytes of 0x80 and up pass while each control
        // byte below the space fails.
        for (char c : l->label) fuzz::check(c == 0x20 || static_cast<unsigned char>(c) > 0x20, "parseLabel control", body);
    }
    (void)parseLogin(body);
    // The body is parsed both as a create and as a change; only a create requires a name.
    for (const bool create : {true, false}) {
        const auto preset = parsePreset(body, create);
        if (const auto* p = std::get_if<PresetBody>(&preset)) {
            fuzz::check(!create || p->name.has_value(), "parsePreset name", body);
            if (p->outputs) {
                fuzz::check(!p->fromCurrent, "parsePreset outputs and from", body);
                // The outputs list holds one input per output, with 0 leaving that output alone,
                // and at least one must be set.
                fuzz::check((*p->outputs)[0] != 0 || (*p->outputs)[1] != 0, "parsePreset no output", body);
                for (const int in : *p->outputs) fuzz::check(in >= 0 && in <= 16, "parsePreset input", body);
            }
        }
    }
    (void)decodeSegment(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t selector = in.byte();
    Request request;
    static const char* const methods[] = {"POST", "GET", "HEAD", "OPTIONS", "DELETE", "PUT", "PATCH", "TRACE"};
    const uint8_t how = in.byte();
    // An odd selector always gives POST, so about half the inputs use that method and the rest
    // spread over all eight.
    request.method = (selector & 1) ? "POST" : methods[how % 8];
    static const char* const paths[] = {"/api/login", "/api/route", "/api/label", "/api/state",
                                        "/api/logout", "/api/unlock", "/api/resend", "/api/other"};
    // Bits 1 to 3 of the selector pick the path. Bit 0 of more may then replace it with the
    // presets collection, with or without a trailing slash.
    request.path = paths[(selector >> 1) % 8];
    const uint8_t more = in.byte();
    if (more & 1) request.path = (more & 2) ? "/api/presets/" : "/api/presets";
    // A preset's path, its name escaped or not, as sent.
    if (more & 8) request.target = request.path + in.text(48);
    // A token: the one that may change, the view one, or a wrong one.
    static const char* const tokens[] = {"", "Bearer fuzz-token-0123456789abcdef", "Bearer fuzz-view-0123456789abcdef",
                                         "Bearer wrong-token-0123456789abcdef"};
    // Bits 4 and 5 of more pick the header; index 0 sends none.
    request.authorization = tokens[(more >> 4) & 3];
    request.cookie = in.text(64);
    request.origin = (selector & 0x10) ? "http://host" : "";
    request.host = "host";
    request.peer = "192.0.2.1";
    // The head's framing as the socket server sees it before reading a body.
    const std::string length = in.text(8);
    const std::string coding = in.text(8);
    // Bits 4, 5 and 6 of how decide whether a Content-Length, a Transfer-Encoding and a gzip
    // content coding are present. The first two carry fuzzed text.
    const Framing framing{request.method, (how & 0x10) ? &length : nullptr, (how & 0x20) ? &coding : nullptr,
                          (how & 0x40) ? "gzip" : "", static_cast<size_t>(how >> 7)};
    const auto refusal = refuseFraming(framing);
    // Any transfer coding counts as a body, and so does a length with any character other than
    // '0'. So "000" or an empty length means no body, while "0x" or "1" means one.
    const bool hasBody = framing.transferEncoding || (framing.contentLength &&
                                                       length.find_first_not_of('0') != std::string::npos);
    if (!methodTakesBody(request.method) && hasBody)
        fuzz::check(refusal && refusal->status == 400, "body on a method that takes none", request.method);
    // Whatever framing is refused, only these four statuses may be used.
    if (refusal) fuzz::check(refusal->status == 400 || refusal->status == 415 || refusal->status == 416 ||
                                 refusal->status == 501, "framing status", std::to_string(refusal->status));
    request.body = in.rest();
    checkParsers(request.body);

    CountingBackend backend;
    std::string console;
    Api api(backend, [&console](const std::string& line) { console += line + "\n"; });
    // The third field is true only for the view token; the other token may change state.
    api.tokens().replace({{"script", kToken, false}, {"panel", kViewToken, true}});
    const bool loggedIn = (selector & 0x20) != 0;
    // Logs in with a copy of the request, so host, origin and peer stay the same. The fuzzed
    // cookie is then replaced by the session cookie's name and value, taken from the first
    // response header up to its first ';'.
    if (loggedIn) {
        Request login = request;
        login.method = "POST";
        login.path = "/api/login";
        login.body = "{\"password\":\"" + kPassword + "\"}";
        login.authorization.clear();
        login.target.clear();
        const Response r = api.handle(login);
        fuzz::check(r.status == 204 && !r.headers.empty(), "login", std::to_string(r.status));
        const std::string& cookie = r.headers.front().second;
        request.cookie = cookie.substr(0, cookie.find(';'));
    }
    const Response r = api.handle(request);
    const int s = r.status;
    fuzz::check(s == 200 || s == 201 || s == 204 || s == 400 || s == 401 || s == 403 || s == 404 ||
                    s == 405 || s == 409 || s == 413 || s == 423 || s == 429 || s == 503,
                "status", std::to_string(s));
    // A preset recall counts as a route here. Preset changes are left out and checked on their own
    // below.
    const bool acted = backend.routes != 0 || backend.labels != 0 || backend.others != 0;
    // With no Authorization header, only a login session may change things. With a header, only
    // the changing token may, whatever cookie was sent.
    const bool mayChange = request.authorization.empty() ? loggedIn : request.authorization == tokens[1];
    if (!mayChange)
        fuzz::check(!acted && backend.presetChanges == 0, "no right to change", request.cookie + " " + request.authorization);
    // Preset changes are not part of this check.
    if (!methodTakesBody(request.method)) fuzz::check(!acted, "acted on a method that takes no body", request.method);
    if (!methodTakesBody(request.method) && !request.body.empty())
        fuzz::check(s == 400 || s == 413, "body on a method that takes none", request.method);
    // The refused token must not appear either.
    for (const std::string& secret : {kPassword, kToken, kViewToken, std::string("wrong-token-0123456789abcdef")})
        fuzz::check(console.find(secret) == std::string::npos, "secret in console", console);
    return 0;
}
