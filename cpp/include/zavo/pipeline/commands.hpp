#pragma once
// Command records that host threads queue for the pipeline worker, and the record of one
// submitted inference.
//
// A caller builds a command, queues it and waits on its event; the worker runs it between two
// frames, stores the outcome and sets the event. The error is published by the event (None until
// then). A caller whose wait ran out reads the other result fields while the worker may still be
// writing them, so they sit behind the lock of the record that carries them.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zavo/common/controls.hpp"
#include "zavo/common/json.hpp"
#include "zavo/common/sync.hpp"
#include "zavo/engines/future.hpp"

namespace zavo::pipeline {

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

class SetFilterCommand final : public ValueCommand {
public:
    SetFilterCommand(std::string filter_slug, std::string name, ControlValue value)
        : ValueCommand(std::move(name), std::move(value)), filter_slug(std::move(filter_slug)) {}
    const char* type_name() const override { return "_SetFilterCommand"; }
    const std::string filter_slug;
};

class SetInferenceControlCommand final : public ValueCommand {
public:
    using ValueCommand::ValueCommand;
    const char* type_name() const override { return "_SetInferenceControlCommand"; }
};

class SetCalibrationControlCommand final : public ValueCommand {
public:
    using ValueCommand::ValueCommand;
    const char* type_name() const override { return "_SetCalibrationControlCommand"; }
};

class SetPipelineControlCommand final : public ValueCommand {
public:
    using ValueCommand::ValueCommand;
    const char* type_name() const override { return "_SetPipelineControlCommand"; }
};

class SetStreamEnabledCommand final : public Command {
public:
    SetStreamEnabledCommand(std::string name, bool enabled, bool cascade)
        : name(std::move(name)), enabled(enabled), cascade(cascade) {}
    const char* type_name() const override { return "_SetStreamEnabledCommand"; }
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

class UpdateCalibrationCommand final : public Command {
public:
    explicit UpdateCalibrationCommand(Json patch) : patch(std::move(patch)) {}
    const char* type_name() const override { return "_UpdateCalibrationCommand"; }
    const Json patch;
};

class StepReplayCommand final : public Command {
public:
    explicit StepReplayCommand(std::string direction) : direction(std::move(direction)) {}
    const char* type_name() const override { return "_StepReplayCommand"; }
    const std::string direction;  // "forward" or "backward"
};

class TriggerSnapshotCommand final : public Command {
public:
    const char* type_name() const override { return "_TriggerSnapshotCommand"; }
};

class SeekCommand final : public Command {
public:
    explicit SeekCommand(std::int64_t target_us) : target_us(target_us) {}
    const char* type_name() const override { return "_SeekCommand"; }
    const std::int64_t target_us;  // recording-relative microseconds
};

// One submitted inference; the frame's images and numbers travel with it to the postprocessor.
struct InflightSlot {
    std::shared_ptr<engines::EventFuture> future;
    std::int64_t frame_number = 0;
    cv::Mat left, right;       // copies of the raw eyes while "raw" is on, else empty
    cv::Mat rect_l, rect_r;    // rectified crops while "rectified" is on, else empty
    std::int64_t capture_pts_us = 0;
    std::int64_t submit_ts_ns = 0;
    std::optional<std::int64_t> source_frame_idx;
    bool is_snapshot = false;
};

}  // namespace zavo::pipeline
