#pragma once
// Sync primitives shared by the kit's threads: an Event and one BoundedQueue with two policies for
// a full queue (drop the oldest item, or block the producer).
//
// Lock order: the mutex inside an Event or a BoundedQueue is a leaf. While it is held nothing else
// is locked, no callback runs and no item is destroyed (dropped or cleared items are released after
// the unlock). So both may be used from under a caller's own lock, and a `between_slices` hook,
// which runs with the object's mutex released, may take any lock or call into Python.
//
// Time-outs: kForever waits without end. With a `between_slices` hook a wait is cut into slices of
// at most kWaitSlice and the hook runs between them; it may throw to abandon the wait (a Python
// signal check does), and the item or flag is then left as it was.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace zavo {

inline constexpr std::chrono::nanoseconds kWaitSlice = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds kForever = std::chrono::nanoseconds::max();
using SliceHook = std::function<void()>;

// Seconds as a wait time-out: negative is zero, infinite or beyond a century is kForever.
// NaN is the caller's to refuse; it is treated as zero here.
inline std::chrono::nanoseconds seconds_to_timeout(double seconds) {
    if (!(seconds > 0.0)) return std::chrono::nanoseconds::zero();
    if (seconds > 3.2e9) return kForever;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

// The one sliced wait. `wait_step(step)` waits up to `step` and returns true once the awaited thing
// has come; false once `timeout` has run out first. Without a hook the whole time-out is one step
// (kForever included); with one, steps are at most kWaitSlice and the hook runs between them.
template <class WaitStep>
bool wait_in_slices(std::chrono::nanoseconds timeout, const SliceHook& between_slices, WaitStep&& wait_step) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const bool forever = timeout == kForever || timeout > clock::time_point::max() - start;
    const auto deadline = forever ? clock::time_point::max() : start + std::chrono::duration_cast<clock::duration>(timeout);
    while (true) {
        std::chrono::nanoseconds step = between_slices ? kWaitSlice : kForever;
        if (!forever)
            step = std::clamp<std::chrono::nanoseconds>(deadline - clock::now(), std::chrono::nanoseconds::zero(), step);
        if (wait_step(step)) return true;
        // After every slice, the last included: a caller that waits one slice at a time still
        // runs the hook.
        if (between_slices) between_slices();
        if (!forever && clock::now() >= deadline) return false;
    }
}

namespace detail {

// Waits on `cv` until `ready()`; false once `timeout` has run out first. The hook runs unlocked.
template <class Ready>
bool wait_until_ready(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      std::chrono::nanoseconds timeout, const SliceHook& between_slices, Ready ready) {
    SliceHook unlocked;
    if (between_slices) unlocked = [&lock, &between_slices] {
        lock.unlock();
        between_slices();
        lock.lock();
    };
    return wait_in_slices(timeout, unlocked, [&](std::chrono::nanoseconds step) {
        if (step <= std::chrono::nanoseconds::zero()) return static_cast<bool>(ready());
        if (step == kForever) {
            cv.wait(lock, ready);
            return true;
        }
        return cv.wait_for(lock, step, ready);
    });
}

}  // namespace detail

// A flag that threads set, clear and wait for.
class Event {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            flag_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        flag_ = false;
    }
    bool is_set() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return flag_;
    }
    // True when the flag was set before the time-out ran out.
    bool wait(std::chrono::nanoseconds timeout = kForever, const SliceHook& between_slices = {}) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return detail::wait_until_ready(lock, cv_, timeout, between_slices, [&] { return flag_; });
    }
    bool wait(double timeout_s) const { return wait(seconds_to_timeout(timeout_s)); }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
};

// What put() does when the queue is full.
enum class QueueFull {
    DropOldest,  // the oldest queued item is dropped to make room; put never waits
    Block,       // put waits for room up to its time-out, then refuses the item
};

// First-in-first-out queue between threads. A capacity of 0 means no bound.
template <class T>
class BoundedQueue {
public:
    BoundedQueue(std::size_t capacity, QueueFull when_full) : capacity_(capacity), when_full_(when_full) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Queues `item`. DropOldest: always queues, dropping the oldest item when full (counted in
    // dropped()). Block: waits up to `timeout` for room and refuses the item when none came (false;
    // try_put's refusal too). After close() nothing is queued (and nothing counted): false.
    bool put(T item, std::chrono::nanoseconds timeout = kForever, const SliceHook& between_slices = {}) {
        std::optional<T> evicted;  // released after the unlock
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (closed_) return false;
            if (full_locked()) {
                if (when_full_ == QueueFull::DropOldest) {
                    evicted.emplace(std::move(items_.front()));
                    items_.pop_front();
                    ++dropped_;
                } else {
                    const bool room = detail::wait_until_ready(lock, not_full_, timeout, between_slices,
                                                               [&] { return closed_ || !full_locked(); });
                    if (closed_ || !room) return false;
                }
            }
            items_.push_back(std::move(item));
        }
        not_empty_.notify_one();
        return true;
    }
    // put() that never waits.
    bool try_put(T item) { return put(std::move(item), std::chrono::nanoseconds::zero()); }

    // The oldest item, waiting up to `timeout` for one. nullopt on time-out, or at once when the
    // queue is closed and empty (items queued before close() are still handed out).
    std::optional<T> get(std::chrono::nanoseconds timeout = kForever, const SliceHook& between_slices = {}) {
        std::optional<T> item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            detail::wait_until_ready(lock, not_empty_, timeout, between_slices,
                                     [&] { return closed_ || !items_.empty(); });
            if (items_.empty()) return std::nullopt;
            item.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        not_full_.notify_one();
        return item;
    }
    std::optional<T> try_get() { return get(std::chrono::nanoseconds::zero()); }

    // Refuses every later put and wakes every waiting producer and consumer.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    bool is_closed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    // Takes every queued item out, oldest first, and hands them to the caller (not counted in
    // dropped()), who releases them where it may.
    std::deque<T> take_all() {
        std::deque<T> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken.swap(items_);
        }
        not_full_.notify_all();
        return taken;
    }
    // Drops every queued item (not counted in dropped()).
    void clear() { take_all(); }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }
    QueueFull when_full() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return when_full_;
    }
    // Changes the policy for the next puts (a put already waiting for room keeps waiting).
    void set_when_full(QueueFull when_full) {
        std::lock_guard<std::mutex> lock(mutex_);
        when_full_ = when_full;
    }
    // Items dropped to make room (DropOldest).
    std::uint64_t dropped() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

private:
    bool full_locked() const { return capacity_ > 0 && items_.size() >= capacity_; }

    const std::size_t capacity_;
    QueueFull when_full_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
};

}  // namespace zavo
