/*
 * Exercises an owner of named, typed controls: how values are coerced, clamped or refused when
 * set, how raw stores bypass that, and how typed reads and handles see the result. The owner
 * supplies the list of specs, and its values are filled from the defaults by seeding. control_set
 * validates before it stores, while store_control_raw leaves problems to the reader. Handles
 * resolve a name once and check it then, but go on reading the owner's current value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "zavo/common/control_handle.hpp"
#include "zavo/common/controls.hpp"
#include "zavo/common/errors.hpp"

namespace {

using zavo::ControlValue;

// Declares one control of each kind. The tables below rely on these bounds, such as 1 to 51 for
// block_size and 0.0 to 1.0 for alpha, and on the order of the list.
class TinyOwner : public zavo::ControlOwner {
public:
    // Seeding calls the virtual control_specs(). By the time this constructor body runs the object
    // is a TinyOwner, so the override below is used; a base constructor could not reach it.
    TinyOwner() { seed_control_defaults(); }
    const std::vector<zavo::ControlSpec>& control_specs() const override {
        // Static because the function returns a reference, which has to outlive the call.
        static const std::vector<zavo::ControlSpec> specs = {
            zavo::bool_control("enabled", true, "Enabled"),
            zavo::str_control("policy", "drop_oldest", "Policy", {{"drop_oldest", "drop_oldest"}, {"block", "block"}}),
            zavo::int_control("block_size", 5, "Block size", 1, 51, 2, "px"),
            zavo::int_enum_control("mode", 3, "Mode", {{1, "Manual"}, {3, "Auto"}}),
            zavo::float_control("alpha", 0.5, "Alpha", 0.0, 1.0, 0.01),
        };
        return specs;
    }
};

struct CoerceCase {
    const char* control;
    ControlValue input;
    ControlValue expected;  // after coercion and clamping
};

// Finite numbers out of range are pulled to the nearest bound: 1000 becomes 51 and -6.5 becomes 1.
// The 1e300 row matters because no 64-bit integer can hold it, so it has to be bounded without a
// plain cast. Numbers also change type to suit the control: integer 1 becomes 1.0 for alpha, and
// 3.0 becomes integer 3 for mode.
TEST(Controls, ControlSetCoercesAndClamps) {
    const CoerceCase cases[] = {
        {"enabled", false, false},
        {"policy", std::string("block"), std::string("block")},
        {"block_size", std::int64_t{7}, std::int64_t{7}},
        {"block_size", 6.5, std::int64_t{7}},
        {"block_size", -6.5, std::int64_t{1}},
        {"block_size", std::int64_t{1000}, std::int64_t{51}},
        {"block_size", 1e300, std::int64_t{51}},
        {"mode", std::int64_t{1}, std::int64_t{1}},
        {"mode", 3.0, std::int64_t{3}},
        {"alpha", std::int64_t{1}, 1.0},
        {"alpha", 7.0, 1.0},
        {"alpha", -0.5, 0.0},
    };
    for (const auto& c : cases) {
        // A fresh owner for each row keeps a value left by an earlier row from passing as the
        // result.
        TinyOwner owner;
        SCOPED_TRACE(std::string(c.control) + " <- " + zavo::control_value_repr(c.input));
        // control_set returns the value it really stored, so a caller can see the effect of
        // clamping without a second read.
        EXPECT_EQ(owner.control_set(c.control, c.input), c.expected);
        EXPECT_EQ(owner.control_get(c.control), c.expected);
    }
}

TEST(Controls, RefusedValuesRaiseValueErrorAndKeepTheOldValue) {
    // Infinities are refused rather than clamped, unlike a finite 7.0 for alpha. NaN has no order,
    // so no bound could apply to it. A bool is refused for block_size although C++ would convert
    // true to 1, and mode 2 is refused because it lies between the listed choices 1 and 3.
    const std::pair<const char*, ControlValue> cases[] = {
        {"enabled", std::string("maybe")},
        {"enabled", std::monostate{}},
        {"enabled", std::nan("")},
        {"policy", std::string("sometimes")},
        {"policy", std::int64_t{1}},
        {"block_size", std::string("abc")},
        {"block_size", std::nan("")},
        {"block_size", true},
        {"block_size", INFINITY},
        {"block_size", std::string("inf")},
        {"block_size", std::monostate{}},
        {"mode", std::int64_t{2}},
        {"alpha", std::string("nan")},
        {"alpha", -INFINITY},
        {"alpha", std::string("")},
        // Numbers are no flags and text is no number.
        {"enabled", std::int64_t{0}},
        {"enabled", std::string("yes")},
        {"block_size", std::string("9")},
        {"alpha", std::string("0.25")},
    };
    for (const auto& [name, input] : cases) {
        TinyOwner owner;
        // Read before the attempt, so that the last check catches a setter that stores first and
        // validates afterwards.
        const auto before = owner.control_get(name);
        SCOPED_TRACE(std::string(name) + " <- " + zavo::control_value_repr(input));
        EXPECT_THROW(owner.control_set(name, input), zavo::ValueError);
        EXPECT_EQ(owner.control_get(name), before);
    }
}

TEST(Controls, ErrorTextsNameTheControlAndTheChoices) {
    TinyOwner owner;
    try {
        owner.control_set("policy", std::string("x"));
        FAIL() << "no error";
    } catch (const zavo::ValueError& e) {
        // The choices appear in the order in which the control declares them, and the refused
        // value in its quoted form.
        EXPECT_STREQ(e.what(), "control 'policy' takes one of 'drop_oldest', 'block'; got 'x'");
    }
    try {
        owner.control_set("nope", std::int64_t{1});
        FAIL() << "no error";
    } catch (const zavo::KeyError& e) {
        // An unknown name must be answered with the known names; just two fragments are checked,
        // so the rest of the wording may change.
        EXPECT_NE(std::string(e.what()).find("'nope'"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("'block_size'"), std::string::npos);
    }
}

TEST(Controls, CoerceLeavesCoercedValuesUnchanged) {
    TinyOwner owner;
    for (const auto& spec : owner.control_specs()) {
        // A default has to be in the control's own type already, or coercion would change it here.
        // The second pass shows that coercing twice gives the same value as coercing once.
        const auto once = zavo::ControlOwner::coerce(spec, spec.default_value);
        EXPECT_EQ(once, spec.default_value) << spec.name;
        EXPECT_EQ(zavo::ControlOwner::coerce(spec, once), once) << spec.name;
    }
    // Coercion alone never clamps: range checks belong to control_set.
    EXPECT_EQ(zavo::ControlOwner::coerce(owner.resolve_control("alpha"), 3.0), ControlValue{3.0});
}

// A raw store skips coercion and clamping, so -1.0 stays in alpha although its minimum is 0.0. The
// work moves to the typed reads, which convert what they can.
TEST(Controls, RawStoreKeepsValueAndTypedReadsConvert) {
    TinyOwner owner;
    owner.store_control_raw("alpha", -1.0);
    EXPECT_EQ(owner.control_get("alpha"), ControlValue{-1.0});
    owner.store_control_raw("block_size", 4.0);
    // The stored value is still the double 4.0; control_int converts it on reading.
    EXPECT_EQ(owner.control_int("block_size"), 4);
    EXPECT_DOUBLE_EQ(owner.control_double("block_size"), 4.0);
    owner.store_control_raw("alpha", std::monostate{});
    // A control that holds None reads as NaN through control_double instead of throwing.
    EXPECT_TRUE(std::isnan(owner.control_double("alpha")));
    // Even the raw path checks the name, so it cannot create a control that no spec declares.
    EXPECT_THROW(owner.store_control_raw("missing", 1.0), zavo::KeyError);
    // alpha holds None at this point, and control_str does not turn that into text.
    EXPECT_THROW(owner.control_str("alpha"), zavo::TypeError);
    EXPECT_EQ(owner.control_str("policy"), "drop_oldest");
    EXPECT_TRUE(owner.control_bool("enabled"));
}

TEST(Controls, SeedingAndDictFollowDeclarationOrder) {
    TinyOwner owner;
    owner.control_set("alpha", 0.75);
    // Seeding again overwrites what was set: alpha goes from 0.75 back to 0.5.
    owner.seed_control_defaults();
    const auto values = owner.controls_to_dict();
    ASSERT_EQ(values.size(), 5u);
    // This is the order of the spec list, not an alphabetical one, which would put alpha first.
    const char* names[] = {"enabled", "policy", "block_size", "mode", "alpha"};
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].first, names[i]);
    EXPECT_EQ(values[4].second, ControlValue{0.5});
}

TEST(Controls, ReadsBeforeSeedingGiveDefaults) {
    // Has no seeding constructor, unlike TinyOwner, so the reads find no stored value and must
    // fall back to the default in the spec.
    struct Bare : zavo::ControlOwner {
        const std::vector<zavo::ControlSpec>& control_specs() const override {
            static const std::vector<zavo::ControlSpec> specs = {zavo::int_control("n", 3, "N", 0, 9)};
            return specs;
        }
    } bare;
    EXPECT_EQ(bare.control_get("n"), ControlValue{std::int64_t{3}});
    EXPECT_EQ(bare.controls_to_dict().at(0).second, ControlValue{std::int64_t{3}});
}

// The writer alternates between two known values of each control while the reader checks that it
// sees one of them; half-written text would match neither. The two controls are read separately,
// so nothing is promised about policy and alpha changing together.
TEST(Controls, ReadsFromOtherThreadsSeeWholeValues) {
    TinyOwner owner;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto s = owner.control_str("policy");
            if (s != "drop_oldest" && s != "block") ++bad;
            const double a = owner.control_double("alpha");
            if (a != 0.25 && a != 0.5) ++bad;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        owner.control_set("policy", std::string(i % 2 ? "block" : "drop_oldest"));
        owner.control_set("alpha", i % 2 ? 0.25 : 0.5);
    }
    // Must come before the join, because the reader loops until it sees the flag.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

enum class Policy { DropOldest, Block };

// The constructor does the checking, so a bad binding fails when it is made and not at the first
// read. The wrong name gives a KeyError, a control of another kind a TypeError, and a table that
// does not fit the choices a ValueError.
TEST(ControlHandles, AWrongNameTypeOrChoiceIsRefusedWhenResolving) {
    TinyOwner owner;
    EXPECT_THROW(zavo::ControlHandle<bool>(owner, "enable"), zavo::KeyError);
    EXPECT_THROW(zavo::ControlHandle<bool>(owner, "alpha"), zavo::TypeError);
    EXPECT_THROW(zavo::ControlHandle<Policy>(owner, "enabled", {{"block", Policy::Block}}), zavo::TypeError);
    // The table names every choice of the control, spelt as the control spells it.
    EXPECT_THROW(zavo::ControlHandle<Policy>(owner, "policy", {{"drop_oldest", Policy::DropOldest}}),
                 zavo::ValueError);
    // This table has the right number of entries but one wrong spelling, so comparing sizes would
    // not be enough.
    EXPECT_THROW(zavo::ControlHandle<Policy>(owner, "policy",
                                             {{"drop_oldest", Policy::DropOldest}, {"blocks", Policy::Block}}),
                 zavo::ValueError);
}

TEST(ControlHandles, SeeEveryStoreThroughTheOwner) {
    TinyOwner owner;
    owner.control_set("enabled", false);
    const zavo::ControlHandle<bool> enabled(owner, "enabled");
    // The table lists block first while the control lists drop_oldest first; entries are matched
    // by their text, not by position.
    const zavo::ControlHandle<Policy> policy(owner, "policy",
                                             {{"block", Policy::Block}, {"drop_oldest", Policy::DropOldest}});
    EXPECT_FALSE(enabled.get());  // the value stored before the handle was made
    EXPECT_EQ(policy.get(), Policy::DropOldest);

    owner.control_set("enabled", true);
    owner.control_set("policy", std::string("block"));
    EXPECT_TRUE(enabled.get());
    EXPECT_EQ(policy.get(), Policy::Block);

    // A raw integer 0 reads as false through the handle, although control_set refuses integers for
    // a flag.
    owner.store_control_raw("enabled", std::int64_t{0});
    EXPECT_FALSE(enabled.get());
    owner.seed_control_defaults();
    EXPECT_TRUE(enabled.get());
    EXPECT_EQ(policy.get(), Policy::DropOldest);

    // A raw value the handle cannot read fails the read as a by-name read fails.
    owner.store_control_raw("enabled", std::string("maybe"));
    EXPECT_THROW(enabled.get(), zavo::TypeError);
    EXPECT_THROW(owner.control_bool("enabled"), zavo::TypeError);
    owner.store_control_raw("policy", std::monostate{});
    try {
        policy.get();
        ADD_FAILURE() << "no TypeError";
    } catch (const zavo::TypeError& e) {
        // The choices follow the control's declaration, not the order of the table given to the
        // handle.
        EXPECT_STREQ(e.what(), "control 'policy' holds None, not one of 'drop_oldest', 'block'");
    }
}

}  // namespace
