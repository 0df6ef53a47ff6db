#pragma once
// The web face's request handling, apart from any socket: a request (method, path, a few headers,
// body, the peer's address) goes in, a response (status, body, headers) comes out. The socket server
// (WebServer) only translates between the HTTP library and these plain values, so every rule here
// (sessions, rate limit, Origin check, body parsing) is tested and fuzzed without a network.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/Presets.h"
#include "net/LoginLimiter.h"
#include "web/Health.h"
#include "web/Metrics.h"
#include "web/Tokens.h"

namespace web {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

constexpr int inputCount = 16;
constexpr int outputCount = 2;
constexpr size_t maxBodyBytes = 16 * 1024;

// What the page shows, taken from the hub in one go.
struct Snapshot {
    std::array<std::string, inputCount> inputLabels;
    std::array<std::string, outputCount> outputLabels;
    std::array<int, outputCount> input{};  // 1..16, 0 while unknown
    std::string serial = "down";  // "up", "stuck" or "down"
    // Who holds each output's lock, as the page names it ("192.0.2.5"); "" while unlocked.
    std::array<std::string, outputCount> lockHolder;
    std::array<bool, outputCount> locked{};
    std::array<std::string, outputCount> routedBy;  // who asked for the current input; "" unknown
    std::string serialSince;    // ISO 8601 UTC time of the last change, "" when not known
    std::string clientState;    // "waiting", "connected" or "off"
    std::string clientAddress;  // "" unless connected
    std::string status;         // the latest status line
    std::vector<Preset> presets;  // in their order
};
std::string stateJson(const Snapshot& snapshot);

// Request bodies. Each parser takes untrusted text and never throws.
struct RouteBody {
    int output = 0;  // 1, 2, or 0 for both
    int input = 0;   // 1..16
};
struct LabelBody {
    bool input = true;  // false: an output label
    int index = 0;
    std::string label;
};
struct OutputBody {
    int output = 0;  // 1 or 2
};
struct LoginBody {
    std::string password;
};
// What was wrong with a body, for the 400 answer.
struct BodyError {
    std::string reason;
};
std::variant<LoginBody, BodyError> parseLogin(std::string_view body);
std::variant<RouteBody, BodyError> parseRoute(std::string_view body);
std::variant<LabelBody, BodyError> parseLabel(std::string_view body);
std::variant<OutputBody, BodyError> parseOutput(std::string_view body);
// A preset's body: {"name":"Service","outputs":{"1":5,"2":7}} or {"name":"Service","from":"current"}.
// For a new preset (`create`) the name and one of outputs and from are needed; a change (PUT) gives
// any of them (a new name renames), but not outputs and from together. The name's rule is the
// store's (PresetList::validName); here it need only be a string.
struct PresetBody {
    std::optional<std::string> name;
    std::optional<std::array<int, outputCount>> outputs;  // 0: the output is not part of it
    bool fromCurrent = false;
};
std::variant<PresetBody, BodyError> parsePreset(std::string_view body, bool create);
// A path segment with its %XX escapes decoded ('+' stays '+'); nullopt for a bad escape.
std::optional<std::string> decodeSegment(std::string_view segment);

// Only these methods carry a request body; any other (GET, HEAD, OPTIONS, DELETE, ...) takes none.
bool methodTakesBody(std::string_view method);


// Wrong passwords per peer address: the fifth within a minute shuts the address out for a minute.
using LoginLimiter = net::LoginLimiter;

// The hub as the API needs it.
class Backend {
public:
    virtual ~Backend() = default;
    // Partial: the time ran out after output 1 was switched; output 2 was not.
    enum class RouteResult { Ok, BadIndex, Locked, LineDown, WriteFailed, Busy, Partial, NoSuchPreset };
    // Blocks while the frames go out. who: the console record's name ("web 192.0.2.7").
    virtual RouteResult route(int output, int input, const std::string& who) = 0;
    virtual bool setLabel(bool input, int index, const std::string& label, const std::string& who) = 0;
    virtual Snapshot snapshot() = 0;
    // Presets, by name (the case of letters aside). A change's body as parsePreset gave it; from
    // current takes the routing now (only the outputs whose routing is known).
    using PresetResult = PresetList::Result;
    virtual PresetResult createPreset(const PresetBody& body, const std::string& who) = 0;
    virtual PresetResult changePreset(const std::string& name, const PresetBody& body, const std::string& who) = 0;
    virtual PresetResult deletePreset(const std::string& name, const std::string& who) = 0;
    // Blocks while the frames go out.
    virtual RouteResult recallPreset(const std::string& name, const std::string& who) = 0;
    virtual bool passwordMatches(const std::string& given) = 0;
    // Changes whenever the password does, and never returns to an earlier value: a login made
    // before a new password no longer counts, even once the password is set back.
    virtual std::size_t passwordStamp() { return 0; }
    // The health check's and the metrics page's values, taken without a lock held for long. The
    // web face's own entries (it serving, its requests, connections, refusals and wrong passwords)
    // are the server's to add.
    virtual HealthSample health() { return {}; }
    virtual MetricsSample metrics() { return {}; }
    // Frees output's lock whoever holds it; the holder's name, or nullopt when it was not locked.
    virtual std::optional<std::string> forceUnlock(int output, const std::string& who) = 0;
    // Puts the routing every face believes in back on the line (both outputs, or the one known);
    // `sent` tells what went out ("output 1 <- input 3, output 2 <- input 7"), "" when nothing is
    // known. Blocks while the frames go out.
    virtual RouteResult resend(const std::string& who, std::string& sent) = 0;
};

// Logged-in browsers: random tokens that end after a fixed time, or as soon as the password they
// were made with has changed (`stamp`). The table is bounded: when it is full a new login pushes out
// the session that started first.
class Sessions {
public:
    static constexpr size_t maxSessions = 256;
    static constexpr std::chrono::hours lifetime{12};

    explicit Sessions(Now now);
    std::string create(std::size_t stamp = 0);
    bool valid(const std::string& token, std::size_t stamp = 0);
    void end(const std::string& token);
    size_t size() const;

private:
    void prune(Clock::time_point now);  // mutex_ held
    Now now_;
    mutable std::mutex mutex_;
    struct Session {
        Clock::time_point started;
        Clock::time_point used;  // last found valid: a full table gives up the longest unused first
        std::size_t stamp;
    };
    std::map<std::string, Session> sessions_;
};

struct Request {
    std::string method;  // "GET", "POST", "PUT", "DELETE"
    std::string path;    // decoded, without the query
    std::string target;  // as sent (escapes kept, query included); "" when not known: path is used
    std::string body;
    std::string cookie;  // the Cookie header, whole
    std::string origin;  // the Origin header, "" when absent
    std::string host;    // the Host header
    std::string peer;    // the peer's address, without port
    std::string authorization;  // the Authorization header, "" when absent
};

struct Response {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// How a request says its body is framed, as its head gives it, before any of the body is read.
struct Framing {
    std::string_view method;
    const std::string* contentLength = nullptr;     // the Content-Length header, null when absent
    const std::string* transferEncoding = nullptr;  // the Transfer-Encoding header, null when absent
    std::string_view contentEncoding;
    size_t ranges = 0;
};
// The answer to a request whose body cannot be read safely (the connection must end with it, as
// what follows on it would otherwise be read as the next request); nullopt when it can be served.
std::optional<Response> refuseFraming(const Framing& framing);

class Api {
public:
    // A browser keeps cookies per host, not per port: each server on a machine names its own.
    static constexpr const char* cookieBase = "kivo_session";
    using Console = std::function<void(const std::string&)>;

    Api(Backend& backend, Console console, Now now = Clock::now);

    // Every /api/ call except the event stream, which the socket server serves itself once
    // admitStream() lets it in; it ends once authorised() no longer holds.
    Response handle(const Request& request);
    // A valid session or token (of either kind); counts nothing.
    bool authorised(const Request& request);
    // nullopt: the stream may start; else the answer (a wrong token counts as a wrong password).
    std::optional<Response> admitStream(const Request& request);
    // True for a request without Origin (scripts) or from the page's own origin.
    static bool originAllowed(const Request& request);
    // Who may read the metrics page: a client on this machine (loopback), or one logged in.
    bool metricsAllowed(const Request& request);
    // Wrong passwords given at the login so far.
    std::uint64_t wrongPasswords() const { return wrongPasswords_.load(); }
    static std::string sessionToken(std::string_view cookieHeader, std::string_view name);
    // The session cookie's name for the server on `port` ("kivo_session_8080"); set before serving.
    void useCookieFor(int port);
    const std::string& cookieName() const { return cookieName_; }

    Sessions& sessions() { return sessions_; }
    LoginLimiter& limiter() { return limiter_; }
    TokenTable& tokens() { return tokens_; }

private:
    // Who calls, for the console ("web 192.0.2.7", "web token 'companion' 192.0.2.7"), and whether
    // they may change anything.
    struct Caller {
        std::string who;
        bool mayChange = true;
    };
    // A bearer token's caller, or the refusal (429 while shut out, 401 for a wrong token, which
    // counts); nullopt when the request carries no bearer token.
    std::optional<std::variant<Caller, Response>> tokenCaller(const Request& request);
    Response presets(const Request& request, const Caller& caller);
    // The preset as it is now, in the JSON form of the state; 404 when it has gone meanwhile.
    Response presetAnswer(int status, const std::string& name);
    Response login(const Request& request);
    Response logout(const Request& request, const Caller& caller);
    Response route(const Request& request, const Caller& caller);
    Response label(const Request& request, const Caller& caller);
    Response unlock(const Request& request, const Caller& caller);
    Response resend(const Request& request, const Caller& caller);

    Backend& backend_;
    std::string cookieName_ = cookieBase;
    Console console_;
    Sessions sessions_;
    LoginLimiter limiter_;
    std::atomic<std::uint64_t> wrongPasswords_{0};
    TokenTable tokens_;
};

// A peer address on this machine: 127.0.0.0/8 or ::1.
bool loopbackPeer(std::string_view address);

Response errorResponse(int status, const std::string& reason);

}  // namespace web
