#include "zavo/engines/future.hpp"

#include "zavo/common/errors.hpp"

namespace zavo::engines {

bool is_aborted_inference(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.kind() == ErrorKind::AbortedInference;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<EventFuture> EventFuture::completed(std::any value) {
    auto future = std::make_shared<EventFuture>();
    future->set_result(std::move(value));
    return future;
}

std::shared_ptr<EventFuture> EventFuture::failed(std::exception_ptr error) {
    auto future = std::make_shared<EventFuture>();
    future->set_error(std::move(error));
    return future;
}

bool EventFuture::set_result(std::any value) { return complete(std::move(value), nullptr); }

bool EventFuture::set_error(std::exception_ptr error) {
    if (!error) error = std::make_exception_ptr(RuntimeError("future completed with an empty error"));
    return complete({}, std::move(error));
}

bool EventFuture::complete(std::any value, std::exception_ptr error) {
    // A losing completion is released after the lock (it may hold a Python object).
    std::any dropped_value;
    std::exception_ptr dropped_error;
    {
        std::lock_guard lock(mutex_);
        if (done_.load(std::memory_order_relaxed)) {
            dropped_value = std::move(value);
            dropped_error = std::move(error);
        } else {
            value_ = std::move(value);
            error_ = std::move(error);
            done_.store(true, std::memory_order_release);
            cv_.notify_all();
            return true;
        }
    }
    return false;
}

bool EventFuture::wait(std::chrono::nanoseconds timeout) const {
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (timeout == std::chrono::nanoseconds::max()) {
        cv_.wait(lock, [&] { return done_.load(std::memory_order_relaxed); });
        return true;
    }
    return cv_.wait_for(lock, timeout, [&] { return done_.load(std::memory_order_relaxed); });
}

void EventFuture::wait() const { wait(std::chrono::nanoseconds::max()); }

const std::any& EventFuture::result() const {
    if (!done())
        throw RuntimeError("future is not complete yet — poll done() or wait(timeout=...) before result()");
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        error = error_;
    }
    if (error) std::rethrow_exception(error);
    return value_;  // never written again once complete
}

std::exception_ptr EventFuture::error() const {
    if (!done()) return nullptr;
    std::lock_guard lock(mutex_);
    return error_;
}

void EventFuture::replace_error(std::exception_ptr error) {
    std::exception_ptr old;
    std::lock_guard lock(mutex_);
    if (!done_.load(std::memory_order_relaxed) || !error_ || !error) return;
    old = std::move(error_);
    error_ = std::move(error);
}

}  // namespace zavo::engines
