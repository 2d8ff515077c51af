// libFuzzer target: arbitrary bytes as a WAV file image through wav_decode,
// the reader ktvad_segments_file uses.
#include "ktvad_internal.h"

#include <stdlib.h>
#include <string.h>

using namespace ktvad;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    wav_samples out = {reinterpret_cast<float *>(1), -1, &out};   // must be overwritten
    char message[k_wav_message_capacity];
    memset(message, 'x', sizeof message);

    // wav_decode consumes the image; an exact-size heap copy lets ASan see
    // any read past its end.
    uint8_t * image = static_cast<uint8_t *>(malloc(size));
    if (image == nullptr && size != 0) {
        return 0;
    }
    if (size != 0) {
        memcpy(image, data, size);
    }
    if (wav_decode(image, size, k_heap_blocks, &out, message)) {
        // Every sample comes from the image: at least 2 bytes each; the
        // samples lie inside the block, aligned for float.
        if (out.samples == nullptr || out.n_samples <= 0 || (size_t)out.n_samples > size / 2 ||
            (uintptr_t)out.samples % alignof(float) != 0 || (void *)out.samples < out.block) {
            abort();
        }
        // Touch every float, so ASan checks the allocation's length.
        volatile float sink = 0.0f;
        for (int i = 0; i < out.n_samples; ++i) {
            sink = sink + out.samples[i];
        }
        k_heap_blocks.release(out.block);
    } else {
        // Nothing allocated; a non-empty message terminated inside the buffer.
        if (out.samples != nullptr || out.n_samples != 0 || out.block != nullptr) {
            abort();
        }
        if (memchr(message, '\0', sizeof message) == nullptr || message[0] == '\0') {
            abort();
        }
    }
    return 0;
}
