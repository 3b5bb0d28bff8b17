/*
 * Reads and writes JSON text, following Python's conventions for floats, big integers, repeated
 * keys and the NaN and Infinity tokens. Parser walks the text once by recursive descent, moving a
 * single position forward and throwing ValueError at the first problem. The writer recurses over
 * the value's variant and appends to one string, with the same code serving compact and indented
 * output. Objects are ordered member lists, so the order of the text survives a round trip and key
 * lookup is a linear scan.
 */
#include "zavo/common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "zavo/common/errors.hpp"
#include "zavo/common/utf8.hpp"

namespace zavo {

// ---------------------------------------------------------------- floats

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    // The exponent always carries a sign, as in "+03", which stoi accepts.
    const int exponent = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string out = sign;
    if (exponent >= -4 && exponent < 16) {
        const int n = static_cast<int>(digits.size());
        if (exponent >= 0) {
            // All digits lie left of the point, so zeros fill the gap: 100.0 has digits "1" and
            // exponent 2, giving "1" + "00" + ".0".
            if (n <= exponent + 1) {
                out += digits + std::string(exponent + 1 - n, '0') + ".0";
            } else {
                // The point falls inside the digits: 1234.5 has digits "12345" and exponent 3, so
                // it is split after four of them.
                out += digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
            }
        } else {
            // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
            out += "0." + std::string(-exponent - 1, '0') + digits;
        }
        return out;
    }
    // One digit before the point and an exponent of at least two digits: 1.5e-07, or 1e+16 when
    // there is a single digit.
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
    return out;
}

// ---------------------------------------------------------------- value access

Json Json::big_int(std::string digits) {
    // The value is stored as the nearest double, infinite if out of range, while the exact digits
    // are kept beside it for writing back.
    Json out(std::strtod(digits.c_str(), nullptr));
    out.big_digits_ = std::move(digits);
    return out;
}

double Json::as_double() const {
    // Integers beyond 2^53 may be rounded here. A value that is neither an integer nor a double
    // makes std::get throw.
    if (is_int()) return static_cast<double>(as_int());
    return std::get<double>(value_);
}

// Returns null both for a missing key and for a value that is not an object, so callers need no
// type check first.
const Json* Json::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object())
        if (k == key) return &v;
    return nullptr;
}

Json* Json::find(std::string_view key) {
    if (!is_object()) return nullptr;
    for (auto& [k, v] : as_object())
        if (k == key) return &v;
    return nullptr;
}

// An existing key keeps its place in the order and only its value changes; a new key goes to the
// end.
void Json::set(std::string key, Json value) {
    if (Json* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    as_object().emplace_back(std::move(key), std::move(value));
}

// ---------------------------------------------------------------- writer

namespace {

// value must fit in 16 bits: the buffer has room for six characters and the terminator, and
// write_string splits larger code points beforehand.
void write_hex4(std::string& out, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", value);
    out += buf;
}

// The short escapes: the character and the letter after the backslash (the reader also takes '/').
constexpr std::pair<char, char> kEscapes[] = {{'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'},
                                              {'\t', 't'}, {'\b', 'b'}, {'\f', 'f'}};

// The output is pure ASCII: control characters, DEL and everything above 0x7F are escaped.
// Malformed UTF-8 does not fail but turns into U+FFFD.
void write_string(std::string& out, const std::string& text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) {
                out += static_cast<char>(c);
            } else if (const auto* e = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                                    [&](const auto& x) { return x.first == static_cast<char>(c); });
                       e != std::end(kEscapes)) {
                out += '\\';
                out += e->second;
            } else {
                write_hex4(out, c);
            }
            ++i;
            continue;
        }
        // UTF-8 sequence -> \u escapes (surrogate pairs above the BMP)
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // The mask strips the length bits from the lead byte. For C3 A9, extra is 1 and the mask
        // 0x1F, so cp starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
        char32_t cp = c & (0x3F >> extra);
        // A sequence cut off by the end of the text is malformed; checking it here keeps the loop
        // below inside the string.
        bool ok = extra > 0 && i + extra < text.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            write_hex4(out, 0xFFFD);
            // Only one byte is skipped, so decoding resumes at the very next byte and a valid
            // character after a broken one is not lost.
            ++i;
            continue;
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give
            // DE00. A surrogate that was itself encoded in three bytes takes the other branch and
            // is written as a single escape.
            cp -= 0x10000;
            write_hex4(out, 0xD800 + (cp >> 10));
            write_hex4(out, 0xDC00 + (cp & 0x3FF));
        } else {
            write_hex4(out, cp);
        }
    }
    out += '"';
}

// NaN and the infinities have no standard JSON form; these are the tokens that Parser accepts
// back.
void write_number(std::string& out, double value) {
    if (std::isnan(value)) out += "NaN";
    else if (std::isinf(value)) out += value > 0 ? "Infinity" : "-Infinity";
    else out += float_repr(value);
}

// An array or object: `count` items between `open` and `close`, one per line when indenting.
template <class WriteItem>
void write_items(std::string& out, char open, char close, std::size_t count, int indent, int level,
                 WriteItem&& write_item) {
    const auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * lvl), ' ');
    };
    out += open;
    for (std::size_t k = 0; k < count; ++k) {
        if (k) out += ',';
        if (indent) newline(level + 1);
        write_item(k);
    }
    // Skipped for an empty container, which stays "[]" or "{}" even when indenting.
    if (indent && count) newline(level);
    out += close;
}

void write_value(std::string& out, const Json& value, int indent, int level) {
    const auto& v = value.value();
    if (std::holds_alternative<std::monostate>(v)) {
        out += "null";
    } else if (const bool* b = std::get_if<bool>(&v)) {
        out += *b ? "true" : "false";
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
        out += std::to_string(*i);
    } else if (value.is_big_int()) {
        out += value.big_int_digits();
    } else if (const double* d = std::get_if<double>(&v)) {
        write_number(out, *d);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
        write_string(out, *s);
    } else if (const Json::Array* a = std::get_if<Json::Array>(&v)) {
        write_items(out, '[', ']', a->size(), indent, level, [&](std::size_t k) {
            write_value(out, (*a)[k], indent, level + 1);
        });
    } else if (const Json::Object* o = std::get_if<Json::Object>(&v)) {
        write_items(out, '{', '}', o->size(), indent, level, [&](std::size_t k) {
            write_string(out, (*o)[k].first);
            out += indent ? ": " : ":";
            write_value(out, (*o)[k].second, indent, level + 1);
        });
    }
}

// ---------------------------------------------------------------- reader

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Whitespace may surround the value, but any other text left after it is an error.
    Json parse_document() {
        Json value = parse_value(0);
        skip_ws();
        if (pos_ != text_.size()) fail("extra data");
        return value;
    }

private:
    // Limits the recursion of parse_value, so deeply nested input ends in a ValueError instead of
    // exhausting the stack. The outermost value has depth 0.
    static constexpr int kMaxDepth = 512;

    [[noreturn]] void fail(const std::string& what) const {
        // The reported position is a byte offset, which differs from a character index once
        // non-ASCII text has gone by.
        throw ValueError("invalid JSON: " + what + " at char " + std::to_string(pos_));
    }

    void skip_ws() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }

    // Moves pos_ only on a match, so alternatives can be tried one after another. substr shortens
    // the slice near the end of the text, so no length check is needed.
    bool consume(std::string_view token) {
        if (text_.substr(pos_, token.size()) == token) {
            pos_ += token.size();
            return true;
        }
        return false;
    }

    Json parse_value(int depth) {
        if (depth > kMaxDepth) fail("nesting too deep");
        skip_ws();
        if (pos_ >= text_.size()) fail("expecting value");
        const char c = text_[pos_];
        if (c == '{') return parse_object(depth);
        if (c == '[') return parse_array(depth);
        if (c == '"') return Json(parse_string());
        if (consume("true")) return Json(true);
        if (consume("false")) return Json(false);
        if (consume("null")) return Json();
        if (consume("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        if (consume("Infinity")) return Json(std::numeric_limits<double>::infinity());
        // Tried before numbers, since parse_number would claim the minus sign and then fail on the
        // letter.
        if (consume("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        fail("expecting value");
    }

    // Items up to `close`, separated by commas; the opening bracket is at pos_.
    template <class ParseItem>
    void parse_items(char close, ParseItem&& parse_item) {
        ++pos_;
        skip_ws();
        // The closing bracket is accepted without an item only right after the opening one. After
        // a comma an item is required, so "[1,]" is rejected by parse_item.
        if (pos_ < text_.size() && text_[pos_] == close) {
            ++pos_;
            return;
        }
        while (true) {
            parse_item();
            skip_ws();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == close) {
                ++pos_;
                return;
            }
            fail("expecting ',' delimiter");
        }
    }

    Json parse_object(int depth) {
        Json::Object members;
        parse_items('}', [&] {
            skip_ws();
            if (pos_ >= text_.size() || text_[pos_] != '"') fail("expecting property name enclosed in double quotes");
            std::string key = parse_string();
            skip_ws();
            if (pos_ >= text_.size() || text_[pos_] != ':') fail("expecting ':' delimiter");
            ++pos_;
            Json value = parse_value(depth + 1);
            members.emplace_back(std::move(key), std::move(value));
        });
        // Repeats are merged once the whole object is read, so members are simply appended while
        // parsing.
        merge_repeated_keys(members);
        return Json(std::move(members));
    }

    // A repeated key keeps the place of its first occurrence and the last value, as Python's json
    // does. One hash lookup per member, so large objects stay linear.
    static void merge_repeated_keys(Json::Object& members) {
        if (members.size() < 2) return;
        std::unordered_map<std::string_view, std::size_t> first;
        first.reserve(members.size());
        bool repeated = false;
        std::vector<bool> drop;
        for (std::size_t i = 0; i < members.size(); ++i) {
            // emplace leaves an existing entry alone, so the map keeps the first index of each
            // key. In {"a":1,"b":2,"a":3} the third member finds index 0, puts 3 there and is
            // dropped, leaving a:3, b:2.
            auto [it, fresh] = first.emplace(members[i].first, i);
            if (fresh) continue;
            // The drop flags are allocated at the first repeat only, so objects with distinct keys
            // do not pay for them.
            if (!repeated) {
                repeated = true;
                drop.assign(members.size(), false);
            }
            // Only the value moves; the keys must stay where they are while the map holds views of
            // them.
            members[it->second].second = std::move(members[i].second);
            drop[i] = true;
        }
        if (!repeated) return;
        first.clear();  // its views point into the keys moved below
        std::size_t kept = 0;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (drop[i]) continue;
            // Survivors slide down over the dropped members in order; the test avoids moving a
            // member onto itself.
            if (kept != i) members[kept] = std::move(members[i]);
            ++kept;
        }
        members.resize(kept);
    }

    Json parse_array(int depth) {
        Json::Array items;
        parse_items(']', [&] { items.push_back(parse_value(depth + 1)); });
        return Json(std::move(items));
    }

    unsigned parse_hex4() {
        // Checking all four characters up front lets the loop read without further bounds tests.
        if (pos_ + 4 > text_.size()) fail("invalid \\uXXXX escape");
        unsigned value = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = text_[pos_++];
            value <<= 4;
            if (h >= '0' && h <= '9') value |= h - '0';
            else if (h >= 'a' && h <= 'f') value |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') value |= h - 'A' + 10;
            else fail("invalid \\uXXXX escape");
        }
        return value;
    }


    // Length of the well-formed UTF-8 sequence starting at pos_ (a byte >= 0x80), or 0.
    std::size_t utf8_sequence_length() const {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text_[pos_ + k]); };
        const unsigned char c = byte(0);
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) n = 2;
        else if (c == 0xE0) n = 3, lo = 0xA0;
        else if (c == 0xED) n = 3, hi = 0x9F;  // no encoded surrogates
        else if (c >= 0xE1 && c <= 0xEF) n = 3;
        else if (c == 0xF0) n = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) n = 4;
        else if (c == 0xF4) n = 4, hi = 0x8F;
        else return 0;
        // Must precede the reads of the following bytes, which would otherwise run past the end of
        // the text.
        if (pos_ + n > text_.size()) return 0;
        if (byte(1) < lo || byte(1) > hi) return 0;
        for (std::size_t k = 2; k < n; ++k)
            if ((byte(k) & 0xC0) != 0x80) return 0;
        return n;
    }

    // Expects pos_ on the opening quote and leaves it just after the closing one. The result holds
    // the unescaped text as UTF-8 bytes and is used for keys and values alike.
    std::string parse_string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            // plain bytes are copied in runs
            const std::size_t run = pos_;
            // Stops at whatever needs a decision: a quote, a backslash, a control character or a
            // non-ASCII byte.
            while (pos_ < text_.size()) {
                const auto c = static_cast<unsigned char>(text_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++pos_;
            }
            out.append(text_.data() + run, pos_ - run);
            if (pos_ >= text_.size()) fail("unterminated string");
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) fail("invalid control character");
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence_length();
                if (n == 0) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "0x%02x", c);
                    fail(std::string("byte ") + hex + " is not UTF-8");
                }
                out.append(text_.data() + pos_, n);
                pos_ += n;
                continue;
            }
            ++pos_;  // backslash
            if (pos_ >= text_.size()) fail("unterminated string");
            const char e = text_[pos_++];
            if (e == 'u') {
                char32_t cp = parse_hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                    // If the second escape is not a low surrogate, pos_ returns here so that it is
                    // read as a character of its own on the next pass.
                    const auto save = pos_;
                    pos_ += 2;
                    const unsigned low = parse_hex4();
                    if (low >= 0xDC00 && low < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    else pos_ = save;
                }
                append_utf8(out, cp);  // a lone surrogate stays one, as Python's json keeps it
            } else if (e == '/') {
                out += '/';
            } else if (const auto* x = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                                    [&](const auto& esc) { return esc.second == e; });
                       x != std::end(kEscapes)) {
                out += x->first;
            } else {
                fail("invalid \\escape");
            }
        }
    }

    // Takes the longest prefix that is a JSON number and leaves the rest to the caller. "01"
    // yields 0 and "1." yields 1, and the leftover character is then rejected as extra data or a
    // missing delimiter.
    Json parse_number() {
        const std::size_t start = pos_;
        if (text_[pos_] == '-') ++pos_;
        if (pos_ >= text_.size() || !(text_[pos_] >= '0' && text_[pos_] <= '9')) fail("expecting value");
        if (text_[pos_] == '0') ++pos_;
        else while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        bool is_float = false;
        if (pos_ < text_.size() && text_[pos_] == '.' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' &&
            text_[pos_ + 1] <= '9') {
            is_float = true;
            ++pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            // Looks ahead with a separate index, so an 'e' without digits behind it is not
            // consumed.
            std::size_t p = pos_ + 1;
            if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
            if (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
                is_float = true;
                pos_ = p;
                while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            }
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (!is_float) {
            std::int64_t i = 0;
            // 9223372036854775807 still fits; one more is reported as out of range and goes to
            // big_int.
            auto res = std::from_chars(first, last, i);
            if (res.ec == std::errc() && res.ptr == last) return Json(i);
            // Beyond 64 bits: still an integer, as Python's json reads it.
            if (res.ec == std::errc::result_out_of_range) return Json::big_int(std::string(first, last));
        }
        // strtod rounds over- and underflow as Python's float() does (inf, 0.0)
        const std::string digits(first, last);
        return Json(std::strtod(digits.c_str(), nullptr));
    }

    // Not owned: the text must outlive the parser, while parsed strings are copies.
    std::string_view text_;
    // Offset of the next unread byte; it never passes the end of text_, which substr relies on.
    std::size_t pos_ = 0;
};

}  // namespace

std::string Json::dump_compact() const {
    std::string out;
    write_value(out, *this, 0, 0);
    return out;
}

std::string Json::dump_indented() const {
    std::string out;
    write_value(out, *this, 2, 0);
    return out;
}

// Throws ValueError for malformed input, including empty text; there is no partial result.
Json Json::parse(std::string_view text) { return Parser(text).parse_document(); }

}  // namespace zavo
