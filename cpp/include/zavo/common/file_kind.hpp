#pragma once
// What stands at a path that a recording is read from or written to.
#include <optional>
#include <string>

namespace zavo {

// "a FIFO", "a socket", "a character device", "a block device", "a directory" or "not a regular
// file" for what stands at `path`; nullopt for a regular file or nothing at all. Opening any of
// those as a recording would block for good or never give a file.
std::optional<std::string> non_regular_file_kind(const std::string& path);

}  // namespace zavo
