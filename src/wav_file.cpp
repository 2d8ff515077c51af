// The exported entry for WAV files: reads the whole file, decodes it outside
// the lock, then runs detection under it.
#include "ktvad.h"
#include "ktvad_internal.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// Reads the whole file into *image (malloc'd). On failure formats the
// message and leaves nothing allocated; the file is closed either way.
bool read_whole_file(const char * path, uint8_t ** image, size_t * size, char * message) {
    *image = nullptr;
    *size = 0;
    FILE * f = fopen(path, "rb");
    if (f == nullptr) {
        snprintf(message, KTVAD_WAV_MESSAGE_CAPACITY, "cannot open file: %s", path);
        return false;
    }
    const int64_t length = file_size(f);
    if (length <= 0) {
        snprintf(message, KTVAD_WAV_MESSAGE_CAPACITY, "cannot stat file: %s", path);
        fclose(f);
        return false;
    }
    // The size is held as a signed 32-bit count; refused before allocating.
    if (length >= ((int64_t)1 << 31)) {
        snprintf(message, KTVAD_WAV_MESSAGE_CAPACITY, "file too large: %s", path);
        fclose(f);
        return false;
    }
    uint8_t * buffer = static_cast<uint8_t *>(malloc_large((size_t)length));
    if (buffer == nullptr) {
        snprintf(message, KTVAD_WAV_MESSAGE_CAPACITY, "%s", "out of memory reading wav");
        fclose(f);
        return false;
    }
    if (fread(buffer, 1, (size_t)length, f) != (size_t)length) {
        snprintf(message, KTVAD_WAV_MESSAGE_CAPACITY, "%s", "short read on wav file");
        free(buffer);
        fclose(f);
        return false;
    }
    fclose(f);
    *image = buffer;
    *size = (size_t)length;
    return true;
}

} // namespace

extern "C" KTVAD_API char * ktvad_segments_file(const char * wav_path) {
    if (wav_path == nullptr || wav_path[0] == '\0') {
        return fail_with_message("wav_path is NULL or empty");
    }
    if (g_vctx.load() == nullptr) {
        return fail_with_message(KTVAD_NO_MODEL_MESSAGE);
    }

    char message[KTVAD_WAV_MESSAGE_CAPACITY];
    uint8_t * image = nullptr;
    size_t image_size = 0;
    if (!read_whole_file(wav_path, &image, &image_size, message)) {
        return fail_with_message(message);
    }

    float * samples = nullptr;
    int n_samples = 0;
    // The image is consumed here: freed, or reused as the sample buffer.
    if (!wav_decode(image, image_size, &samples, &n_samples, message)) {
        return fail_with_message(message);
    }

    char * document = nullptr;
    {
        model_lock lock;
        document = segments_locked(samples, n_samples);
    }
    free(samples);
    return document;
}
