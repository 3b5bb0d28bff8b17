#pragma once
// Variant catalogues of the neural backends.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zavo/inference/neural.hpp"
#include "zavo/inference/variant_catalogue.hpp"

namespace zavo::inference {

// One rung: its configurations are `extra` (in order), then "input_size", then "selector_meta".
struct NeuralVariant {
    std::string slug;
    std::string label;
    ModelFileSpec file;
    std::vector<std::pair<std::string, std::variant<std::string, int>>> extra;
    CanvasSize input_size;
    SelectorMeta meta;
};

// The same variant as a NeuralConfig of a backend family.
NeuralConfig neural_config_of(const NeuralVariant& variant, const std::string& family_label, EngineChoice engine);

}  // namespace zavo::inference
