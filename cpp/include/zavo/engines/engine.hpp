#pragma once
// Interface of an inference engine: takes one set of input blobs per run and hands back a future
// at once; the run completes the future from the engine's own threads.
#include <any>
#include <cstdint>
#include <memory>
#include <vector>

#include "zavo/engines/future.hpp"

namespace zavo::engines {

class InferenceEngine {
public:
    virtual ~InferenceEngine() = default;

    // One blob per model input, in the model's input order (a cv::Mat, or an object of the
    // bindings such as a NumPy array held through OwnedRef).
    virtual std::shared_ptr<EventFuture> submit(const std::vector<std::any>& blobs) = 0;
    virtual std::vector<std::vector<std::int64_t>> input_shapes() const = 0;
    // Terminal: in-flight and later runs complete with AbortedInference.
    virtual void abort() {}
    // Stops the engine's threads; with `abandon`, queued runs are dropped instead of awaited.
    virtual void shutdown(bool abandon) {}
};

}  // namespace zavo::engines
