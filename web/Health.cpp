#include "web/Health.h"

#include <nlohmann/json.hpp>

namespace web {

HealthAnswer healthAnswer(const HealthSample& sample) {
    using Json = nlohmann::ordered_json;  // "status" first, as a reader expects it
    Json problems = Json::array();
    // The worst of what is wrong decides: a face that does not serve or a line that is down is
    // critical, a stuck line (open, but not taking bytes) a warning.
    bool critical = false;
    if (sample.serial == "stuck") {
        problems.push_back("serial line stuck: open, but it takes no bytes");
    } else if (sample.serial != "up") {
        problems.push_back("serial line down");
        critical = true;
    }
    Json faces = Json::object();
    for (const FaceHealth& face : sample.faces) {
        faces[face.name] = face.serving ? "serving" : "not serving";
        if (!face.serving) {
            problems.push_back(face.name + " face not serving");
            critical = true;
        }
    }
    const bool ok = problems.empty();
    Json body{{"status", ok ? "ok" : critical ? "critical" : "warning"},
              {"serial", sample.serial},
              {"serialSince", sample.serialSince.empty() ? Json(nullptr) : Json(sample.serialSince)},
              {"faces", faces}};
    if (!ok) body["problems"] = problems;
    return {ok ? 200 : 503, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace web
