#pragma once
// Futures that engines and depth backends hand to the pipeline: completed once, from any thread,
// with a result or an error; polled, waited for and read from other threads.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "zavo/common/errors.hpp"

namespace zavo::engines {

// Completes a future whose run failed after its engine or backend was aborted: an orderly
// consequence of stopping, not a crash.
class AbortedInference : public std::runtime_error {
public:
    explicit AbortedInference(const std::string& message) : std::runtime_error(message) {}
};

// An error raised outside the core (a Python exception object handed to set_error), carried
// through unchanged so that the bindings raise the very same object again. Its kind follows the
// object's type (ValueError, KeyError, ...; Runtime for the rest), so the core describes it aright.
class ForeignError : public Error {
public:
    ForeignError(std::any object, ErrorKind kind, std::string type_name, const std::string& message, bool aborted)
        : Error(kind, message), object_(std::move(object)), type_name_(std::move(type_name)), aborted_(aborted) {}
    const std::any& object() const noexcept { return object_; }
    const std::string& type_name() const noexcept { return type_name_; }
    // True when the object is an AbortedInference.
    bool is_aborted() const noexcept { return aborted_; }

private:
    std::any object_;
    std::string type_name_;
    bool aborted_;
};

// True for an AbortedInference, raised in C++ or carried as a foreign error.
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

    bool done() const noexcept { return done_.load(std::memory_order_acquire); }
    // True once complete; false when the time-out passed first. Never call with the GIL held.
    bool wait(std::chrono::nanoseconds timeout) const;
    void wait() const;

    // The stored result, or the stored error rethrown. Before completion: zavo::RuntimeError.
    const std::any& result() const;
    // The stored error (null for a result or before completion).
    std::exception_ptr error() const;
    // Swaps the stored error for an equivalent one, so that later readers see the same object
    // (the bindings keep the Python exception they raised first). No effect without an error.
    void replace_error(std::exception_ptr error);

private:
    bool complete(std::any value, std::exception_ptr error);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::atomic<bool> done_{false};
    std::any value_;
    std::exception_ptr error_;
};

}  // namespace zavo::engines
