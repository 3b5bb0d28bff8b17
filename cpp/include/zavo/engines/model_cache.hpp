#pragma once
// Names of the engines' model-cache files.
#include <cstdint>
#include <string>
#include <string_view>

namespace zavo::engines {

// A short, stable hex digest of a text (64-bit FNV-1a, first 12 hex digits).
std::string short_digest(std::string_view text);

// "<stem>-<ep>-ort<version>-<size>-<mtime_s>-<digest of absolute_path>.onnx": any change of the
// model file's size or whole-second modification time, of the provider slug, of the runtime
// version or of the model's location gives a new name.
std::string onnx_cache_file_name(std::string_view stem, std::string_view ep, std::string_view version,
                                 std::uint64_t size, std::int64_t mtime_s, std::string_view absolute_path);

}  // namespace zavo::engines
