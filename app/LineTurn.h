#pragma once
// The serial line's turn: a lock taken in the order it was asked for. Every taker of the line (the
// driver's selections, DelayT, the faces' requests, the watcher's restore) queues here, so a thread
// that takes the line back at once, command after command, waits behind whoever asked meanwhile
// instead of winning every race as it would with a plain mutex. Recursive, as a monitor is: the
// holder may take it again (a driver that pauses with DelayT inside a selection).
//
// It has the interface of a lockable (lock, try_lock, unlock), so std::lock_guard and
// std::unique_lock work on it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

class LineTurn {
public:
    using Clock = std::chrono::steady_clock;

    // Waits for the turn behind every thread that asked before.
    void lock();
    // Takes the turn only when it is free and nobody waits for it (or this thread holds it).
    bool try_lock();
    // As lock(), but gives up at `by`: false, with the place in the queue given back.
    bool lockBy(Clock::time_point by);
    void unlock();

    // The watchdog's question: returns at once when the turn is free, else once it has changed hands
    // or the holder reported progress (a write ended) since the call.
    void waitForProgress();
    // Called by the holder when one of its writes has ended, done or failed.
    void progressed();

private:
    bool takeFront(std::uint64_t ticket);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread::id owner_{};          // no thread: free
    int depth_ = 0;
    std::deque<std::uint64_t> queue_;  // tickets waiting, oldest first
    std::uint64_t nextTicket_ = 0;
    std::uint64_t changes_ = 0;        // hand-overs and progress reports
};
