/*
 * Turns HTTP requests under /api into calls on a Backend and answers them in JSON. handle is the
 * entry point. It first checks the body's size and the method, then finds the caller. That is
 * either a bearer token, through tokenCaller and a limiter it shares with logins, or a session
 * cookie, through Sessions, whose entries carry the backend's password stamp. handle then
 * dispatches by path to login, the POST calls or presets. The parse functions turn a body into a
 * typed struct or a BodyError before the backend is touched, and routeFailure and presetRefused
 * map backend results to status codes.
 */
#include "web/WebApi.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "app/LabelText.h"

namespace web {

namespace {

using Json = nlohmann::json;

// Text of a JSON value; strings that are not valid UTF-8 are mended rather than thrown over.
std::string dump(const Json& json) {
    // -1 gives compact one-line JSON, and false leaves non-ASCII characters as UTF-8 instead of
    // escaping them.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The body as a JSON object; a BodyError when it is not one.
std::variant<Json, BodyError> parseObject(std::string_view body) {
    // The size is checked before parsing, so an oversized body is never parsed.
    if (body.size() > maxBodyBytes) return BodyError{"body too large"};
    // With exceptions off, malformed text gives a discarded value instead of throwing; that value
    // is tested next.
    Json json = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return BodyError{"body is not JSON"};
    // An array, string, number or null is valid JSON but refused here, because every body is an
    // object of named members.
    if (!json.is_object()) return BodyError{"body is not a JSON object"};
    return json;
}

// An integer member in [low, high]; nullopt when missing, not an integer, or out of range.
std::optional<int> intMember(const Json& object, const char* name, int low, int high) {
    const auto it = object.find(name);
    // is_number_integer is false for 1.0 and for "1", so neither counts as an integer.
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // A non-negative integer may be held as unsigned and is checked as uint64, so a value above
    // INT64_MAX cannot wrap. The low bound is clamped at 0 because no unsigned value lies below
    // it. Example: output 3 with high 2 gives nullopt.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v < static_cast<std::uint64_t>(std::max(low, 0)) || v > static_cast<std::uint64_t>(high))
            return std::nullopt;
        return static_cast<int>(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v < low || v > high) return std::nullopt;
    return static_cast<int>(v);
}

std::optional<std::string> stringMember(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Four 32-bit draws, each written as eight hex digits, give a 32-character lowercase hex token.
// The static device is shared by every call, and the mutex serialises the draws.
std::string randomToken() {
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard<std::mutex> lock(mutex);
    std::string token;
    // Nine bytes hold eight digits and the terminating zero.
    char hex[9];
    for (int i = 0; i < 4; ++i) {
        // %08x pads with zeros, so a small draw still takes eight digits.
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(device()));
        token += hex;
    }
    return token;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

Response jsonResponse(int status, const Json& body) {
    Response r;
    r.status = status;
    r.body = dump(body);
    return r;
}

// A 204 carries no body, so the content type is cleared as well.
Response noContent() {
    Response r;
    r.status = 204;
    r.contentType.clear();
    return r;
}

Json presetJson(const Preset& preset) {
    Json outputs = Json::object();
    // Only outputs whose input is not 0 are listed, keyed by the output's number as a string: a
    // preset that routes input 5 to output 2 alone gives {"2":5}.
    for (int o = 0; o < outputCount; ++o)
        if (const int in = preset.input[static_cast<size_t>(o)]; in != 0) outputs[std::to_string(o + 1)] = in;
    return Json{{"name", preset.name}, {"outputs", outputs}};
}

int hexDigit(char c) {
    // Any other character gives -1, which decodeSegment treats as a malformed escape.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Response errorResponse(int status, const std::string& reason) {
    return jsonResponse(status, Json{{"error", reason}});
}

std::string stateJson(const Snapshot& s) {
    Json inputs = Json::array();
    // Indexes are 1-based in the JSON: inputLabels[0] is input 1.
    for (int i = 0; i < inputCount; ++i)
        inputs.push_back({{"index", i + 1}, {"label", s.inputLabels[static_cast<size_t>(i)]}});
    Json outputs = Json::array();
    for (int o = 0; o < outputCount; ++o) {
        const int in = s.input[static_cast<size_t>(o)];
        const auto k = static_cast<size_t>(o);
        // lock is null when the output is not locked. When it is locked, lock is an object whose
        // holder may itself be null if no holder is known.
        const Json lock = s.locked[k] ? Json{{"holder", s.lockHolder[k].empty() ? Json(nullptr) : Json(s.lockHolder[k])}}
                                      : Json(nullptr);
        outputs.push_back({{"index", o + 1},
                           {"label", s.outputLabels[k]},
                           {"input", in >= 1 && in <= inputCount ? Json(in) : Json(nullptr)},
                           {"lock", lock},
                           {"by", s.routedBy[k].empty() ? Json(nullptr) : Json(s.routedBy[k])}});
    }
    Json presets = Json::array();
    for (const Preset& preset : s.presets) presets.push_back(presetJson(preset));
    Json client{{"state", s.clientState}, {"address", s.clientAddress}};
    Json state{{"inputs", inputs},
               {"outputs", outputs},
               {"serial", s.serial},
               {"serialSince", s.serialSince.empty() ? Json(nullptr) : Json(s.serialSince)},
               {"client", client},
               {"status", s.status},
               {"presets", presets}};
    return dump(state);
}

std::variant<LoginBody, BodyError> parseLogin(std::string_view body) {
    auto object = parseObject(body);
    // A BodyError passes through unchanged, so the caller sees parseObject's reason.
    if (auto* error = std::get_if<BodyError>(&object)) return *error;
    auto password = stringMember(std::get<Json>(object), "password");
    if (!password) return BodyError{"password missing"};
    return LoginBody{*password};
}

std::variant<RouteBody, BodyError> parseRoute(std::string_view body) {
    auto object = parseObject(body);
    if (auto* error = std::get_if<BodyError>(&object)) return *error;
    const Json& json = std::get<Json>(object);
    RouteBody route;
    // "both" is stored as output 0, and route sends it back as "both".
    if (stringMember(json, "output") == std::optional<std::string>("both")) {
        route.output = 0;
    } else if (auto output = intMember(json, "output", 1, outputCount)) {
        route.output = *output;
    } else {
        return BodyError{"output must be 1, 2 or \"both\""};
    }
    auto input = intMember(json, "input", 1, inputCount);
    if (!input) return BodyError{"input must be 1 to 16"};
    route.input = *input;
    return route;
}

std::variant<LabelBody, BodyError> parseLabel(std::string_view body) {
    auto object = parseObject(body);
    if (auto* error = std::get_if<BodyError>(&object)) return *error;
    const Json& json = std::get<Json>(object);
    LabelBody label;
    const auto kind = stringMember(json, "kind");
    // A missing or non-string kind is nullopt and differs from both strings, so *kind below always
    // has a value.
    if (kind != std::optional<std::string>("input") && kind != std::optional<std::string>("output"))
        return BodyError{"kind must be \"input\" or \"output\""};
    label.input = *kind == "input";
    // The range depends on the kind: index 3 is accepted for an input and refused for an output.
    auto index = intMember(json, "index", 1, label.input ? inputCount : outputCount);
    if (!index) return BodyError{label.input ? "index must be 1 to 16" : "index must be 1 or 2"};
    label.index = *index;
    auto text = stringMember(json, "label");
    // label::valid decides what a label may be; the message only restates those rules for the
    // user.
    if (!text || !label::valid(*text))
        return BodyError{"label must be 1 to 40 characters of text (letters with accents are fine; no control characters)"};
    label.label = *text;
    return label;
}

std::variant<PresetBody, BodyError> parsePreset(std::string_view body, bool create) {
    auto object = parseObject(body);
    if (auto* error = std::get_if<BodyError>(&object)) return *error;
    const Json& json = std::get<Json>(object);
    // Unknown members are refused rather than ignored, so a misspelt key gives an error instead of
    // silently changing nothing.
    for (const auto& item : json.items())
        if (item.key() != "name" && item.key() != "outputs" && item.key() != "from")
            return BodyError{"unknown member \"" + item.key() + "\" (a preset has name, outputs or from)"};
    PresetBody preset;
    // Presence is tested apart from type: a name that is present but not a string is always an
    // error, while a missing name is an error only on create.
    if (json.contains("name")) {
        preset.name = stringMember(json, "name");
        if (!preset.name) return BodyError{"name must be a string"};
    } else if (create) {
        return BodyError{"name missing"};
    }
    if (json.contains("from")) {
        // Only the string "current" is accepted.
        if (stringMember(json, "from") != std::optional<std::string>("current"))
            return BodyError{"from must be \"current\""};
        preset.fromCurrent = true;
    }
    if (const auto it = json.find("outputs"); it != json.end()) {
        if (preset.fromCurrent) return BodyError{"give outputs or from, not both"};
        // An empty object is refused too, because it would name no output.
        if (!it->is_object() || it->empty()) return BodyError{"outputs must name output \"1\", \"2\" or both"};
        std::array<int, outputCount> inputs{};
        for (const auto& item : it->items()) {
            const std::string& key = item.key();
            // The keys must be exactly "1" or "2"; "01" or " 1" are refused.
            if (key != "1" && key != "2") return BodyError{"outputs must name output \"1\", \"2\" or both"};
            const auto input = intMember(*it, key.c_str(), 1, inputCount);
            if (!input) return BodyError{"the input of output " + key + " must be 1 to 16"};
            // key[0] - '1' maps "1" to 0 and "2" to 1; an output that is not named stays 0 in
            // inputs.
            inputs[static_cast<size_t>(key[0] - '1')] = *input;
        }
        preset.outputs = inputs;
    }
    // A create needs a routing from somewhere. A change needs at least one thing to change, where
    // a new name counts.
    if (create && !preset.outputs && !preset.fromCurrent) return BodyError{"give outputs or \"from\":\"current\""};
    if (!create && !preset.name && !preset.outputs && !preset.fromCurrent)
        return BodyError{"give a new name, outputs or \"from\":\"current\""};
    return preset;
}

std::optional<std::string> decodeSegment(std::string_view segment) {
    std::string out;
    // Only %XX escapes are decoded; '+' stays '+' and every other byte passes through. Example:
    // a%2Fb gives a/b, while a%2 or a%zz gives nullopt.
    for (size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        // Two characters must follow the '%', so index i+2 must lie inside the segment.
        if (i + 2 >= segment.size()) return std::nullopt;
        const int hi = hexDigit(segment[i + 1]);
        const int lo = hexDigit(segment[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The decoded byte may be any value, '/' included.
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two hex digits; the loop's ++i then moves past them.
        i += 2;
    }
    return out;
}

std::variant<OutputBody, BodyError> parseOutput(std::string_view body) {
    auto object = parseObject(body);
    if (auto* error = std::get_if<BodyError>(&object)) return *error;
    auto output = intMember(std::get<Json>(object), "output", 1, outputCount);
    if (!output) return BodyError{"output must be 1 or 2"};
    return OutputBody{*output};
}

bool methodTakesBody(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

std::optional<Response> refuseFraming(const Framing& f) {
    // A body on a method that takes none is never read by the HTTP library: left on the
    // connection, it would be read as the next request (a request hidden inside another).
    if (!methodTakesBody(f.method)) {
        // A Content-Length made only of zeros, such as "0" or "000", means no body and is let
        // through. Any other digit refuses the request.
        const bool length = f.contentLength && f.contentLength->find_first_not_of('0') != std::string::npos;
        if (length || f.transferEncoding)
            return errorResponse(400, "a " + std::string(f.method) + " request takes no body");
    }
    // identity is the one content coding that leaves the body as it was sent.
    if (!f.contentEncoding.empty() && f.contentEncoding != "identity")
        return errorResponse(415, "encoded bodies are not taken");
    // A transfer coding other than chunked cannot be read (the library would read to the
    // connection's end): refused at once, as the standard says.
    if (f.transferEncoding && *f.transferEncoding != "chunked") {
        Response r;
        r.status = 501;
        r.contentType.clear();
        return r;
    }
    // A request for more than one range is answered 416, with no body.
    if (f.ranges > 1) {
        Response r;
        r.status = 416;
        r.contentType.clear();
        return r;
    }
    // nullopt means the framing is acceptable and the request may go on.
    return std::nullopt;
}

// ---- Sessions -------------------------------------------------------------------------------

Sessions::Sessions(Now now) : now_(std::move(now)) {}

void Sessions::prune(Clock::time_point now) {
    // A session ends once lifetime has passed since it started, however recently it was used; used
    // does not extend it.
    std::erase_if(sessions_, [now](const auto& entry) { return now - entry.second.started >= lifetime; });
}

std::string Sessions::create(std::size_t stamp) {
    // The time and the token are taken before the lock, so the random draw does not hold the
    // session mutex.
    const auto now = now_();
    std::string token = randomToken();
    std::lock_guard<std::mutex> lock(mutex_);
    prune(now);
    // Expired sessions are pruned first, so a live session is evicted only when maxSessions of
    // them remain.
    if (sessions_.size() >= maxSessions) {
        // A page in use (its stream checks its login at every beat) outlasts logins left unused,
        // such as a script's that logs in on every run.
        auto unused = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.used < b.second.used;
        });
        sessions_.erase(unused);
    }
    // started and used both begin at now. The stamp ties the session to the password stamp taken
    // at login.
    sessions_[token] = Session{now, now, stamp};
    return token;
}

bool Sessions::valid(const std::string& token, std::size_t stamp) {
    if (token.empty()) return false;
    const auto now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    // Age and a stamp that differs from the backend's current one both end the session. It is
    // erased at once, so the next lookup finds nothing.
    if (now - it->second.started >= lifetime || it->second.stamp != stamp) {
        sessions_.erase(it);
        return false;
    }
    // Only a successful check refreshes used, which is what create's eviction goes by.
    it->second.used = now;
    return true;
}

void Sessions::end(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(token);
}

size_t Sessions::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

// ---- Api ------------------------------------------------------------------------------------

Api::Api(Backend& backend, Console console, Now now)
    : backend_(backend), console_(std::move(console)), sessions_(now), limiter_(now) {}

// Putting the port in the cookie's name keeps servers on different ports of one host from
// overwriting each other's cookie, since browsers do not tell cookies apart by port. Port 8080
// gives cookieBase_8080.
void Api::useCookieFor(int port) { cookieName_ = std::string(cookieBase) + "_" + std::to_string(port); }

std::string Api::sessionToken(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        // Cookie items are split at ';' and their leading spaces are stripped, and the first item
        // named exactly name wins. Example: with name x_80, "a=1; x_80=tok" gives tok, while
        // x_8080=... does not match because the character after the name must be '='.
        const size_t end = std::min(header.find(';'), header.size());
        std::string_view item = header.substr(0, end);
        header.remove_prefix(std::min(end + 1, header.size()));
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        if (item.size() > name.size() && item.substr(0, name.size()) == name &&
            item[name.size()] == '=')
            return std::string(item.substr(name.size() + 1));
    }
    // Empty when the cookie is absent, which Sessions::valid refuses at once.
    return {};
}

bool Api::authorised(const Request& request) {
    // A bearer header decides on its own: a wrong token fails even when a valid cookie is also
    // sent.
    if (const auto bearer = bearerToken(request.authorization)) return tokens_.check(*bearer).has_value();
    return sessions_.valid(sessionToken(request.cookie, cookieName_), backend_.passwordStamp());
}

bool loopbackPeer(std::string_view address) {
    // Loopback is recognised by text alone: IPv4 127.x, IPv6 ::1, or IPv4-mapped ::ffff:127.x.
    return address == "::1" || address.substr(0, 4) == "127." || address.substr(0, 11) == "::ffff:127.";
}

bool Api::metricsAllowed(const Request& request) {
    // Reading the metrics changes nothing: a view token will do.
    return loopbackPeer(request.peer) || authorised(request);
}

bool Api::originAllowed(const Request& request) {
    if (request.origin.empty()) return true;
    if (request.host.empty()) return false;
    const std::string origin = lower(request.origin);
    const std::string host = lower(request.host);
    return origin == "http://" + host || origin == "https://" + host;
}

std::optional<std::variant<Api::Caller, Response>> Api::tokenCaller(const Request& request) {
    const auto bearer = bearerToken(request.authorization);
    if (!bearer) return std::nullopt;
    // A token is a password: wrong ones count towards the address's limit, and while the address
    // is shut out no token is looked at.
    bool firstRefusal = false;
    // The console gets a line only for a refusal the limiter marks as the first; later refusals of
    // the same shut-out get the 429 without a console line.
    if (limiter_.blocked(request.peer, &firstRefusal)) {
        if (firstRefusal)
            console_("Web: refused token from " + request.peer +
                     " (shut out for a minute after too many wrong passwords or tokens)");
        return errorResponse(429, "too many wrong passwords or tokens; try again in a minute");
    }
    const auto token = tokens_.check(*bearer);
    if (!token) {
        // failed counts the miss and reports whether this miss has just shut the address out,
        // which changes only the console line.
        const bool nowBlocked = limiter_.failed(request.peer);
        console_("Web: refused token from " + request.peer + " (wrong token" +
                 (nowBlocked ? "; shut out for a minute)" : ")"));
        return errorResponse(401, "wrong token");
    }
    // mayChange is false for a view token. who names the token and the address, never the secret.
    return Caller{"web token '" + token->name + "' " + request.peer, !token->viewOnly};
}

std::optional<Response> Api::admitStream(const Request& request) {
    if (auto caller = tokenCaller(request)) {
        // A refused token's 429 or 401 is passed on. An accepted token may stream whether or not
        // it is view-only.
        if (auto* refusal = std::get_if<Response>(&*caller)) return *refusal;
        return std::nullopt;
    }
    if (!originAllowed(request)) return errorResponse(403, "foreign origin");
    // Without a token, a stream must come from the page's own origin and carry a valid session
    // cookie.
    if (!authorised(request)) return errorResponse(401, "log in first");
    return std::nullopt;
}

Response Api::handle(const Request& request) {
    // The size is checked before anything else, authentication included, so an oversized body
    // costs nothing further.
    if (request.body.size() > maxBodyBytes) return errorResponse(413, "body too large");
    if (!request.body.empty() && !methodTakesBody(request.method))
        return errorResponse(400, "a " + request.method + " request takes no body");
    const bool post = request.method == "POST";
    // Only GET counts as reading. On the cookie path every other method must pass the Origin
    // check.
    const bool reads = request.method == "GET";
    Caller caller;
    if (auto token = tokenCaller(request)) {
        // No cookie, so no cross-site request: the Origin does not matter.
        if (auto* refusal = std::get_if<Response>(&*token)) return *refusal;
        caller = std::get<Caller>(*token);
    } else {
        // A GET from another origin is not refused here, but it still needs a valid cookie below.
        if (!reads && !originAllowed(request)) return errorResponse(403, "foreign origin");
        // Login is handled before the authorisation check because it is how a session starts.
        if (request.path == "/api/login") {
            if (!post) return errorResponse(405, "use POST");
            return login(request);
        }
        if (!authorised(request)) return errorResponse(401, "log in first");
        caller.who = "web " + request.peer;
    }
    const auto readOnly = [] { return errorResponse(403, "this token may only read"); };
    if (request.path == "/api/state") {
        if (!reads) return errorResponse(405, "use GET");
        Response r;
        r.body = stateJson(backend_.snapshot());
        return r;
    }
    // Reached only with a token, because the cookie path has already returned at the earlier login
    // check.
    if (request.path == "/api/login") {
        if (!post) return errorResponse(405, "use POST");
        return errorResponse(400, "a call with a token needs no login");
    }
    using Call = Response (Api::*)(const Request&, const Caller&);
    // Each of these paths takes POST only and needs a caller who may change things. The method is
    // checked first, so a view token sending GET gets 405, not 403.
    static const std::pair<const char*, Call> posts[] = {
        {"/api/logout", &Api::logout}, {"/api/route", &Api::route},   {"/api/label", &Api::label},
        {"/api/unlock", &Api::unlock}, {"/api/resend", &Api::resend},
    };
    for (const auto& [path, call] : posts) {
        if (request.path != path) continue;
        if (!post) return errorResponse(405, "use POST");
        if (!caller.mayChange) return readOnly();
        return (this->*call)(request, caller);
    }
    // /api/presets and every path under it go to presets, which splits the path itself.
    if (request.path == "/api/presets" || request.path.rfind("/api/presets/", 0) == 0) {
        // Reading presets is open to a view token; every other method needs mayChange.
        if (!reads && !caller.mayChange) return readOnly();
        return presets(request, caller);
    }
    return errorResponse(404, "no such call");
}

Response Api::login(const Request& request) {
    bool firstRefusal = false;
    // Uses the same limiter as tokenCaller, so wrong tokens and wrong passwords from one address
    // add up.
    if (limiter_.blocked(request.peer, &firstRefusal)) {
        if (firstRefusal)
            console_("Web: refused login from " + request.peer +
                     " (shut out for a minute after too many wrong passwords)");
        return errorResponse(429, "too many wrong passwords; try again in a minute");
    }
    auto body = parseLogin(request.body);
    if (auto* error = std::get_if<BodyError>(&body)) {
        // Counted as a wrong password: an endless run of them would be a console line each.
        const bool nowBlocked = limiter_.failed(request.peer);
        console_("Web: refused login from " + request.peer + " (" + error->reason +
                 (nowBlocked ? "; shut out for a minute)" : ")"));
        return errorResponse(400, error->reason);
    }
    // Taken before the check: a password changed in between ends the session at once, never later.
    const std::size_t stamp = backend_.passwordStamp();
    if (!backend_.passwordMatches(std::get<LoginBody>(body).password)) {
        // Only passwords that do not match are counted here; malformed bodies are not.
        wrongPasswords_.fetch_add(1, std::memory_order_relaxed);
        const bool nowBlocked = limiter_.failed(request.peer);
        console_("Web: refused login from " + request.peer + " (wrong password" +
                 (nowBlocked ? "; shut out for a minute)" : ")"));
        return errorResponse(401, "wrong password");
    }
    // The session gets the stamp taken before the check.
    const std::string token = sessions_.create(stamp);
    console_("Web: login from " + request.peer);
    Response r = noContent();
    // HttpOnly keeps the cookie from page scripts, and SameSite=Strict stops the browser from
    // sending it on cross-site requests. Max-Age counts seconds.
    r.headers.emplace_back("Set-Cookie", cookieName_ + "=" + token +
                                             "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                             std::to_string(Sessions::lifetime.count() * 3600));
    return r;
}

Response Api::logout(const Request& request, const Caller&) {
    // With no session cookie the token is empty and nothing is erased; the answer is the same
    // either way.
    sessions_.end(sessionToken(request.cookie, cookieName_));
    console_("Web: logout from " + request.peer);
    Response r = noContent();
    // An empty value with Max-Age=0 tells the browser to drop the cookie at once.
    r.headers.emplace_back("Set-Cookie", cookieName_ +
                                             "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    return r;
}

namespace {

// The answer to a selection (a route, a preset's recall, a resend) that did not go out whole; Ok
// is not one.
Response routeFailure(Backend::RouteResult result) {
    // Ok and BadIndex give the same 400. WriteFailed leaves the switch and falls through to the
    // 409 below it.
    switch (result) {
        case Backend::RouteResult::Ok:
        case Backend::RouteResult::BadIndex:
            return errorResponse(400, "no such output or input");
        case Backend::RouteResult::Locked:
            return errorResponse(423, "a router client holds the lock of this output");
        case Backend::RouteResult::LineDown:
            return errorResponse(409, "the serial line is down");
        case Backend::RouteResult::Busy:
            return errorResponse(409, "the serial line is busy (its writes wait out their time-out): nothing was sent");
        case Backend::RouteResult::Partial:
            return errorResponse(409, "the serial line is busy (its writes wait out their time-out): "
                                      "only output 1 was switched");
        case Backend::RouteResult::NoSuchPreset:
            return errorResponse(404, "no preset of this name");
        case Backend::RouteResult::WriteFailed:
            break;
    }
    return errorResponse(409, "the frame could not be written to the serial line");
}

Response presetRefused(Backend::PresetResult result) {
    // The reason text comes from PresetList for every result; the switch chooses only the status.
    const std::string reason = PresetList::reason(result);
    switch (result) {
        case Backend::PresetResult::BadName:
        case Backend::PresetResult::BadInputs:
            return errorResponse(400, reason);
        case Backend::PresetResult::NotFound:
            return errorResponse(404, reason);
        case Backend::PresetResult::Stopping:
            return errorResponse(503, reason);
        case Backend::PresetResult::Ok:
        // Exists, Full and Ok leave the switch and get 409.
        case Backend::PresetResult::Exists:
        case Backend::PresetResult::Full:
            break;
    }
    return errorResponse(409, reason);
}

}  // namespace

Response Api::route(const Request& request, const Caller& caller) {
    auto body = parseRoute(request.body);
    if (auto* error = std::get_if<BodyError>(&body)) return errorResponse(400, error->reason);
    const RouteBody& r = std::get<RouteBody>(body);
    const Backend::RouteResult result = backend_.route(r.output, r.input, caller.who);
    if (result != Backend::RouteResult::Ok) return routeFailure(result);
    // Output 0 stands for both outputs and is answered as "both".
    return jsonResponse(200, Json{{"output", r.output == 0 ? Json("both") : Json(r.output)}, {"input", r.input}});
}

// ---- Presets: /api/presets, /api/presets/{name}, /api/presets/{name}/recall ------------------

Response Api::presetAnswer(int status, const std::string& name) {
    // The preset is read back from a fresh snapshot, so the answer shows it as it is stored.
    const Snapshot now = backend_.snapshot();
    const Preset* preset = presetNamed(now.presets, name);
    if (!preset) return errorResponse(404, "no preset of this name");
    return jsonResponse(status, presetJson(*preset));
}

Response Api::presets(const Request& request, const Caller& caller) {
    // The name is taken from the path as sent: an escaped '/' (%2F) belongs to the name.
    std::string_view path = request.target.empty() ? std::string_view(request.path) : std::string_view(request.target);
    // The query is cut off. What follows /api/presets is the name and an optional action.
    path = path.substr(0, path.find('?'));
    constexpr std::string_view base = "/api/presets";
    // min keeps substr in range whatever the path's length.
    std::string_view rest = path.substr(std::min(base.size(), path.size()));
    // /api/presets and /api/presets/ both mean the whole list.
    if (rest.empty() || rest == "/") {
        if (request.method == "GET") {
            Json list = Json::array();
            for (const Preset& p : backend_.snapshot().presets) list.push_back(presetJson(p));
            return jsonResponse(200, list);
        }
        if (request.method != "POST") return errorResponse(405, "use GET or POST");
        auto body = parsePreset(request.body, true);
        if (auto* error = std::get_if<BodyError>(&body)) return errorResponse(400, error->reason);
        const PresetBody& b = std::get<PresetBody>(body);
        const Backend::PresetResult result = backend_.createPreset(b, caller.who);
        // From the current routing while no output's routing is known yet: there is nothing to keep.
        if (result == Backend::PresetResult::BadInputs && b.fromCurrent)
            return errorResponse(409, "the routing is not known yet: nothing to save");
        if (result != Backend::PresetResult::Ok) return presetRefused(result);
        // name has a value: parsePreset refuses a create without one.
        return presetAnswer(201, *b.name);
    }
    rest.remove_prefix(1);  // the '/'
    // Only the first '/' after the name splits the path. presets/a/recall gives name a and action
    // recall, while presets/a/b/c gives action b/c, which is refused below.
    const size_t slash = rest.find('/');
    const std::string_view action = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // The segment is decoded after the split, so a%2Fb is the single name a/b while a/b is name a
    // with action b.
    const auto name = decodeSegment(rest.substr(0, slash));
    // An empty name, as in /api/presets//recall, is refused here as well.
    if (!name || name->empty()) return errorResponse(400, "the preset's name in the path is not well escaped");
    if (!action.empty()) {
        if (action != "recall") return errorResponse(404, "no such call");
        if (request.method != "POST") return errorResponse(405, "use POST");
        // A recall switches routes, so its failures are answered through routeFailure.
        const Backend::RouteResult result = backend_.recallPreset(*name, caller.who);
        if (result != Backend::RouteResult::Ok) return routeFailure(result);
        return presetAnswer(200, *name);
    }
    if (request.method == "GET") return presetAnswer(200, *name);
    if (request.method == "DELETE") {
        const Backend::PresetResult result = backend_.deletePreset(*name, caller.who);
        if (result != Backend::PresetResult::Ok) return presetRefused(result);
        return noContent();
    }
    if (request.method != "PUT") return errorResponse(405, "use GET, PUT or DELETE");
    auto body = parsePreset(request.body, false);
    if (auto* error = std::get_if<BodyError>(&body)) return errorResponse(400, error->reason);
    const PresetBody& b = std::get<PresetBody>(body);
    const Backend::PresetResult result = backend_.changePreset(*name, b, caller.who);
    if (result == Backend::PresetResult::BadInputs && b.fromCurrent)
        return errorResponse(409, "the routing is not known yet: nothing to save");
    if (result != Backend::PresetResult::Ok) return presetRefused(result);
    // A PUT that renames is answered under the new name; otherwise under the name in the path.
    return presetAnswer(200, b.name.value_or(*name));
}

Response Api::unlock(const Request& request, const Caller& caller) {
    auto body = parseOutput(request.body);
    if (auto* error = std::get_if<BodyError>(&body)) return errorResponse(400, error->reason);
    const int output = std::get<OutputBody>(body).output;
    const std::string& who = caller.who;
    // holder is the lock's previous holder, or nullopt when the output was not locked; the answer
    // is 200 either way.
    const auto holder = backend_.forceUnlock(output, who);
    if (holder)
        console_("Web: lock of output " + std::to_string(output) + " (held by " + *holder + ") freed by " + who);
    return jsonResponse(200, Json{{"output", output}, {"heldBy", holder ? Json(*holder) : Json(nullptr)}});
}

Response Api::resend(const Request& request, const Caller& caller) {
    // An empty body is accepted. A non-empty one must be a JSON object, and its members are
    // ignored.
    if (!request.body.empty()) {
        auto object = parseObject(request.body);
        if (auto* error = std::get_if<BodyError>(&object)) return errorResponse(400, error->reason);
    }
    const std::string& who = caller.who;
    std::string sent;
    const auto result = backend_.resend(who, sent);
    // Ok with nothing sent means no routing was known. A failure with text in sent still gets a
    // console line for what did go out.
    if (result == Backend::RouteResult::Ok && sent.empty())
        return errorResponse(409, "the routing is not known yet: nothing to send again");
    if (!sent.empty()) console_("Web: the routing sent again by " + who + " (" + sent + ")");
    if (result != Backend::RouteResult::Ok) return routeFailure(result);
    return jsonResponse(200, Json{{"sent", sent}});
}

Response Api::label(const Request& request, const Caller& caller) {
    auto body = parseLabel(request.body);
    if (auto* error = std::get_if<BodyError>(&body)) return errorResponse(400, error->reason);
    const LabelBody& l = std::get<LabelBody>(body);
    // The body was checked: the record refuses a label only once the server is stopping.
    if (!backend_.setLabel(l.input, l.index, l.label, caller.who))
        return errorResponse(503, "the server is stopping");
    return jsonResponse(200, Json{{"kind", l.input ? "input" : "output"},
                                  {"index", l.index},
                                  {"label", l.label}});
}

}  // namespace web
