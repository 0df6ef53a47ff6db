/*
 * A fair, recursive lock. Each waiter takes a ticket in queue_. takeFront hands the turn only to
 * the oldest ticket, and only while nobody owns it. unlock wakes every waiter so that the front
 * one can claim the turn. changes_ counts hand-overs and progress reports for waitForProgress. All
 * fields are read and written under mutex_.
 */
#include "app/LineTurn.h"

#include <algorithm>

bool LineTurn::takeFront(std::uint64_t ticket) {
    if (owner_ != std::thread::id{} || queue_.empty() || queue_.front() != ticket) return false;
    queue_.pop_front();
    owner_ = std::this_thread::get_id();
    depth_ = 1;
    return true;
}

void LineTurn::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (owner_ == me) {
        ++depth_;
        return;
    }
    const std::uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    // Every waiter wakes on notify_all, but only the one whose ticket is at the front succeeds;
    // the others sleep again.
    cv_.wait(lock, [&] { return takeFront(ticket); });
}

bool LineTurn::try_lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (owner_ == me) {
        ++depth_;
        return true;
    }
    // A free turn is still refused while tickets wait, so try_lock never jumps the queue.
    if (owner_ != std::thread::id{} || !queue_.empty()) return false;
    owner_ = me;
    depth_ = 1;
    return true;
}

bool LineTurn::lockBy(Clock::time_point by) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (owner_ == me) {
        ++depth_;
        return true;
    }
    const std::uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    if (cv_.wait_until(lock, by, [&] { return takeFront(ticket); })) return true;
    // takeFront removes a ticket only when it succeeds, so after a time-out the ticket is still
    // queued and must be erased here.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    // The one behind may be first now.
    cv_.notify_all();
    return false;
}

void LineTurn::unlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    // depth_ counts nested takings: after two lock calls, the first unlock leaves depth 1 and the
    // owner in place.
    if (--depth_ > 0) return;
    owner_ = std::thread::id{};
    ++changes_;
    cv_.notify_all();
}

void LineTurn::waitForProgress() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (owner_ == std::thread::id{}) return;
    const std::uint64_t seen = changes_;
    cv_.wait(lock, [&] { return changes_ != seen; });
}

void LineTurn::progressed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++changes_;
    cv_.notify_all();
}
