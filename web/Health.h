#pragma once
// The health check's answer (/healthz), made from plain values: no sockets, no hub, no lock.
//
// 200 with {"status":"ok","serial":"up",...} while the serial line is up and every face that was
// asked for serves; otherwise 503 with the same body, "status" "warning" (the line is stuck) or
// "critical" (it is down, or a face does not serve), and "problems" naming each thing that is wrong.
#include <string>
#include <vector>

namespace web {

struct FaceHealth {
    std::string name;  // "line", "web", "router"
    bool serving = false;
};

struct HealthSample {
    std::string serial = "down";  // "up", "stuck" or "down"
    std::string serialSince;      // ISO 8601 UTC, "" when not known
    std::vector<FaceHealth> faces;  // the faces that were asked for
};

struct HealthAnswer {
    int status = 200;
    std::string body;
};

HealthAnswer healthAnswer(const HealthSample& sample);

}  // namespace web
