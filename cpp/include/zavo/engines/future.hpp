#pragma once
// Futures that engines and depth backends hand to the pipeline: completed once, from any thread,
// with a result or an error; polled, waited for and read from other threads.
#include <any>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "zavo/common/errors.hpp"
#include "zavo/common/sync.hpp"

namespace zavo::engines {

// Completes a future whose run failed after its engine or backend was aborted: an orderly
// consequence of stopping, not a crash. Python sees zavo_camera_sdk.engines.base.AbortedInference.
struct AbortedInference : Error {
    explicit AbortedInference(const std::string& message) : Error(ErrorKind::AbortedInference, message) {}
};

// True for an AbortedInference, raised in C++ or carried as a Python exception (a ForeignError).
bool is_aborted_inference(const std::exception_ptr& error);

class EventFuture {
public:
    EventFuture() = default;
    EventFuture(const EventFuture&) = delete;
    EventFuture& operator=(const EventFuture&) = delete;

    static std::shared_ptr<EventFuture> completed(std::any value);
    static std::shared_ptr<EventFuture> failed(std::exception_ptr error);

    // The first completion wins; a later one is ignored and answers false.
    bool set_result(std::any value);
    bool set_error(std::exception_ptr error);

    bool done() const { return completed_.is_set(); }
    // True once complete; false when the time-out passed first (kForever waits without end).
    // Never call with the GIL held.
    bool wait(std::chrono::nanoseconds timeout) const { return completed_.wait(timeout); }
    void wait() const { completed_.wait(); }

    // The stored result, or the stored error rethrown. Before completion: zavo::RuntimeError.
    const std::any& result() const;
    // The stored error (null for a result or before completion).
    std::exception_ptr error() const;
    // Swaps the stored error for an equivalent one, so that later readers see the same object
    // (the bindings keep the Python exception they raised first). No effect without an error.
    void replace_error(std::exception_ptr error);

private:
    bool complete(std::any value, std::exception_ptr error);

    // Guards the value and the error; completed_ is set under it, once both are in place.
    mutable std::mutex mutex_;
    Event completed_;
    std::any value_;
    std::exception_ptr error_;
};

}  // namespace zavo::engines
