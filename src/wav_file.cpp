// The exported entry for WAV files: reads the whole file, decodes it outside
// the lock, then runs detection under it.
#include "ktvad.h"
#include "ktvad_internal.h"

#include <stdint.h>
#include <stdlib.h>

using namespace ktvad;

namespace {

// The size is held as a signed 32-bit count.
const int64_t k_max_wav_size = INT32_MAX;

}   // namespace

extern "C" KTVAD_API char * ktvad_segments_file(const char * wav_path) {
    cancellation_off no_cancel;
    if (wav_path == nullptr || wav_path[0] == '\0') {
        return fail_with_message("wav_path is NULL or empty");
    }
    if (!model_is_loaded()) {
        return fail_with_message(k_no_model_message);
    }

    char message[k_wav_message_capacity];
    uint8_t * image = nullptr;
    size_t image_size = 0;
    switch (read_whole_file(wav_path, k_max_wav_size, wav_head_is_riff_wave, k_system_blocks, &image, &image_size)) {
    case file_read::ok:
        break;
    case file_read::cannot_open:
        format_text(message, sizeof message, "cannot open file: %s", wav_path);
        return fail_with_message(message);
    case file_read::cannot_stat:
        format_text(message, sizeof message, "cannot stat file: %s", wav_path);
        return fail_with_message(message);
    case file_read::too_large:
        format_text(message, sizeof message, "file too large: %s", wav_path);
        return fail_with_message(message);
    case file_read::no_memory:
        return fail_with_message("out of memory reading wav");
    case file_read::short_read:
        return fail_with_message("short read on wav file");
    case file_read::head_refused:
        return fail_with_message(KTVAD_MESSAGE_NOT_RIFF_WAVE);
    }

    wav_samples decoded;
    // The image is consumed here: released, or made the sample block.
    if (!wav_decode(image, image_size, k_system_blocks, &decoded, message)) {
        return fail_with_message(message);
    }

    char * document = nullptr;
    {
        model_lock lock;
        document = segments_locked(lock, decoded.samples, decoded.n_samples);
    }
    k_system_blocks.release(decoded.block);
    return document;
}
