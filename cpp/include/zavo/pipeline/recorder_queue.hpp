#pragma once
// First-in-first-out hand-over between feeders and the recorder's writer thread. Producers never
// wait: an item that does not fit is refused. A capacity of 0 or less means no bound.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zavo {

template <class T>
class RecorderQueue {
public:
    explicit RecorderQueue(long capacity) : capacity_(capacity) {}

    // False when the queue is full (the item is not queued).
    bool try_put(T item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (capacity_ > 0 && items_.size() >= static_cast<std::size_t>(capacity_)) return false;
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
        return true;
    }

    // Waits up to `timeout` for an item.
    std::optional<T> get(std::chrono::nanoseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        return pop_locked();
    }

    std::optional<T> try_get() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return std::nullopt;
        return pop_locked();
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    // Drops every queued item (their memory is released once the caller's lock is gone).
    void clear() {
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped.swap(items_);
        }
    }

    long capacity() const { return capacity_; }

private:
    std::optional<T> pop_locked() {
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    const long capacity_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
};

}  // namespace zavo
