#pragma once
// Command records that host threads queue for the pipeline worker, and the record of one
// submitted inference.
//
// A caller builds a command, queues it and waits on its event; the worker runs it between two
// frames, stores the outcome and sets the event. The error is published by the event (None until
// then). A caller whose wait ran out reads the other result fields while the worker may still be
// writing them, so they sit behind the lock of the record that carries them.
//
// Every command is named once, in ZAVO_PIPELINE_COMMANDS; its record class, Python class name,
// handler, handler method name, dispatch entry and Python binding all come from that entry.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zavo/common/controls.hpp"
#include "zavo/common/json.hpp"
#include "zavo/common/sync.hpp"

namespace zavo::pipeline {

// The pipeline's commands, in their documented order: X(Name, snake_name, "setter"). An entry gives
// the record class NameCommand (Python: "_NameCommand"), the worker's handler handle_snake_name
// (Python: "_handle_snake_name", see command_handlers.hpp) and `setter`, the public pipeline method
// that queues the command (named in errors).
#define ZAVO_PIPELINE_COMMANDS(X)                                                     \
    X(SetFilter, set_filter, "set_filter_control")                                   \
    X(SetInferenceControl, set_inference_control, "set_inference_control")           \
    X(SetStreamEnabled, set_stream_enabled, "set_stream_enabled")                    \
    X(SetCalibrationControl, set_calibration_control, "set_calibration_control")     \
    X(UpdateCalibration, update_calibration, "update_calibration")                   \
    X(StepReplay, step_replay, "step_replay")                                        \
    X(SetPipelineControl, set_pipeline_control, "set_pipeline_control")              \
    X(TriggerSnapshot, trigger_snapshot, "trigger_snapshot")                         \
    X(Seek, seek, "seek")

// The names one entry of ZAVO_PIPELINE_COMMANDS gives a command.
struct CommandNames {
    const char* python_class;  // "_SetFilterCommand", ...
    const char* handler;       // "_handle_set_filter", ...
    const char* setter;        // "set_filter_control", ...
};

template <class C>
inline constexpr CommandNames command_names_of = {};  // defined for each command below

#define ZAVO_DECLARE_COMMAND_NAMES(Name, snake, setter)                  \
    class Name##Command;                                                 \
    template <>                                                          \
    inline constexpr CommandNames command_names_of<Name##Command> = {"_" #Name "Command", "_handle_" #snake, setter};
ZAVO_PIPELINE_COMMANDS(ZAVO_DECLARE_COMMAND_NAMES)
#undef ZAVO_DECLARE_COMMAND_NAMES

// The names of every command, in the table's order.
inline constexpr CommandNames kCommandNames[] = {
#define ZAVO_COMMAND_NAMES_ENTRY(Name, snake, setter) command_names_of<Name##Command>,
    ZAVO_PIPELINE_COMMANDS(ZAVO_COMMAND_NAMES_ENTRY)
#undef ZAVO_COMMAND_NAMES_ENTRY
};

class Command {
public:
    virtual ~Command() = default;
    // The record's class name as Python knows it ("_SetFilterCommand", ...).
    virtual const char* type_name() const = 0;

    // Called once by the worker after running the command, with the error it raised (null when it
    // succeeded): stores the error, then sets the event.
    void finish(std::exception_ptr error = nullptr);
    bool is_done() const { return done_.is_set(); }
    // True once done; false when the time-out passed first. Never call with the GIL held.
    bool wait(std::chrono::nanoseconds timeout) const { return done_.wait(timeout); }
    // The error the command raised; null until it is done.
    std::exception_ptr error() const { return is_done() ? error_ : nullptr; }

private:
    Event done_;
    std::exception_ptr error_;  // written once, before done_ is set
};
using CommandPtr = std::shared_ptr<Command>;

// Base of a command record: its type_name() is its class name from the table.
template <class Self, class Base = Command>
class NamedCommand : public Base {
public:
    using BaseRecord = Base;  // Command or ValueCommand
    using Base::Base;
    const char* type_name() const override { return command_names_of<Self>.python_class; }
};

// Commands that set one control and report the value the target stored (None until then).
class ValueCommand : public Command {
public:
    ValueCommand(std::string name, ControlValue value) : name(std::move(name)), value(std::move(value)) {}
    const std::string name;
    const ControlValue value;
    ControlValue applied_value() const;
    void set_applied_value(ControlValue value);

private:
    mutable std::mutex mutex_;
    ControlValue applied_value_;
};

class SetFilterCommand final : public NamedCommand<SetFilterCommand, ValueCommand> {
public:
    SetFilterCommand(std::string filter_slug, std::string name, ControlValue value)
        : NamedCommand(std::move(name), std::move(value)), filter_slug(std::move(filter_slug)) {}
    const std::string filter_slug;
};

class SetInferenceControlCommand final : public NamedCommand<SetInferenceControlCommand, ValueCommand> {
public:
    using NamedCommand::NamedCommand;
};

class SetCalibrationControlCommand final : public NamedCommand<SetCalibrationControlCommand, ValueCommand> {
public:
    using NamedCommand::NamedCommand;
};

class SetPipelineControlCommand final : public NamedCommand<SetPipelineControlCommand, ValueCommand> {
public:
    using NamedCommand::NamedCommand;
};

class SetStreamEnabledCommand final : public NamedCommand<SetStreamEnabledCommand> {
public:
    SetStreamEnabledCommand(std::string name, bool enabled, bool cascade)
        : name(std::move(name)), enabled(enabled), cascade(cascade) {}
    const std::string name;
    const bool enabled;
    const bool cascade;

    bool applied() const;
    std::string reason() const;
    std::vector<std::string> cascaded_names() const;
    void set_applied(bool applied);
    void set_reason(std::string reason);
    void set_cascaded_names(std::vector<std::string> names);

private:
    mutable std::mutex mutex_;
    bool applied_ = false;
    std::string reason_;
    std::vector<std::string> cascaded_names_;
};

class UpdateCalibrationCommand final : public NamedCommand<UpdateCalibrationCommand> {
public:
    explicit UpdateCalibrationCommand(Json patch) : patch(std::move(patch)) {}
    const Json patch;
};

class StepReplayCommand final : public NamedCommand<StepReplayCommand> {
public:
    explicit StepReplayCommand(std::string direction) : direction(std::move(direction)) {}
    const std::string direction;  // "forward" or "backward"
};

class TriggerSnapshotCommand final : public NamedCommand<TriggerSnapshotCommand> {};

class SeekCommand final : public NamedCommand<SeekCommand> {
public:
    explicit SeekCommand(std::int64_t target_us) : target_us(target_us) {}
    const std::int64_t target_us;  // recording-relative microseconds
};

}  // namespace zavo::pipeline
