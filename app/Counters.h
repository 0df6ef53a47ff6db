#pragma once
// The server's running counts for monitoring (/metrics): each one an atomic bumped where its event
// happens anyway, read only when the metrics are asked for. Nothing here takes a lock.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace monitor {

// The faces a count may be kept for; the names are the `face` label of the metrics.
enum class Face { Line, Web, Router, Window, Mqtt };
constexpr std::size_t faceCount = 5;
constexpr std::array<const char*, faceCount> faceNames{"line", "web", "router", "window", "mqtt"};

// A face that was asked for on the command line (or by the configuration) and whether it serves.
enum class FaceServing : int { NotAsked, NotServing, Serving };

struct Counters {
    using Count = std::atomic<std::uint64_t>;
    Count framesWritten{0};       // commands the line took
    Count writeFailures{0};       // commands it did not (time-out, device gone, closed)
    Count superseded{0};          // selections replaced by a later one before they went out
    Count replugsLost{0};         // the device went away
    Count replugsRestored{0};     // it came back and the routing was restored
    std::array<Count, faceCount> selections{};
    std::array<Count, faceCount> refused{};         // connections the access rules closed
    std::array<Count, faceCount> wrongPasswords{};
    std::array<std::atomic<std::int64_t>, faceCount> connected{};  // faces that keep no count of their own
    std::array<Count, 5> webRequests{};             // answered, by status class 1xx..5xx
    std::array<std::atomic<FaceServing>, faceCount> serving{};
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The process's one set (in the program; the web module uses the program's).
Counters& counters();

inline void bump(std::atomic<std::uint64_t>& count) { count.fetch_add(1, std::memory_order_relaxed); }
inline void bump(std::array<std::atomic<std::uint64_t>, faceCount>& counts, Face face) {
    bump(counts[static_cast<std::size_t>(face)]);
}

// The face a record's source name stands for ("client 192.0.2.7" the line protocol, "web ...",
// "router ...", "window", "mqtt ..."); none for the server's own (start-up, a restore).
std::optional<Face> faceOfSource(std::string_view source);
// Counts one selection made for `who` (a record source name, as above); without it, for the
// current record source (Routing::Source: the driver's road names its caller that way).
void countSelection(std::string_view who);
void countSelection();

}  // namespace monitor
