/*
 * Formats strings, numbers and string sequences as Python's repr would show them. The string form
 * walks the text one UTF-8 code point at a time, escaping quotes, backslashes, control characters
 * and bytes that do not decode. The tuple and list forms build on it, item by item.
 */
#include "zavo/common/repr.hpp"

#include <cmath>
#include <cstdio>

#include "zavo/common/json.hpp"
#include "zavo/common/utf8.hpp"

namespace zavo {

namespace {

// Decodes one UTF-8 code point; invalid bytes come back as themselves (0x80..0xFF).
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto c = static_cast<unsigned char>(text[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // A lone continuation byte, or a sequence cut off by the end of the text, advances by one
    // byte. Every path moves i forward, which the loop in py_repr needs to finish.
    if (extra == 0 || i + extra >= text.size()) {
        ++i;
        return c;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra
    // bytes. For C3 A9 this leaves 3, and the loop gives (3 << 6) | 0x29 = 0xE9.
    char32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return c;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += extra + 1;
    return cp;
}

}  // namespace

std::string py_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are used only when the text has a single quote and no double one, so it's
    // becomes "it's". With both kinds present, single quotes enclose the text and those inside are
    // escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        char buf[16];
        if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else if (i - start == 1 && cp >= 0x80) {
            // undecodable byte
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            append_utf8(out, cp);
        }
    }
    out += quote;
    return out;
}

std::string py_repr(double value) { return float_repr(value); }

std::string py_repr(std::int64_t value) { return std::to_string(value); }

std::string py_repr(bool value) { return value ? "True" : "False"; }

std::string py_format_g(double value) {
    // Handled before snprintf, which may print a sign on a NaN.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    // %g keeps six significant digits, so 1234567 becomes "1.23457e+06".
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

std::string py_repr_str_tuple(const std::vector<std::string>& items) {
    if (items.empty()) return "()";
    std::string out = "(";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(std::string_view(items[i]));
    }
    // A one-item tuple needs the trailing comma, as in ('a',); without it Python reads a
    // parenthesised string.
    if (items.size() == 1) out += ",";
    out += ")";
    return out;
}

std::string py_repr_str_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(std::string_view(items[i]));
    }
    out += "]";
    return out;
}

}  // namespace zavo
