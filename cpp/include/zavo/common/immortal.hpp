// Statics that outlive the process's static destructors.
//
// Kit threads run without the GIL, so a host that exits while one of them is inside the kit is
// not stopped by the interpreter: the thread may still read a table, a name or a registry while
// `exit()` runs the destructors of statics. A static that such code reaches is built once on
// first use and never destroyed (or is a constant without a destructor):
//
//     static const auto& modes = immortal(std::vector<std::string>{"a", "b"});
//     static auto& m = immortal<std::mutex>();
#pragma once

#include <type_traits>
#include <utility>

namespace zavo {

template <class T>
std::remove_cvref_t<T>& immortal(T&& value) {
    return *new std::remove_cvref_t<T>(std::forward<T>(value));
}

template <class T>
T& immortal() {
    return *new T();
}

}  // namespace zavo
