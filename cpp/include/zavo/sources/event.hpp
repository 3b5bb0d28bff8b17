#pragma once
// A settable flag that threads can wait on, with time-outs.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zavo {

class Event {
public:
    void set() {
        { std::lock_guard<std::mutex> lock(mutex_); flag_ = true; }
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
    // True when set before the time-out ran out.
    bool wait(double timeout_s) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s < 0 ? 0 : timeout_s), [&] { return flag_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
};

}  // namespace zavo
