#include "app/Events.h"

#include <algorithm>
#include <utility>

#include "platform/ThreadName.h"

namespace events {

namespace {

// Folds `later` into `earlier`, both of one kind: routing keeps every change once, in first-seen
// order, with the later state and source; the other kinds are states: the later one stands.
void merge(Event& earlier, Event&& later) {
    auto* before = std::get_if<RoutingChanged>(&earlier);
    auto* after = std::get_if<RoutingChanged>(&later);
    if (before && after) {
        for (const Routing::Change& change : after->changes)
            if (std::find(before->changes.begin(), before->changes.end(), change) == before->changes.end())
                before->changes.push_back(change);
        before->state = std::move(after->state);
        before->who = std::move(after->who);
        return;
    }
    earlier = std::move(later);
}

}  // namespace

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        stream_ = std::exchange(other.stream_, nullptr);
        token_ = std::exchange(other.token_, 0);
    }
    return *this;
}

void Subscription::reset() {
    if (Stream* stream = std::exchange(stream_, nullptr)) stream->unsubscribe(token_);
}

Stream::Stream(Console console, std::size_t bound) : console_(std::move(console)), bound_(std::max<std::size_t>(bound, 1)) {
    thread_ = platform::namedThread("events", [this] { run(); });
}

Stream::~Stream() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

Stream::Subscription Stream::subscribe(Observer observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int token = nextToken_++;
    observers_.emplace(token, Entry{std::make_shared<Observer>(std::move(observer)), nextSeq_});
    return Subscription(this, token);
}

void Stream::unsubscribe(int token) {
    std::unique_lock<std::mutex> lock(mutex_);
    observers_.erase(token);
    if (onStreamThread()) return;  // the call in progress, if any, is the caller's own
    idle_.wait(lock, [&] { return running_ != token; });
}

void Stream::publish(Event event) {
    post(std::move(event));
    wake();
}

void Stream::post(Event event) { enqueue(std::move(event)); }

void Stream::wake() { wake_.notify_one(); }

void Stream::enqueue(Event event) {
    std::string said;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nobody to tell: nothing is kept (an observer hears only what comes after it subscribed).
        if (observers_.empty() && queue_.empty()) {
            delivered_ = ++nextSeq_;
            return;
        }
        queue_.push_back({nextSeq_++, std::move(event)});
        if (queue_.size() <= bound_) return;
        const std::size_t before = queue_.size();
        fold();
        folded_ += before - queue_.size();
        const auto now = std::chrono::steady_clock::now();
        if (foldSaidAt_ == std::chrono::steady_clock::time_point{} || now - foldSaidAt_ >= std::chrono::minutes(1)) {
            foldSaidAt_ = now;
            said = "Events: a part that follows the changes is slow; " + std::to_string(before - queue_.size()) +
                   " changes not yet passed on were folded into the latest of their kind";
        }
    }
    if (!said.empty() && console_) console_(said);
}

void Stream::fold() {
    // One event per kind, each where its kind's latest was, with its number.
    std::deque<Queued> kept;
    for (Queued& item : queue_) {
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&](const Queued& k) { return k.event.index() == item.event.index(); });
        if (same == kept.end()) {
            kept.push_back(std::move(item));
            continue;
        }
        Queued merged = std::move(*same);
        kept.erase(same);
        merge(merged.event, std::move(item.event));
        merged.seq = item.seq;
        kept.push_back(std::move(merged));
    }
    queue_ = std::move(kept);
}

bool Stream::flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (onStreamThread()) return true;
    const std::uint64_t target = nextSeq_;
    // What was posted to be woken later (at a command's end) is delivered now.
    wake_.notify_one();
    return idle_.wait_for(lock, limit, [&] { return delivered_ >= target; });
}

std::uint64_t Stream::folded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folded_;
}

void Stream::run() {
    threadId_ = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) break;  // stopping, and everything delivered
        const Queued item = std::move(queue_.front());
        queue_.pop_front();
        std::vector<int> tokens;
        for (const auto& [token, entry] : observers_)
            if (entry.from <= item.seq) tokens.push_back(token);
        for (const int token : tokens) {
            // One removed meanwhile is skipped; the one being called cannot be removed under it.
            const auto it = observers_.find(token);
            if (it == observers_.end()) continue;
            running_ = token;
            const std::shared_ptr<Observer> call = it->second.observer;
            lock.unlock();
            (*call)(item.event);
            lock.lock();
            running_ = 0;
            idle_.notify_all();
        }
        delivered_ = std::max(delivered_, item.seq + 1);
        idle_.notify_all();
    }
    idle_.notify_all();
}

}  // namespace events
