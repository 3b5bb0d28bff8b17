/*
 * Builds cache file names for ONNX models out of the properties that identify a model file and its
 * runtime. A change in size, modification time or version gives a new name, so an outdated cache
 * file is not picked up.
 */
#include "zavo/engines/model_cache.hpp"

#include <cstdio>

namespace zavo::engines {

std::string short_digest(std::string_view text) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) {
        hash ^= c;
        // Unsigned overflow wraps modulo 2^64 and is part of the hash. Changing either constant
        // changes the names of existing cache files.
        hash *= 1099511628211ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
    // Keeps the first 12 of 16 hex digits, the upper 48 bits.
    return std::string(buf, 12);
}

std::string onnx_cache_file_name(std::string_view stem, std::string_view ep, std::string_view version,
                                 std::uint64_t size, std::int64_t mtime_s, std::string_view absolute_path) {
    std::string name;
    name.append(stem).append("-").append(ep).append("-ort").append(version);
    name.append("-").append(std::to_string(size));
    name.append("-").append(std::to_string(mtime_s));
    name.append("-").append(short_digest(absolute_path));
    name.append(".onnx");
    return name;
}

}  // namespace zavo::engines
