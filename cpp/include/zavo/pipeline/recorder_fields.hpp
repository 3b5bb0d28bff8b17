#pragma once
// The rules for what a recording's tags and tracks hold, so that everything the recorder accepts
// reads back equal through a replay. Each check raises at the call, naming the argument.
#include <string>

#include "zavo/common/json.hpp"

namespace zavo::pipeline {

struct MkvRecorderConfig;

inline constexpr int kMinJpegQuality = 1;
inline constexpr int kMaxJpegQuality = 100;

// Every argument of a recorder that becomes a tag: the text tags (no NUL, which would cut the
// tag), a capture-mode slug the replay parses, a finite positive fps, a JPEG quality in range and
// the seed camera state. ValueError naming the argument.
void require_recorder_fields(const MkvRecorderConfig& config);

// Empty when `state` is a camera-state snapshot the replay reads back (an object from control
// name to number); otherwise what is wrong with it.
std::string camera_state_problem(const Json& state);

// FPS_TARGET as text: one decimal ("30.0", "7.5"), or as many digits as the value needs to read
// back equal (29.97).
std::string fps_tag_text(double fps);

}  // namespace zavo::pipeline
