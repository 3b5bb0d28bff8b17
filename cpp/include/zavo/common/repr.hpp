#pragma once
// Text forms that follow Python's repr rules, for messages that users compare with Python output.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

std::string py_repr(std::string_view text);   // 'text' with Python's quoting and escapes
std::string py_repr(double value);            // shortest round-trip form: 1.0, 0.25, 1e-05, inf, nan
std::string py_repr(std::int64_t value);
inline std::string py_repr(int value) { return py_repr(static_cast<std::int64_t>(value)); }
std::string py_repr(bool value);              // True / False
std::string py_format_g(double value);        // format(value, "g")

// ('a',) / ('a', 'b') / ()
std::string py_repr_str_tuple(const std::vector<std::string>& items);
// ['a', 'b'] / []
std::string py_repr_str_list(const std::vector<std::string>& items);

}  // namespace zavo
