/*
 * Keeps the serial line's state. change is the one place the state moves: it holds changeMutex_,
 * so events reach the stream in the order of the changes. since_ has a mutex of its own, so a
 * reader of since() waits only for the time stamp and not for a change's console line or event. A
 * write that goes through ends only Stuck; one that fails turns Up or Down into Stuck.
 */
#include "app/LineState.h"

#include <utility>

#include "app/Events.h"

const char* LineState::name(State state) {
    switch (state) {
        case State::Up: return "up";
        case State::Stuck: return "stuck";
        case State::Down: break;
    }
    // Down, and any value outside the enum, gives "down".
    return "down";
}

LineState::LineState(State initial, std::string device, Console console, events::Stream* stream)
    : device_(std::move(device)), console_(std::move(console)), stream_(stream), state_(initial), since_(Clock::now()) {}

void LineState::opened() { change(State::Up, ""); }

void LineState::lost(bool said) {
    // An empty line means change writes nothing to the console.
    change(State::Down, said ? "" : "Serial device " + device_ + " lost: it no longer opens");
}

void LineState::writeEnded(bool through) {
    // The cheap case first: a write that went through on a line that is up changes nothing.
    const State now = state_.load();
    if (through) {
        if (now == State::Stuck) change(State::Up, "Serial device " + device_ + " takes bytes again");
        return;
    }
    if (now != State::Stuck)
        change(State::Stuck, "Serial device " + device_ +
                                 " stuck: open, but it takes no bytes (each write waits out its time-out)");
}

LineState::Clock::time_point LineState::since() const {
    std::lock_guard<std::mutex> lock(sinceMutex_);
    return since_;
}

void LineState::change(State to, const std::string& line) {
    std::lock_guard<std::mutex> order(changeMutex_);
    // A change to the current state is a no-op: no console line, no event, and since_ unchanged.
    if (state_.load() == to) return;
    state_ = to;
    Clock::time_point at;
    {
        std::lock_guard<std::mutex> lock(sinceMutex_);
        at = since_ = Clock::now();
    }
    if (!line.empty() && console_) console_(line);
    if (stream_) stream_->publish(events::LineChanged{to, at});
}
