/*
 * A future that is completed once, with a value or an error, and can be polled or waited on. Both
 * setters go through complete, where the first completion wins and later ones return false. A null
 * stored error means success, which is how result() chooses between returning and throwing. After
 * completion the value stays fixed, but replace_error may still exchange one error for another.
 */
#include "zavo/engines/future.hpp"

#include "zavo/common/errors.hpp"

namespace zavo::engines {

bool is_aborted_inference(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        // An exception_ptr does not expose its type, so it is rethrown to be examined. Null and
        // foreign exceptions count as not aborted.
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
    // A null error would read as success with an empty value, so a real one takes its place.
    if (!error) error = std::make_exception_ptr(RuntimeError("future completed with an empty error"));
    return complete({}, std::move(error));
}

bool EventFuture::complete(std::any value, std::exception_ptr error) {
    // A losing completion is released after the lock (it may hold a Python object).
    std::any dropped_value;
    std::exception_ptr dropped_error;
    {
        std::lock_guard lock(mutex_);
        if (completed_.is_set()) {
            dropped_value = std::move(value);
            dropped_error = std::move(error);
        } else {
            value_ = std::move(value);
            error_ = std::move(error);
            // Set after both members are written and under the same lock, so a thread that sees
            // the future done finds its outcome in place.
            completed_.set();  // its mutex is a leaf
            return true;
        }
    }
    return false;
}

const std::any& EventFuture::result() const {
    if (!done())
        throw RuntimeError("future is not complete yet — poll done() or wait(timeout=...) before result()");
    std::exception_ptr error;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock because replace_error may swap it at the same time.
        error = error_;
    }
    if (error) std::rethrow_exception(error);
    return value_;  // never written again once complete
}

std::exception_ptr EventFuture::error() const {
    // Null means either still pending or completed with a value; done() tells them apart.
    if (!done()) return nullptr;
    std::lock_guard lock(mutex_);
    return error_;
}

void EventFuture::replace_error(std::exception_ptr error) {
    // Declared before the lock so that it is destroyed after it: the old error is released with
    // the mutex free.
    std::exception_ptr old;
    std::lock_guard lock(mutex_);
    // Only an error can be replaced, so a success never turns into a failure, nor a failure into a
    // success.
    if (!completed_.is_set() || !error_ || !error) return;
    old = std::move(error_);
    error_ = std::move(error);
}

}  // namespace zavo::engines
