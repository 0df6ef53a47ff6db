#pragma once
// The metrics page (/metrics) in the Prometheus text format 0.0.4, made from plain values: no
// sockets, no hub, no lock. Every family has its # HELP and # TYPE lines; counters end in _total.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace web {

constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsSample {
    using PerFace = std::vector<std::pair<std::string, std::uint64_t>>;  // face name, count
    std::string serial = "down";  // "up", "stuck" or "down"
    std::uint64_t framesWritten = 0;
    std::uint64_t writeFailures = 0;
    std::uint64_t superseded = 0;
    std::uint64_t replugsLost = 0;
    std::uint64_t replugsRestored = 0;
    PerFace selections;
    PerFace refused;
    PerFace wrongPasswords;
    PerFace connected;  // a gauge
    std::array<std::uint64_t, 5> webRequests{};  // by status class, 1xx..5xx
    double uptimeSeconds = 0;
    std::string version;
};

std::string metricsText(const MetricsSample& sample);

}  // namespace web
