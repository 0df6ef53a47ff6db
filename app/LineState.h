#pragma once
// The serial line's health as every face shows it: up, stuck or down.
//
//   up     the device is open and its latest write went through;
//   stuck  the device is open (or opens again) but does not take bytes: the latest write waited out
//          its time-out, or a restore after a reopen failed that way;
//   down   no device, or closed after a loss.
//
// Fed with each write's outcome on an open device and with the watcher's opens and losses; `stuck`
// ends with the next write that goes through. One console line marks each change into or out of
// `stuck` (the watcher says the ups and downs itself: "Serial device ... lost", "... back").
// Each change goes out as one event on the hub's stream (app/Events.h), in the order of the changes;
// publishing never waits, so a writer holding the serial lock is not held up by any face.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace events {
class Stream;
}

class LineState {
public:
    enum class State { Up, Stuck, Down };
    using Clock = std::chrono::system_clock;
    using Console = std::function<void(const std::string&)>;

    // "up", "stuck", "down": the words of the JSON state, /healthz and /metrics.
    static const char* name(State state);

    // Changes go to `stream` when given (the hub's, which outlives this).
    LineState(State initial, std::string device, Console console, events::Stream* stream = nullptr);
    LineState(const LineState&) = delete;
    LineState& operator=(const LineState&) = delete;

    // The device opened and the routing was restored: up.
    void opened();
    // The device went away or was closed after a loss: down. `said`: the loss has had its console
    // line already; otherwise (a stuck device that no longer opens) this says it.
    void lost(bool said = true);
    // A write on an open device ended: `through` false when it waited out its time-out.
    void writeEnded(bool through);

    State state() const { return state_.load(); }
    // When the state last changed (construction before any change).
    Clock::time_point since() const;

private:
    void change(State to, const std::string& line);

    const std::string device_;
    const Console console_;
    events::Stream* const stream_;
    std::atomic<State> state_;
    // Taken by every change, so that changes reach the stream in the order they were made.
    std::mutex changeMutex_;
    mutable std::mutex sinceMutex_;
    Clock::time_point since_;
};
