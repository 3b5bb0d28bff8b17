#pragma once
// The Python types the engine modules' signatures show for their own arguments and results.
#include "common/args.hpp"
#include "common/gil.hpp"

// An engine constructor's input_shape: one shape for the model's input, or None for the model's own.
ZAVO_TYPED_OBJECT(EngineShapeArg, "collections.abc.Sequence[int] | None")
// An engine's input_shapes: one static shape per model input, in input order.
ZAVO_TYPED_OBJECT(EngineShapesResult, "tuple[tuple[int, ...], ...]")

namespace zavo::pyglue {

// shutdown(abandon=False) of an engine or a depth backend: abandon read as a flag, the call made
// without the GIL. GIL held.
template <class Owner>
void shutdown_releasing_gil(Owner& self, const BoolArg& abandon) {
    const bool drop_queued = bool_arg(abandon, "abandon");
    without_gil([&] { self.shutdown(drop_queued); });
}

}  // namespace zavo::pyglue
