#pragma once
// The hub's one stream of changes. Every change the faces follow is one typed event: the routing
// record (routes, labels, locks and presets, who asked included), the serial line's state (up,
// stuck, down), the line-protocol client's state and the status line. Every face, the window's
// model, the state saver and the service status take their changes from here, through one registry
// with one contract:
//
// - Observers are called on the stream's own thread ("events"), one call at a time, with every
//   event published after they subscribed, in the order published. No lock of the hub, the record
//   or the stream is held during a call: an observer may read the hub, publish, subscribe or
//   unsubscribe (itself included).
// - When unsubscribe (or the Subscription's end) returns, the observer is not running and is never
//   called again. Called on the stream's thread (from inside an observer) it cannot wait for the
//   call in progress, which is its own: it returns at once with the same promise for later events.
// - publish never waits for an observer. Events not yet delivered are bounded: past `bound` of
//   them (an observer is slow: each should hand its work to its own thread or loop and return),
//   the backlog is folded to one event per kind, each at the place of its kind's latest: routing
//   events become one with every change among them and the latest state and source; the others
//   keep their latest. Observers then miss steps in between, never the state they end on; a
//   console line says so, at most once a minute.
// - Meanwhile a slow observer holds up the others by its own calls only: the stream never holds
//   them up beyond that, and the hub not at all.
// - A status line never carries a password: the event's text is as every face shows it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/LineState.h"
#include "app/Routing.h"

namespace events {

// The line-protocol client: none allowed, waiting for one, or connected.
enum class ClientState { Off, Waiting, Connected };

struct RoutingChanged {
    std::vector<Routing::Change> changes;
    Routing::State state;  // right after the changes
    std::string who;       // who asked: "window", "router 127.0.0.1:51234", "web 1.2.3.4", ...
};
struct LineChanged {
    ::LineState::State state;  // up, stuck or down
    std::chrono::system_clock::time_point since;
};
struct ClientChanged {
    ClientState state;
    std::string address;  // the client's, while connected
};
struct StatusChanged {
    std::string text;  // as every face may show it: a password stands as "***"
};

using Event = std::variant<RoutingChanged, LineChanged, ClientChanged, StatusChanged>;

class Stream;

// Ends an observer's calls when it goes (or on reset()).
class Subscription {
public:
    Subscription() = default;
    Subscription(Stream* stream, int token) : stream_(stream), token_(token) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    void reset();
    explicit operator bool() const { return stream_ != nullptr; }

private:
    Stream* stream_ = nullptr;
    int token_ = 0;
};

class Stream {
public:
    using Observer = std::function<void(const Event&)>;
    using Console = std::function<void(const std::string&)>;
    static constexpr std::size_t defaultBound = 1024;

    using Subscription = events::Subscription;

    explicit Stream(Console console = {}, std::size_t bound = defaultBound);
    // Delivers what is queued, then ends the thread.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    [[nodiscard]] Subscription subscribe(Observer observer);
    void unsubscribe(int token);

    // Queues the event and wakes the stream's thread.
    void publish(Event event);
    // Queues the event without waking the thread: whoever posts calls wake() soon after (a command
    // wakes it once its frames are out, never between a frame and its pause).
    void post(Event event);
    void wake();

    // Waits until every event so far has been delivered (at once on the stream's thread), or until
    // `limit`; false when the time ran out.
    bool flush(std::chrono::milliseconds limit = std::chrono::hours(1));
    bool onStreamThread() const { return std::this_thread::get_id() == threadId_.load(); }
    // Events folded into others because the backlog was full (since the start).
    std::uint64_t folded() const;

private:
    struct Queued {
        std::uint64_t seq;
        Event event;
    };
    struct Entry {
        std::shared_ptr<Observer> observer;  // shared with a call in progress: state it keeps lasts
        std::uint64_t from;  // the first event's number it is to hear
    };
    void enqueue(Event event);
    void fold();
    void run();

    const Console console_;
    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Queued> queue_;
    std::map<int, Entry> observers_;
    std::uint64_t nextSeq_ = 0;
    std::uint64_t delivered_ = 0;  // every event numbered below this has been delivered
    std::uint64_t folded_ = 0;
    std::chrono::steady_clock::time_point foldSaidAt_{};
    int nextToken_ = 1;
    int running_ = 0;  // the observer being called, 0 when none
    bool stopping_ = false;
    std::atomic<std::thread::id> threadId_{};
    std::thread thread_;
};

}  // namespace events
