/*
 * Turns a control's current value into a small integer held in an atomic, so that a reader need
 * not compare variants or strings. A factory function checks the control's spec, builds a cell
 * with a classifier for that kind of value and attaches it to the owner, which stores the current
 * value at once and later ones as they change. A value the classifier can't place gives a negative
 * index, and its text is kept for the error.
 */
#include "zavo/common/control_handle.hpp"

#include <algorithm>

#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"

namespace zavo {

ControlCell::ControlCell(std::string name, std::string expected, Classify classify)
    : name_(std::move(name)), expected_(std::move(expected)), classify_(std::move(classify)) {}

// The text is written before the negative index is published. The other way round, a reader could
// see the index and throw with an old or empty text.
void ControlCell::store(const ControlValue& value) {
    const int index = classify_(value);
    if (index < 0) {
        std::lock_guard lock(unreadable_mutex_);
        unreadable_ = control_value_repr(value);
    }
    index_.store(index, std::memory_order_release);
}

void ControlCell::throw_unreadable() const {
    std::lock_guard lock(unreadable_mutex_);
    throw TypeError("control " + py_repr(name_) + " holds " + unreadable_ + ", not " + expected_);
}

namespace {

// The owner keeps only a weak pointer, so the caller's shared_ptr decides how long the cell lives.
// On return the cell already holds the current value.
std::shared_ptr<ControlCell> attached(ControlOwner& owner, std::shared_ptr<ControlCell> cell) {
    owner.attach_cell(cell);
    return cell;
}

}  // namespace

std::shared_ptr<ControlCell> bool_control_cell(ControlOwner& owner, const std::string& name) {
    const ControlSpec& spec = owner.resolve_control(name);
    if (spec.value_type != "bool")
        throw TypeError("control " + py_repr(name) + " holds " + spec.value_type + " values, not booleans");
    // As ControlOwner::control_bool reads it.
    auto classify = [](const ControlValue& value) -> int {
        // Numbers count too, because store_control_raw can put one into a bool control. None and
        // text give -1.
        if (auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
        if (auto* i = std::get_if<std::int64_t>(&value)) return *i != 0 ? 1 : 0;
        if (auto* d = std::get_if<double>(&value)) return *d != 0.0 ? 1 : 0;
        return -1;
    };
    return attached(owner, std::make_shared<ControlCell>(name, "a boolean", classify));
}

std::shared_ptr<ControlCell> choice_control_cell(ControlOwner& owner, const std::string& name,
                                                 std::vector<std::string> choices) {
    const ControlSpec& spec = owner.resolve_control(name);
    if (spec.value_type != "str" || spec.kind != "enum")
        throw TypeError("control " + py_repr(name) + " is no string enum control");
    std::vector<std::string> declared;
    for (const auto& entry : spec.enum_values) declared.push_back(std::get<std::string>(entry.first));
    // Takes its list by value, so the originals keep their order for the messages and the index.
    auto sorted = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    };
    // The order may differ, but a missing, extra or repeated name is an error.
    if (sorted(declared) != sorted(choices))
        throw ValueError("control " + py_repr(name) + " has the choices " + py_repr_str_list(declared) +
                         "; the handle names " + py_repr_str_list(choices));
    std::string expected = "one of ";
    for (const auto& choice : declared) expected += (&choice == &declared.front() ? "" : ", ") + py_repr(choice);
    // The index follows the caller's order, not the declared one: with choices {"b", "a"}, the
    // value "a" gives 1. The list is moved away here, so it can't be used below.
    auto classify = [choices = std::move(choices)](const ControlValue& value) -> int {
        const auto* text = std::get_if<std::string>(&value);
        if (!text) return -1;
        const auto found = std::find(choices.begin(), choices.end(), *text);
        return found == choices.end() ? -1 : static_cast<int>(found - choices.begin());
    };
    return attached(owner, std::make_shared<ControlCell>(name, std::move(expected), std::move(classify)));
}

}  // namespace zavo
