#pragma once
// Typed handles on one control of a ControlOwner, for code that reads a control per frame: the
// name is resolved once, when the handle is made (a name the owner does not declare, or a control
// of another type, is refused there), and a read takes no lock, no lookup and no string. The owner
// keeps what a handle reads up to date at every store (control_set, store_control_raw,
// seed_control_defaults).
#include <atomic>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zavo/common/controls.hpp"

namespace zavo {

// The last value stored under one control, as the position of that value among the choices of a
// handle; a value that is none of them makes a read throw the TypeError a by-name read would.
class ControlCell {
public:
    // The position of a value among the choices, -1 for a value that is none of them.
    using Classify = std::function<int(const ControlValue&)>;

    ControlCell(std::string name, std::string expected, Classify classify);

    const std::string& name() const { return name_; }
    // The owner stores each value of the control here, under its value lock.
    void store(const ControlValue& value);
    // TypeError when the last value stored is none of the choices.
    int index() const {
        const int index = index_.load(std::memory_order_acquire);
        if (index < 0) throw_unreadable();
        return index;
    }

private:
    [[noreturn]] void throw_unreadable() const;

    const std::string name_;
    const std::string expected_;  // "a boolean", "one of 'a', 'b'"
    const Classify classify_;
    std::atomic<int> index_{-1};
    mutable std::mutex unreadable_mutex_;
    std::string unreadable_;  // the repr of a value that is none of the choices
};

// A cell on a boolean control: choice 0 is false, 1 is true.
std::shared_ptr<ControlCell> bool_control_cell(ControlOwner& owner, const std::string& name);
// A cell on a string enum control whose choices are exactly `choices` (in any order).
std::shared_ptr<ControlCell> choice_control_cell(ControlOwner& owner, const std::string& name,
                                                 std::vector<std::string> choices);

// ControlHandle<bool> reads a boolean control; ControlHandle<E>, for an enum type E, reads a
// string enum control as E through a table naming every choice of the control.
template <class T>
class ControlHandle {
public:
    ControlHandle(ControlOwner& owner, const std::string& name)
        requires std::same_as<T, bool>
        : cell_(bool_control_cell(owner, name)), values_{false, true} {}

    ControlHandle(ControlOwner& owner, const std::string& name,
                  std::initializer_list<std::pair<std::string_view, T>> choices)
        requires std::is_enum_v<T>
    {
        std::vector<std::string> names;
        for (const auto& [choice, value] : choices) {
            names.emplace_back(choice);
            values_.push_back(value);
        }
        cell_ = choice_control_cell(owner, name, std::move(names));
    }

    T get() const { return values_[static_cast<std::size_t>(cell_->index())]; }
    const std::string& name() const { return cell_->name(); }

private:
    std::shared_ptr<const ControlCell> cell_;
    std::vector<T> values_;  // by choice
};

}  // namespace zavo
