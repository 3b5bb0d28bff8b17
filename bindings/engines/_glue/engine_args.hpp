#pragma once
// The Python types the engine modules' signatures show for their own arguments and results.
#include "common/args.hpp"

// An engine constructor's input_shape: one shape for the model's input, or None for the model's own.
ZAVO_TYPED_OBJECT(EngineShapeArg, "collections.abc.Sequence[int] | None")
// An engine's input_shapes: one static shape per model input, in input order.
ZAVO_TYPED_OBJECT(EngineShapesResult, "tuple[tuple[int, ...], ...]")
