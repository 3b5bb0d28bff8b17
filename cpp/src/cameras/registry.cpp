// The registry of camera families, drawn from ZAVO_CAMERA_FAMILIES.
#include "zavo/cameras/families.hpp"
#include "zavo/common/immortal.hpp"

namespace zavo::cameras {

const std::vector<CameraFamily>& camera_families() {
// An entry foo expands to CameraFamily{"foo", &zavo_foo_spec}, followed by the comma that
// separates list items.
#define ZAVO_FAMILY_ENTRY(name) CameraFamily{#name, &zavo_##name##_spec},
    static const auto& families = immortal(std::vector<CameraFamily>{ZAVO_CAMERA_FAMILIES(ZAVO_FAMILY_ENTRY)});
#undef ZAVO_FAMILY_ENTRY
    return families;
}

const std::vector<const CameraSpecRecord*>& camera_registry() {
    static const auto& registry = immortal([] {
        std::vector<const CameraSpecRecord*> specs;
        // Stores addresses, so each spec() must return a reference that outlives the registry;
        // order follows the family list.
        for (const auto& family : camera_families()) specs.push_back(&family.spec());
        return specs;
    }());
    return registry;
}

}  // namespace zavo::cameras
