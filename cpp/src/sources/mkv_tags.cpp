/*
 * Turns optional text tags into numbers and hands back the caller's fallback for a null, malformed
 * or out-of-range integer instead of throwing. Both parsers run the same steps: trim white space,
 * drop valid underscores, check the characters, then convert with the C library.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "zavo/sources/mkv_source.hpp"

namespace zavo::sources {

namespace {

std::string strip(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// Digits with single underscores between them, as Python's int() and float() allow.
bool strip_underscores(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            // An underscore needs a digit on both sides, so "1_000" becomes "1000" while "_1",
            // "1_", "1__0" and "1_.5" are refused. The end checks come first and keep the two
            // neighbour reads in range.
            if (i == 0 || i + 1 == text.size() || !std::isdigit(static_cast<unsigned char>(text[i - 1])) ||
                !std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
                return false;
            }
            continue;
        }
        out.push_back(text[i]);
    }
    return true;
}

}  // namespace

std::int64_t parse_int_tag(const std::string* value, std::int64_t fallback) {
    if (!value) return fallback;
    std::string text = strip(*value);
    std::string digits;
    if (!strip_underscores(text, digits) || digits.empty()) return fallback;
    std::size_t start = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
    // A lone sign has no digits to convert.
    if (start == digits.size()) return fallback;
    for (std::size_t i = start; i < digits.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return fallback;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good value.
    errno = 0;
    const long long parsed = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) return fallback;
    return parsed;
}

double parse_float_tag(const std::string* value, double fallback) {
    if (!value) return fallback;
    std::string text = strip(*value);
    std::string cleaned;
    if (!strip_underscores(text, cleaned) || cleaned.empty()) return fallback;
    for (char c : cleaned) {
        // Letters pass so that "1e-3", "inf" and "nan" reach strtod; inner spaces and brackets do
        // not.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-')) return fallback;
        if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return fallback;  // no hex floats
    }
    char* end = nullptr;
    const double parsed = std::strtod(cleaned.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5abc" ends early and yields the
    // fallback.
    if (end != cleaned.c_str() + cleaned.size()) return fallback;
    return parsed;
}

}  // namespace zavo::sources
