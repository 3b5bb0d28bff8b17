#pragma once
// Seams of the replay for the kit's own core tests (they include this internal header); nothing
// installs them in a host process.
#include <functional>

namespace zavo::sources::seams {

// Runs on every replay pump thread between a packet's read and its pacing; it may throw (the pump
// then ends as on a failed read). An empty function removes it.
void set_mkv_after_read(std::function<void()> hook);
// Called by the pump: the installed hook, if any.
void run_mkv_after_read();

}  // namespace zavo::sources::seams
