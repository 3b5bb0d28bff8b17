#pragma once
// A number of seconds that a Python module exposes as an attribute a host or a test may replace,
// read at the moment of use. Its default here is its only one: the module's attribute, the core's
// own fallback and the help texts that name it are made from the area's table of settings.
namespace zavo {

struct ModuleSetting {
    const char* name;    // the module attribute, "_CMD_TIMEOUT_FAST_S"
    double default_s;
    const char* bounds;  // what it bounds, in words
};

}  // namespace zavo
