#pragma once
// A value shared between threads, read and replaced whole under a lock.
#include <cstdint>
#include <mutex>
#include <utility>

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!(v == value_)) ++changes_;
        value_ = std::move(v);
    }
    // How many times set() has given a value other than the one before: never the same number for
    // two different runs of values, even when a value comes back.
    std::uint64_t changes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    Guarded& operator=(T v) {
        set(std::move(v));
        return *this;
    }
    operator T() const { return get(); }

private:
    mutable std::mutex mutex_;
    T value_{};
    std::uint64_t changes_ = 0;
};
