/*
 * Builds the configuration of one catalogue variant from its slug, canvas size and model file,
 * with the caller's family label and engine choice; other fields keep their defaults.
 */
#include "zavo/inference/neural_catalogue.hpp"

namespace zavo::inference {

NeuralConfig neural_config_of(const NeuralVariant& variant, const std::string& family_label, EngineChoice engine) {
    NeuralConfig config;
    config.family_label = family_label;
    config.variant_slug = variant.slug;
    config.input_size = variant.input_size;
    config.model_file = variant.file;
    config.engine = std::move(engine);
    return config;
}

}  // namespace zavo::inference
