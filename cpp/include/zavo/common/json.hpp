#pragma once
// JSON values with ordered objects, and the two text forms of the kit:
//  - compact: no whitespace, "," and ":" separators, non-ASCII as \u escapes;
//  - indented: one member or item per line, two spaces per level, ": " after keys.
// Floats are written in the shortest form that reads back to the same value, always with a point
// or an exponent (1.0, 0.25, 1e-05); non-finite floats as NaN, Infinity, -Infinity, which the
// reader accepts. Output equals Python's json.dumps(ensure_ascii=True) with separators (",", ":")
// or indent=2.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zavo {

class Json {
public:
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;  // insertion order kept

    Json() = default;  // null
    Json(std::nullptr_t) {}
    Json(bool v) : value_(v) {}
    Json(int v) : value_(static_cast<std::int64_t>(v)) {}
    Json(std::int64_t v) : value_(v) {}
    Json(double v) : value_(v) {}
    Json(const char* v) : value_(std::string(v)) {}
    Json(std::string v) : value_(std::move(v)) {}
    Json(Array v) : value_(std::move(v)) {}
    Json(Object v) : value_(std::move(v)) {}

    static Json object() { return Json(Object{}); }
    static Json array() { return Json(Array{}); }
    // An integer beyond 64 bits: a float to every reader, written back as its own digits (as Python's
    // json writes such an integer).
    static Json big_int(std::string digits);

    bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
    bool is_bool() const { return std::holds_alternative<bool>(value_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(value_); }
    bool is_float() const { return std::holds_alternative<double>(value_); }
    bool is_number() const { return is_int() || is_float(); }
    bool is_big_int() const { return !big_digits_.empty(); }
    const std::string& big_int_digits() const { return big_digits_; }
    bool is_string() const { return std::holds_alternative<std::string>(value_); }
    bool is_array() const { return std::holds_alternative<Array>(value_); }
    bool is_object() const { return std::holds_alternative<Object>(value_); }

    bool as_bool() const { return std::get<bool>(value_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(value_); }
    double as_double() const;  // int or float
    const std::string& as_string() const { return std::get<std::string>(value_); }
    const Array& as_array() const { return std::get<Array>(value_); }
    Array& as_array() { return std::get<Array>(value_); }
    const Object& as_object() const { return std::get<Object>(value_); }
    Object& as_object() { return std::get<Object>(value_); }

    // Object access: find returns nullptr when absent; set replaces or appends.
    const Json* find(std::string_view key) const;
    Json* find(std::string_view key);
    void set(std::string key, Json value);
    // Array append.
    void push_back(Json value) { as_array().push_back(std::move(value)); }

    std::string dump_compact() const;
    std::string dump_indented() const;
    // Throws zavo::ValueError with position on malformed text.
    static Json parse(std::string_view text);

    bool operator==(const Json& other) const { return value_ == other.value_ && big_digits_ == other.big_digits_; }

    using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object>;
    const Value& value() const { return value_; }

private:
    Value value_;
    std::string big_digits_;  // set only on a big integer (value_ then holds it as a float)
};

// Shortest round-trip text of a float, as Python's repr writes it (1.0, 1e-05, 1e+16, 0.1).
std::string float_repr(double value);

}  // namespace zavo
