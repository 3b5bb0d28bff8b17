/*
 * Builds the repr and equality of bound records by reading the listed attributes through Python,
 * so field order decides both the text and the order of comparison.
 */
#include "common/records.hpp"

namespace zavo::pyglue {

std::string record_repr(py::handle self, const char* name, const std::vector<const char*>& fields) {
    std::string out = std::string(name) + "(";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += fields[i];
        out += "=";
        out += py::repr(self.attr(fields[i])).cast<std::string>();
    }
    return out + ")";
}

bool record_equal(py::handle a, py::handle b, const std::vector<const char*>& fields) {
    // The types must be identical: a subclass instance is unequal even with equal fields.
    if (!py::type::handle_of(a).is(py::type::handle_of(b))) return false;
    for (const char* f : fields)
        if (!a.attr(f).equal(b.attr(f))) return false;
    return true;
}

}  // namespace zavo::pyglue
