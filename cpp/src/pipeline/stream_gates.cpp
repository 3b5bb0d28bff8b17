// The stream names, their dependency rules and the gate operation.
#include "zavo/pipeline/stream_gates.hpp"

#include <algorithm>

#include "zavo/common/errors.hpp"
#include "zavo/common/immortal.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/pipeline/commands.hpp"

namespace zavo::pipeline {

// The order matters: stream_index() returns a position in this array and apply_stream_enabled()
// casts it to Stream, so each name must sit at its enumerator's value.
const std::array<std::string, kStreamCount>& stream_names() {
    static const auto& names =
        immortal(std::array<std::string, kStreamCount>{"raw", "rectified", "disparity", "depth", "cloud"});
    return names;
}

// Indexed by the dependent stream. Each list must be complete in itself, because
// apply_stream_enabled() looks only one level deep: cloud names Disparity as well as Depth,
// although Depth already needs Disparity.
const std::array<std::vector<Stream>, kStreamCount>& stream_deps() {
    static const auto& deps = immortal(std::array<std::vector<Stream>, kStreamCount>{
        std::vector<Stream>{}, std::vector<Stream>{}, std::vector<Stream>{}, std::vector<Stream>{Disparity},
        std::vector<Stream>{Disparity, Depth}});
    return deps;
}

// Exact, case-sensitive match. The -1 for an unknown name must be checked before the result is
// cast to Stream or used as an index.
int stream_index(const std::string& name) {
    const auto& names = stream_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

ValueError unknown_stream(const std::string& given_repr) {
    const auto& names = stream_names();
    return ValueError("unknown stream: " + given_repr + " — the streams: " +
                      py_repr_str_list(std::vector<std::string>(names.begin(), names.end())));
}

void apply_stream_enabled(StreamGates& gates, SetStreamEnabledCommand& cmd) {
    const int index = stream_index(cmd.name);
    if (index < 0) throw unknown_stream(py_repr(cmd.name));
    const auto target = static_cast<Stream>(index);
    if (cmd.enabled) {
        // Dependencies go on before the stream that needs them: enabling "cloud" sets Disparity,
        // then Depth, then cloud itself.
        for (Stream dep : stream_deps()[target]) gates.set(dep, true);
        gates.set(target, true);
        cmd.set_applied(true);
        return;
    }
    // Only dependents that are on now count. Disabling "disparity" with depth on and cloud off
    // collects just depth.
    std::vector<Stream> dependents;
    for (std::size_t k = 0; k < kStreamCount; ++k) {
        const auto& deps = stream_deps()[k];
        if (std::find(deps.begin(), deps.end(), target) != deps.end() && gates.get(static_cast<Stream>(k)))
            dependents.push_back(static_cast<Stream>(k));
    }
    // Without cascade the command is refused before any gate changes, with a reason such as
    // "depended on by: depth, cloud".
    if (!dependents.empty() && !cmd.cascade) {
        std::string reason = "depended on by: ";
        for (std::size_t i = 0; i < dependents.size(); ++i) {
            if (i) reason += ", ";
            reason += stream_names()[dependents[i]];
        }
        cmd.set_applied(false);
        cmd.set_reason(std::move(reason));
        return;
    }
    std::vector<std::string> cascaded;
    if (cmd.cascade) {
        for (Stream s : dependents) {
            // The gate is read again, so the cascaded names list only streams that were still on
            // at this point.
            if (!gates.get(s)) continue;
            gates.set(s, false);
            cascaded.push_back(stream_names()[s]);
        }
    }
    gates.set(target, false);
    cmd.set_cascaded_names(std::move(cascaded));
    cmd.set_applied(true);
}

}  // namespace zavo::pipeline
