// The command records' results, written by the worker and read by the caller.
#include "zavo/pipeline/commands.hpp"

namespace zavo::pipeline {

// Stores the outcome of a queued command where another thread can collect it. Completion takes two
// steps, the error first and the done event last, so a waiter woken by the event finds the error
// already in place. The value, applied flag, reason and name list pass through the record's mutex,
// and their getters return copies, so no reader holds a reference into the record.
void Command::finish(std::exception_ptr error) {
    error_ = std::move(error);
    done_.set();
}

ControlValue ValueCommand::applied_value() const {
    std::lock_guard lock(mutex_);
    return applied_value_;
}

void ValueCommand::set_applied_value(ControlValue value) {
    std::lock_guard lock(mutex_);
    applied_value_ = std::move(value);
}

bool SetStreamEnabledCommand::applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
}
std::string SetStreamEnabledCommand::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}
std::vector<std::string> SetStreamEnabledCommand::cascaded_names() const {
    std::lock_guard lock(mutex_);
    return cascaded_names_;
}
void SetStreamEnabledCommand::set_applied(bool applied) {
    std::lock_guard lock(mutex_);
    applied_ = applied;
}
void SetStreamEnabledCommand::set_reason(std::string reason) {
    std::lock_guard lock(mutex_);
    reason_ = std::move(reason);
}
void SetStreamEnabledCommand::set_cascaded_names(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    cascaded_names_ = std::move(names);
}

}  // namespace zavo::pipeline
