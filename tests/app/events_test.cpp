// The hub's stream of changes: order, what unsubscribing promises, observers that call back, and a
// slow observer against a bounded backlog.
#include "app/Events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using events::Event;
using events::Stream;

namespace {

Event status(const std::string& text) { return events::StatusChanged{text}; }
Event route(int output, int input, const std::string& who = "test") {
    events::RoutingChanged r;
    r.changes = {{Routing::Kind::Route, output}};
    r.state.input[output - 1] = input;
    r.who = who;
    return r;
}

std::string textOf(const Event& e) {
    if (const auto* s = std::get_if<events::StatusChanged>(&e)) return s->text;
    if (const auto* r = std::get_if<events::RoutingChanged>(&e))
        return "route " + std::to_string(r->state.input[0]) + "/" + std::to_string(r->state.input[1]) + " " + r->who;
    return "other";
}

struct Log {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(s);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
};

}  // namespace

// Every observer hears every event in the order published, from many threads' publishing, on the
// stream's own named thread; one subscribed later hears only what comes after.
TEST(EventStream, DeliversInOrderOnItsThreadAndOnlyWhatComesAfterSubscribing) {
    Stream stream;
    Log a, b;
    std::atomic<bool> offThread{false};
    const auto caller = std::this_thread::get_id();
    auto subA = stream.subscribe([&](const Event& e) {
        if (std::this_thread::get_id() == caller) offThread = true;
        a.add(textOf(e));
    });
    for (int i = 0; i < 500; ++i) stream.publish(status(std::to_string(i)));
    auto subB = stream.subscribe([&](const Event& e) { b.add(textOf(e)); });
    stream.publish(status("last"));
    ASSERT_TRUE(stream.flush(5s));
    const auto seen = a.get();
    ASSERT_EQ(seen.size(), 501u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], std::to_string(i));
    EXPECT_EQ(seen.back(), "last");
    EXPECT_EQ(b.get(), std::vector<std::string>{"last"});
    EXPECT_FALSE(offThread);
}

// After unsubscribe returns the observer is not running and never runs again, even when it was in
// the middle of a call; an observer may end its own subscription and may publish and subscribe.
TEST(EventStream, UnsubscribeWaitsForTheCallInProgressAndObserversMayCallBack) {
    Stream stream;
    std::atomic<bool> open{false}, inside{false}, running{false};
    std::atomic<int> calls{0};
    auto slow = stream.subscribe([&](const Event&) {
        running = true;
        inside = true;
        while (!open) std::this_thread::sleep_for(1ms);
        ++calls;
        running = false;
    });
    stream.publish(status("one"));
    while (!inside) std::this_thread::sleep_for(1ms);
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        open = true;
    });
    slow.reset();
    EXPECT_FALSE(running);
    EXPECT_EQ(calls, 1);
    stream.publish(status("two"));
    ASSERT_TRUE(stream.flush(5s));
    EXPECT_EQ(calls, 1);
    releaser.join();

    // From inside: ends itself, publishes a follow-up that a fresh subscriber of its own hears.
    Log log;
    Stream::Subscription self, child;
    self = stream.subscribe([&](const Event& e) {
        log.add("self " + textOf(e));
        if (textOf(e) != "go") return;
        self.reset();
        child = stream.subscribe([&](const Event& f) { log.add("child " + textOf(f)); });
        stream.publish(status("after"));
    });
    stream.publish(status("go"));
    ASSERT_TRUE(stream.flush(5s));
    ASSERT_TRUE(stream.flush(5s));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"self go", "child after"}));
    child.reset();
}

// A stuck observer never holds up publishing, and what waits for it stays bounded: past the bound the
// backlog folds to one event per kind, routing changes together with the latest state, so every
// observer still ends on the true state. The others are held up only by the stuck call itself.
TEST(EventStream, ASlowObserverCostsABoundedBacklogAndEveryoneEndsOnTheLatestState) {
    std::vector<std::string> console;
    Stream stream([&](const std::string& line) { console.push_back(line); }, 16);
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    std::atomic<bool> stuck{false};
    Log fast;
    Routing::State last;
    std::vector<Routing::Change> changes;
    std::mutex lastMutex;
    auto slow = stream.subscribe([&](const Event&) {
        stuck = true;
        std::lock_guard<std::mutex> wait(gate);
    });
    auto quick = stream.subscribe([&](const Event& e) {
        fast.add(textOf(e));
        if (const auto* r = std::get_if<events::RoutingChanged>(&e)) {
            std::lock_guard<std::mutex> lock(lastMutex);
            last = r->state;
            changes.insert(changes.end(), r->changes.begin(), r->changes.end());
        }
    });
    stream.publish(status("first"));
    while (!stuck) std::this_thread::sleep_for(1ms);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 10000; ++i) {
        stream.publish(route(1 + i % 2, 1 + i % 16, "client " + std::to_string(i)));
        if (i % 100 == 0) stream.publish(status("status " + std::to_string(i)));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // publishing never waited
    EXPECT_GT(stream.folded(), 9000u);
    held.unlock();
    ASSERT_TRUE(stream.flush(5s));

    const auto seen = fast.get();
    EXPECT_LE(seen.size(), 1u + 16u + 2u);
    EXPECT_EQ(seen.front(), "first");
    EXPECT_EQ(seen.back(), "status 10000");  // published after the last routing: it stays after it
    std::lock_guard<std::mutex> lock(lastMutex);
    // 10000: output 1 <- input 1; 9999: output 2 <- input 16.
    EXPECT_EQ(last.input[0], 1);
    ASSERT_EQ(console.size(), 1u);  // said once, not once per fold
    EXPECT_NE(console[0].find("slow"), std::string::npos);
    EXPECT_NE(std::find(changes.begin(), changes.end(), Routing::Change{Routing::Kind::Route, 2}), changes.end());
}
