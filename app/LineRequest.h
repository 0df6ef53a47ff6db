#pragma once
// A face's request for the serial line, and what became of it, as values: the faces we added (the
// router face, the web page and those after them) hand the hub one of these instead of reaching for
// the line themselves.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/Routing.h"

struct LineRequest {
    // One frame: output 1 or 2 shows input 1..16.
    struct Pick {
        int output;
        int input;
        friend bool operator==(const Pick&, const Pick&) = default;
    };
    // Written in this order, together: nothing else reaches the line between them.
    std::vector<Pick> picks;
    // Who asked, as the console record names it: "router 127.0.0.1:51234", "web 192.0.2.7".
    std::string who;
    // The lock holder asking; 0: nobody holds a lock. Ignored with locksChecked.
    Routing::ClientId requester = 0;
    // The face checked the locks when it accepted the request (the router protocol answers ACK
    // then): a lock taken since does not hold it back.
    bool locksChecked = false;
    // For the whole request: one whose first frame cannot start by then sends nothing; once a frame
    // is out, nothing goes on the line after it either (the rest is reported as not sent).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Called once on the thread that carries the request out, the first time it would make that
    // thread wait: for the line while others hold it, for room on the line, or in the pause after a
    // frame (that is, after the first frame is on the line).
    std::function<void()> beforeWait;

    // One selection as the faces name it: output 1 or 2, or 0 for both, with one input.
    static LineRequest select(int output, int input, std::string who = {});
};

struct LineOutcome {
    enum class Kind {
        Written,      // every frame is on the line
        BadIndex,     // no such output or input: nothing sent
        Locked,       // another client holds the lock of an output asked for: nothing sent
        LineDown,     // the serial line is down (or there is none): nothing sent
        Busy,         // the line has too many requests waiting: nothing sent
        TooLate,      // the deadline passed before the first frame: nothing sent
        Partial,      // the deadline passed after some frames went out: `sent` says which
        WriteFailed,  // a frame was not taken by the line: `sent` has those that were
    };
    Kind kind = Kind::Written;
    std::vector<LineRequest::Pick> sent;  // the frames on the line, in order
};
