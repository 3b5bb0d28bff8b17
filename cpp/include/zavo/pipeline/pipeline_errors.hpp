#pragma once
// Tells an interrupt or exit request (which must pass through every guard) from an ordinary error.
#include <exception>

namespace zavo::pipeline {

// Answers true for an exception that is not an ordinary error; installed by the bindings.
using InterruptClassifier = bool (*)(const std::exception_ptr& error);
void set_interrupt_classifier(InterruptClassifier classifier);
bool is_interrupt(const std::exception_ptr& error);

}  // namespace zavo::pipeline
