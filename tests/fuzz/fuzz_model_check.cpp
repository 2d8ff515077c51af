// libFuzzer target: arbitrary bytes as a model file image through the
// structure check that ktvad_load runs before the engine.
#include "ktvad_internal.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

using namespace ktvad;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (!vad_model_bytes_are_sound(data, size)) {
        return 0;
    }
    // An accepted image is complete: one byte more is a damaged record.
    std::vector<uint8_t> longer(data, data + size);
    longer.push_back(0);
    if (vad_model_bytes_are_sound(longer.data(), longer.size())) {
        abort();
    }
    return 0;
}
