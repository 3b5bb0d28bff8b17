/*
 * Pins the text forms that must match Python's: float and string repr, %g-style numbers, JSON in
 * compact and indented form, and the one-line description of an exception. The functions are
 * independent of one another, and the tables hold exact expected text, so a change in a single
 * character fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zavo/common/errors.hpp"
#include "zavo/common/json.hpp"
#include "zavo/common/repr.hpp"

using namespace zavo;

TEST(FloatRepr, MatchesPythonRepr) {
    // The shortest digits that read back to the same double are used, so 0.1 + 0.2 needs
    // seventeen. Whole values keep a .0 and zero keeps its sign. The exponent form starts at 1e16
    // on the large side and below 0.0001 on the small side, with at least two exponent digits.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},       {0.25, "0.25"},     {1e-05, "1e-05"},        {0.0001, "0.0001"},
        {1e16, "1e+16"},    {1e15, "1000000000000000.0"},               {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"}, {123.456, "123.456"},    {5e-324, "5e-324"},
        {1.5e300, "1.5e+300"}, {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(float_repr(value), text) << value;
    EXPECT_EQ(float_repr(std::nan("")), "nan");
}

TEST(PyRepr, StringsFollowPythonQuoting) {
    EXPECT_EQ(py_repr(std::string_view("abc")), "'abc'");
    // Double quotes are chosen when the text has a single quote and no double one; with both
    // present it goes back to single quotes and escapes the inner one.
    EXPECT_EQ(py_repr(std::string_view("it's")), "\"it's\"");
    EXPECT_EQ(py_repr(std::string_view("both ' and \"")), "'both \\' and \"'");
    EXPECT_EQ(py_repr(std::string_view("a\\b\n\x01")), "'a\\\\b\\n\\x01'");
    EXPECT_EQ(py_repr(std::string_view("é")), "'é'");
    // A tuple of one needs the trailing comma, as Python would otherwise read a mere parenthesised
    // string.
    EXPECT_EQ(py_repr_str_tuple({"A"}), "('A',)");
    EXPECT_EQ(py_repr_str_tuple({}), "()");
    EXPECT_EQ(py_repr_str_list({"a", "b"}), "['a', 'b']");
}

// Unlike float_repr this drops a trailing .0 and may lose digits, as the last row shows.
TEST(PyFormatG, SixSignificantDigits) {
    EXPECT_EQ(py_format_g(30.0), "30");
    EXPECT_EQ(py_format_g(7.5), "7.5");
    EXPECT_EQ(py_format_g(2.5), "2.5");
    EXPECT_EQ(py_format_g(1234567.0), "1.23457e+06");
}

TEST(Json, ParsesAndWritesBothForms) {
    Json value = Json::parse(R"({"b":[1,2.5,null,true],"a":{"x":"\u00e9"},"n":NaN})");
    EXPECT_EQ(value.find("b")->as_array()[1].as_double(), 2.5);
    EXPECT_TRUE(std::isnan(value.find("n")->as_double()));
    EXPECT_EQ(value.dump_compact(), R"({"b":[1,2.5,null,true],"a":{"x":"\u00e9"},"n":NaN})");
    EXPECT_EQ(Json::parse("{}").dump_indented(), "{}");
    EXPECT_EQ(Json::parse(R"({"a":[1]})").dump_indented(), "{\n  \"a\": [\n    1\n  ]\n}");
    EXPECT_THROW(Json::parse("{\"a\":}"), ValueError);
}

TEST(ErrorText, PrintedFormAndCrashFormDifferOnlyForAnEmptyMessage) {
    struct Case {
        std::exception_ptr error;
        const char* printed;  // describe_exception
        const char* crash;    // crash_text
    };
    // A ForeignError is shown under the type name it carries, not under its kind, and a standard
    // invalid_argument gets the Python name ValueError. The thrown 42 is no exception object at
    // all, so it needs a fallback text.
    const Case cases[] = {
        {std::make_exception_ptr(ForeignError(ErrorKind::Runtime, "SystemExit", "bye")), "SystemExit: bye",
         "SystemExit: bye"},
        {std::make_exception_ptr(ForeignError(ErrorKind::Runtime, "SystemExit", "")), "SystemExit", "SystemExit: "},
        {std::make_exception_ptr(RuntimeError("")), "RuntimeError", "RuntimeError: "},
        {std::make_exception_ptr(std::invalid_argument("bad")), "ValueError: bad", "ValueError: bad"},
        {std::make_exception_ptr(42), "RuntimeError: unknown error", "RuntimeError: unknown error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_exception(c.error), c.printed);
        EXPECT_EQ(crash_text(c.error), c.crash);
    }
    // A null pointer means there was no error, and gives empty text.
    EXPECT_EQ(crash_text(nullptr), "");
}
