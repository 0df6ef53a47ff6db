// The web API's rules without a network: request bodies, sessions, the login rate limit, the
// Origin check, the health check's answer and the metrics page's text and its readers.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "app/LabelText.h"
#include "web/WebApi.h"

namespace {


using namespace web;

// A backend for the calls a test does not make: each answers as if it worked.
struct QuietBackend : Backend {
    // Every override reports success or no error, so tests that derive from it only need to supply
    // the calls they use.
    std::optional<std::string> forceUnlock(int, const std::string&) override { return {}; }
    RouteResult resend(const std::string&, std::string&) override { return RouteResult::Ok; }
    PresetResult createPreset(const PresetBody&, const std::string&) override { return PresetResult::Ok; }
    PresetResult changePreset(const std::string&, const PresetBody&, const std::string&) override {
        return PresetResult::Ok;
    }
    PresetResult deletePreset(const std::string&, const std::string&) override { return PresetResult::Ok; }
    RouteResult recallPreset(const std::string&, const std::string&) override { return RouteResult::Ok; }
};


// Time starts 1000 hours past the clock's epoch. now() returns a function that reads t through
// this, so advancing t moves every holder's clock. The FakeClock must outlive Sessions and
// LoginLimiter.
struct FakeClock {
    Clock::time_point t = Clock::time_point() + std::chrono::hours(1000);
    Now now() {
        return [this] { return t; };
    }
};

TEST(WebBodies, RouteAndLabelAcceptOnlyWhatTheyShould) {
    auto route = [](const std::string& body) { return parseRoute(body); };
    ASSERT_TRUE(std::holds_alternative<RouteBody>(route(R"({"output":2,"input":7})")));
    EXPECT_EQ(std::get<RouteBody>(route(R"({"output":2,"input":7})")).output, 2);
    // "both" maps to output 0, while numbered outputs keep their own number.
    EXPECT_EQ(std::get<RouteBody>(route(R"({"input":16,"output":"both"})")).output, 0);
    // Refused: non-objects, missing fields, output 0 or 3, input outside 1..16, 5.0, numbers given
    // as strings, "BOTH" in capitals, and true. Also refused is a stray 0xFF byte after the
    // object. 18446744073709551617 is 2^64+1 and 4294967301 is 2^32+5: if wrapped to 64 or 32 bits
    // they would read as 1 and 5.
    for (const char* bad :
         {"", "{", "null", "[1,2]", R"("x")", R"({"output":1})", R"({"input":5})",
          R"({"output":0,"input":5})", R"({"output":3,"input":5})", R"({"output":1,"input":0})",
          R"({"output":1,"input":17})", R"({"output":1,"input":-1})", R"({"output":1,"input":5.0})",
          R"({"output":"1","input":5})", R"({"output":"BOTH","input":5})",
          R"({"output":1,"input":18446744073709551617})", R"({"output":1,"input":4294967301})",
          R"({"output":1,"input":true})", "{\"output\":1,\"input\":5}\xff"})
        EXPECT_TRUE(std::holds_alternative<BodyError>(route(bad))) << bad;

    const auto label = parseLabel(R"({"kind":"output","index":2,"label":"Projector"})");
    ASSERT_TRUE(std::holds_alternative<LabelBody>(label));
    // Kind "output" gives input false, and the index stays as given.
    EXPECT_FALSE(std::get<LabelBody>(label).input);
    EXPECT_EQ(std::get<LabelBody>(label).label, "Projector");
    const std::string forty(40, 'x');
    // Exactly forty ASCII characters on input 16 is accepted.
    EXPECT_TRUE(std::holds_alternative<LabelBody>(
        parseLabel(R"({"kind":"input","index":16,"label":")" + forty + "\"}")));
    // Counted in characters: forty accented letters are two bytes each, and fit.
    std::string fortyAccented;
    for (int i = 0; i < 40; ++i) fortyAccented += "\u00e9";
    const auto accented = parseLabel(R"({"kind":"input","index":1,"label":")" + fortyAccented + "\"}");
    ASSERT_TRUE(std::holds_alternative<LabelBody>(accented));
    // Forty two-byte characters pass the forty-character limit while taking 80 bytes.
    EXPECT_EQ(std::get<LabelBody>(accented).label.size(), 80u);
    EXPECT_EQ(std::get<LabelBody>(parseLabel(R"({"kind":"input","index":1,"label":"Cam\u00e9ra sc\u00e8ne"})")).label,
              "Cam\xc3\xa9ra sc\xc3\xa8ne");
    // Refused: a missing or empty label, 41 characters, a decoded tab, BEL or C1 control, and a
    // lone high surrogate. Also refused are output 3, input 17, an unknown kind and a missing
    // kind.
    for (const std::string& bad : std::vector<std::string>{
             R"({"kind":"input","index":3})", R"({"kind":"input","index":3,"label":""})",
          R"({"kind":"input","index":3,"label":")" + forty + "y\"}",
          R"({"kind":"input","index":3,"label":"tab\there"})",
          R"({"kind":"input","index":3,"label":"bell\u0007"})", R"({"kind":"input","index":3,"label":"c1\u0085"})",
          R"({"kind":"input","index":3,"label":"lone \ud800"})",
          R"({"kind":"output","index":3,"label":"x"})", R"({"kind":"input","index":17,"label":"x"})",
          R"({"kind":"router","index":1,"label":"x"})", R"({"index":1,"label":"x"})"})
        EXPECT_TRUE(std::holds_alternative<BodyError>(parseLabel(bad))) << bad;

    EXPECT_EQ(std::get<LoginBody>(parseLogin(R"({"password":"JVK"})")).password, "JVK");
    EXPECT_TRUE(std::holds_alternative<BodyError>(parseLogin(R"({"password":1})")));
    // A body one byte over maxBodyBytes is refused, even though it is only spaces.
    EXPECT_TRUE(std::holds_alternative<BodyError>(parseLogin(std::string(maxBodyBytes + 1, ' '))));
}

// The label rule itself, on raw bytes (the JSON parser already refuses some of these before it).
TEST(LabelText, ValidUtf8WithoutControlsUpToFortyCharacters) {
    // These cover two-, three- and four-byte sequences, and "~", the last printable ASCII
    // character before DEL.
    for (const char* good : {"Camera 3", "Cam\xc3\xa9ra sc\xc3\xa8ne", "\xe6\x98\xa0\xe5\x83\x8f", "\xf0\x9f\x8e\xa5 stage",
                             "~"})
        EXPECT_TRUE(label::valid(good)) << good;
    // Refused: empty, C0 controls, DEL, a C1 control, a line separator, a truncated sequence, a
    // lone continuation byte, overlong forms, an encoded surrogate, a value above U+10FFFF and a
    // 0xFF byte.
    for (const char* bad : {"", "tab\there", "new\nline", "del\x7f", "c1 \xc2\x85", "ls \xe2\x80\xa8",
                            "cut \xc3", "lone \xa9", "overlong \xc0\xaf", "overlong \xe0\x80\xaf",
                            "surrogate \xed\xa0\x80", "too big \xf4\x90\x80\x80", "\xff"})
        EXPECT_FALSE(label::valid(bad)) << bad;
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "\xf0\x9f\x8e\xa5";  // four bytes each
    // Forty four-byte characters are 160 bytes but still pass, so the limit counts characters, not
    // bytes. A 41st character of any width fails.
    EXPECT_TRUE(label::valid(forty));
    EXPECT_FALSE(label::valid(forty + "x"));
}

// What the server refuses from a request's head before reading a body: above all a body on a
// method that takes none, which would be read as the next request on the connection.
TEST(WebFraming, BodiesOnlyWhereAMethodTakesOne) {
    const std::string five = "5", zero = "0", chunked = "chunked", identity = "identity";
    // A test reads 0 when refuseFraming returns nothing, and otherwise the status it carries.
    auto status = [](Framing f) { const auto r = refuseFraming(f); return r ? r->status : 0; };
    for (const char* method : {"GET", "HEAD", "OPTIONS", "DELETE", "TRACE"}) {
        // Methods without a body get 400 for a non-zero length or chunked. A length of zero or no
        // framing at all passes.
        EXPECT_EQ(status({method, &five, nullptr, "", 0}), 400) << method;
        EXPECT_EQ(status({method, nullptr, &chunked, "", 0}), 400) << method;
        EXPECT_EQ(status({method, &zero, nullptr, "", 0}), 0) << method;  // an empty body is no body
        EXPECT_EQ(status({method, nullptr, nullptr, "", 0}), 0) << method;
    }
    EXPECT_EQ(status({"POST", &five, nullptr, "", 0}), 0);
    EXPECT_EQ(status({"POST", nullptr, &chunked, "", 0}), 0);
    // POST takes a length or chunked. "identity" in that slot gives 501, "gzip" in the fourth
    // field gives 415, and 2 in the last field gives 416.
    EXPECT_EQ(status({"POST", nullptr, &identity, "", 0}), 501);
    EXPECT_EQ(status({"POST", &five, nullptr, "gzip", 0}), 415);
    EXPECT_EQ(status({"GET", nullptr, nullptr, "", 2}), 416);

    // Api::handle too: a GET given a body switches nothing.
    Request r;
    r.method = "GET";
    r.path = "/api/route";
    r.body = R"({"output":1,"input":2})";
    struct NoBackend : QuietBackend {
        // Reaching route fails the test, so the 400 below proves the GET body switched nothing.
        RouteResult route(int, int, const std::string&) override { ADD_FAILURE(); return RouteResult::Ok; }
        bool setLabel(bool, int, const std::string&, const std::string&) override { return false; }
        Snapshot snapshot() override { return {}; }
        bool passwordMatches(const std::string&) override { return false; }
    } backend;
    Api api(backend, [](const std::string&) {});
    EXPECT_EQ(api.handle(r).status, 400);
}

TEST(WebSessions, EndAfterTwelveHoursAndStayBounded) {
    FakeClock clock;
    Sessions sessions(clock.now());
    const std::string first = sessions.create();
    // A token is 32 characters, and each create gives a different one.
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(sessions.create(), first);
    clock.t += Sessions::lifetime - std::chrono::seconds(1);
    // A session is valid up to one second before lifetime and invalid at exactly lifetime.
    EXPECT_TRUE(sessions.valid(first));
    clock.t += std::chrono::seconds(1);
    EXPECT_FALSE(sessions.valid(first));
    EXPECT_FALSE(sessions.valid(""));

    // A full table gives up the session unused the longest, never one in use however old.
    const std::string inUse = sessions.create();
    // This adds 50 more sessions than the table holds, each 1 ms newer. The valid() check every
    // 100 creations is the use that keeps inUse from being the longest unused.
    for (size_t i = 0; i < Sessions::maxSessions + 50; ++i) {
        clock.t += std::chrono::milliseconds(1);
        sessions.create();
        if (i % 100 == 0) {
            EXPECT_TRUE(sessions.valid(inUse));
        }
    }
    EXPECT_LE(sessions.size(), Sessions::maxSessions);
    EXPECT_TRUE(sessions.valid(inUse));
    const std::string last = sessions.create();
    EXPECT_TRUE(sessions.valid(last));
    // end invalidates a session at once, whatever its age.
    sessions.end(last);
    EXPECT_FALSE(sessions.valid(last));
}

TEST(WebLoginLimiter, FiveWrongWithinAMinuteShutTheAddressOutForAMinute) {
    FakeClock clock;
    LoginLimiter limiter(clock.now());
    // Four failures, then the window passes: no block.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.failed("192.0.2.1"));
    clock.t += LoginLimiter::window;
    // After a full window the count starts over, so this is failure one, not five.
    EXPECT_FALSE(limiter.failed("192.0.2.1"));
    EXPECT_FALSE(limiter.blocked("192.0.2.1"));

    for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.failed("192.0.2.1"));
    // This is the fifth within the window: one at 657, three at 660, then this one.
    EXPECT_TRUE(limiter.failed("192.0.2.1"));
    bool first = false;
    // first is set true only on the first blocked() query after the block began.
    EXPECT_TRUE(limiter.blocked("192.0.2.1", &first));
    EXPECT_TRUE(first);
    EXPECT_TRUE(limiter.blocked("192.0.2.1", &first));
    EXPECT_FALSE(first);
    EXPECT_FALSE(limiter.blocked("192.0.2.2"));  // another address is not affected
    // A block lasts exactly LoginLimiter::block: one second short, the address is still shut out.
    clock.t += LoginLimiter::block - std::chrono::seconds(1);
    EXPECT_TRUE(limiter.blocked("192.0.2.1"));
    clock.t += std::chrono::seconds(1);
    EXPECT_FALSE(limiter.blocked("192.0.2.1"));

    // Many addresses: the table stays bounded, and neither a block made before them nor one after
    // is forgotten for them.
    for (int i = 0; i < 5; ++i) limiter.failed("192.0.2.8");
    for (int i = 0; i < 3000; ++i) {
        clock.t += std::chrono::milliseconds(1);
        limiter.failed("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    }
    for (int i = 0; i < 5; ++i) limiter.failed("192.0.2.9");
    EXPECT_LE(limiter.size(), LoginLimiter::maxAddresses);
    EXPECT_TRUE(limiter.blocked("192.0.2.8"));
    EXPECT_TRUE(limiter.blocked("192.0.2.9"));
}

TEST(WebRequests, CookieAndOrigin) {
    // The cookie is found by its exact name among "; "-separated pairs. The name carries the port,
    // so the other port's cookie does not match.
    EXPECT_EQ(Api::sessionToken("a=1; kivo_session_8080=abc; b=2", "kivo_session_8080"), "abc");
    EXPECT_EQ(Api::sessionToken("kivo_session_8080=xyz", "kivo_session_8080"), "xyz");
    // Names that merely contain the wanted one, before or after, do not match.
    EXPECT_EQ(Api::sessionToken("xkivo_session_8080=abc; kivo_session_8080x=d", "kivo_session_8080"), "");
    EXPECT_EQ(Api::sessionToken("kivo_session_8081=abc", "kivo_session_8080"), "");  // the other server's
    EXPECT_EQ(Api::sessionToken("", "kivo_session_8080"), "");

    Request r;
    r.host = "kivo.local:8080";
    EXPECT_TRUE(Api::originAllowed(r));  // scripts send no Origin
    r.origin = "http://KIVO.local:8080";
    // The Origin host and port are compared with Host regardless of case.
    EXPECT_TRUE(Api::originAllowed(r));
    for (const char* foreign : {"http://kivo.local:8081", "http://evil.example", "null",
                                "http://kivo.local:8080.evil.example", "file://"}) {
        r.origin = foreign;
        EXPECT_FALSE(Api::originAllowed(r)) << foreign;
    }
    r.host.clear();
    r.origin = "http://kivo.local:8080";
    // With no Host, no Origin can match.
    EXPECT_FALSE(Api::originAllowed(r));
}

TEST(WebMonitoring, HealthAnswerNamesWhatIsWrong) {
    HealthSample sample;
    sample.serial = "up";
    sample.faces = {{"line", true}, {"web", true}};
    HealthAnswer a = healthAnswer(sample);
    EXPECT_EQ(a.status, 200);
    // serialSince is null when nothing sets it, and each face reports "serving".
    EXPECT_EQ(a.body, R"({"status":"ok","serial":"up","serialSince":null,"faces":{"line":"serving","web":"serving"}})");
    sample.serial = "stuck";
    a = healthAnswer(sample);
    // A stuck line alone gives 503 with "warning".
    EXPECT_EQ(a.status, 503);
    EXPECT_NE(a.body.find(R"("status":"warning")"), std::string::npos) << a.body;
    // A face not serving outweighs a stuck line.
    sample.faces.push_back({"router", false});
    a = healthAnswer(sample);
    EXPECT_NE(a.body.find(R"("status":"critical")"), std::string::npos) << a.body;
    // problems lists the serial problem before the face problem, each in plain words.
    EXPECT_NE(a.body.find(R"("problems":["serial line stuck: open, but it takes no bytes","router face not serving"])"),
              std::string::npos)
        << a.body;
    sample.serial = "down";
    sample.faces.pop_back();
    a = healthAnswer(sample);
    // A down line is critical even with every face serving.
    EXPECT_EQ(a.status, 503);
    EXPECT_NE(a.body.find(R"("status":"critical","serial":"down")"), std::string::npos) << a.body;
}

TEST(WebMonitoring, MetricsTextEscapesLabelsAndMarksOneState) {
    MetricsSample m;
    m.serial = "stuck";
    m.version = "1.0 \"test\"\\\nx";
    m.selections = {{"web", 3}};
    const std::string text = metricsText(m);
    // Each of the three serial states gets a line, with 1 on the current state and 0 on the
    // others.
    EXPECT_NE(text.find("kivonet_serial_state{state=\"up\"} 0\nkivonet_serial_state{state=\"stuck\"} 1\n"
                        "kivonet_serial_state{state=\"down\"} 0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("kivonet_build_info{version=\"1.0 \\\"test\\\"\\\\\\nx\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE kivonet_selections_total counter\nkivonet_selections_total{face=\"web\"} 3\n"),
              std::string::npos)
        << text;
}

TEST(WebMonitoring, MetricsForLoopbackOrALogin) {
    struct Hub : QuietBackend {
        RouteResult route(int, int, const std::string&) override { return RouteResult::Ok; }
        bool setLabel(bool, int, const std::string&, const std::string&) override { return true; }
        Snapshot snapshot() override { return {}; }
        bool passwordMatches(const std::string& given) override { return given == "pw"; }
    } hub;
    Api api(hub, [](const std::string&) {});
    Request r;
    // Any 127.x.x.x address, ::1 and the v4-mapped form of a loopback address may read the
    // metrics.
    for (const char* local : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
        r.peer = local;
        EXPECT_TRUE(api.metricsAllowed(r)) << local;
    }
    // "1127.0.0.1" is refused, so the address is not matched on a "127." substring.
    for (const char* remote : {"192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7", "1127.0.0.1"}) {
        r.peer = remote;
        EXPECT_FALSE(api.metricsAllowed(r)) << remote;
    }
    r.peer = "192.0.2.7";
    r.method = "POST";
    r.path = "/api/login";
    r.body = R"({"password":"pw"})";
    const Response login = api.handle(r);
    ASSERT_EQ(login.status, 204);
    // The first header's value starts with name=token. The part before ';' is what a browser would
    // send back as the cookie.
    const std::string cookie = login.headers.at(0).second;
    r.cookie = cookie.substr(0, cookie.find(';'));
    EXPECT_TRUE(api.metricsAllowed(r));
    // A view token reads the metrics too; a wrong one does not.
    r.cookie.clear();
    api.tokens().replace({{"prometheus", std::string(30, 'p'), true}});
    // The third field true marks the token view only; a view token still reads the metrics.
    r.authorization = "Bearer " + std::string(30, 'p');
    EXPECT_TRUE(api.metricsAllowed(r));
    r.authorization = "Bearer " + std::string(30, 'q');
    EXPECT_FALSE(api.metricsAllowed(r));
}

}  // namespace

namespace {

TEST(WebTokens, TheTokenFileTakesOnlyWellFormedLines) {
    const std::string a(24, 'a'), b = "B-" + std::string(30, 'b'), c(26, 'c');
    // The file starts with a BOM and a # comment, uses CR LF on some lines, has a blank line, tabs
    // and spaces around fields, a view suffix and an unterminated last line.
    const std::string text = "\xEF\xBB\xBF# tokens\r\n"
                             "companion " + a + "\r\n"
                             "\n"
                             "  ha\t" + b + "  view\n"
                             "short " + std::string(23, 's') + "\n"
                             "bad!name " + c + "\n"
                             "companion " + c + "\n"
                             "other " + a + "\n"
                             "x " + c + " edit\n"
                             "holds-" + std::string(24, 'e') + " " + std::string(24, 'f') + "\n"
                             "leaky " + std::string(24, 'e') + "\n"  // its token is in the name above
                             "last " + c;  // no line end
    const TokenFile file = parseTokenFile(text);
    // Four lines become tokens, in file order.
    ASSERT_EQ(file.tokens.size(), 4u);
    EXPECT_EQ(file.tokens[0].name, "companion");
    EXPECT_EQ(file.tokens[0].secret, a);
    EXPECT_FALSE(file.tokens[0].viewOnly);
    EXPECT_EQ(file.tokens[1].name, "ha");
    EXPECT_TRUE(file.tokens[1].viewOnly);
    EXPECT_EQ(file.tokens[3].name, "last");
    ASSERT_EQ(file.problems.size(), 6u);
    EXPECT_EQ(file.problems[0].rfind("line 5: ", 0), 0u) << file.problems[0];
    // No problem text may quote a secret, including leaky's secret, which also appears inside the
    // holds- line's name.
    for (const std::string& problem : file.problems)
        for (const std::string& secret : {a, b, c, std::string(23, 's'), std::string(24, 'e')})
            EXPECT_EQ(problem.find(secret), std::string::npos) << problem;

    TokenTable table;
    table.replace(file.tokens);
    EXPECT_EQ(table.check(b)->name, "ha");
    // check wants the whole secret: one character short, or empty, matches nothing.
    EXPECT_FALSE(table.check(b.substr(1)));
    EXPECT_FALSE(table.check(""));

    EXPECT_EQ(bearerToken("Bearer " + a), a);
    // The scheme word matches in any case, and extra spaces around the token are trimmed.
    EXPECT_EQ(bearerToken("bearer  " + a + " "), a);
    // Refused: no token, another scheme, and "Bearerx", which has no space after the scheme.
    for (const char* bad : {"", "Bearer", "Bearer ", "Basic dXNlcjpwdw==", "Bearerx"})
        EXPECT_FALSE(bearerToken(bad)) << bad;
}

TEST(WebBodies, PresetBodiesAndEscapedNames) {
    // The second argument is true when creating. Output keys "1" and "2" fill array slots 0 and 1.
    const auto created = parsePreset(R"({"name":"Service","outputs":{"1":5,"2":7}})", true);
    ASSERT_TRUE(std::holds_alternative<PresetBody>(created));
    EXPECT_EQ(*std::get<PresetBody>(created).outputs, (std::array<int, 2>{5, 7}));
    // from "current" sets fromCurrent instead of giving outputs.
    const auto current = parsePreset(R"({"name":"Now","from":"current"})", true);
    ASSERT_TRUE(std::holds_alternative<PresetBody>(current));
    EXPECT_TRUE(std::get<PresetBody>(current).fromCurrent);
    const auto renamed = parsePreset(R"({"name":"Show"})", false);
    ASSERT_TRUE(std::holds_alternative<PresetBody>(renamed));
    EXPECT_FALSE(std::get<PresetBody>(renamed).outputs);
    // When changing, a name or outputs alone is enough, and an output not given reads as 0.
    EXPECT_EQ(*std::get<PresetBody>(parsePreset(R"({"outputs":{"2":16}})", false)).outputs,
              (std::array<int, 2>{0, 16}));
    // For creating, a name and exactly one of outputs or from are needed. Outputs must be an
    // object keyed 1 or 2 with inputs 1..16, from accepts only "current", and no extra key is
    // allowed.
    for (const char* bad : {R"({"name":"Service"})", R"({"outputs":{"1":5}})", R"({"name":5,"outputs":{"1":5}})",
                            R"({"name":"S","outputs":{}})", R"({"name":"S","outputs":{"3":5}})",
                            R"({"name":"S","outputs":{"1":17}})", R"({"name":"S","outputs":{"1":"5"}})",
                            R"({"name":"S","outputs":[5,7]})", R"({"name":"S","from":"now"})",
                            R"({"name":"S","from":"current","outputs":{"1":5}})",
                            R"({"name":"S","outputs":{"1":5},"extra":1})", "[]"})
        EXPECT_TRUE(std::holds_alternative<BodyError>(parsePreset(bad, true))) << bad;
    EXPECT_TRUE(std::holds_alternative<BodyError>(parsePreset("{}", false)));

    // %2F decodes to a slash within the segment, and + stays a plus sign rather than becoming a
    // space.
    EXPECT_EQ(decodeSegment("Camera%202%2Fleft+x"), "Camera 2/left+x");
    // A % without two hex digits after it is refused, wherever it falls.
    for (const char* bad : {"%", "%2", "%zz", "a%2"}) EXPECT_FALSE(decodeSegment(bad)) << bad;
}

}  // namespace
