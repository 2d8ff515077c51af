// Helpers the bench programs share: timing, medians, samples read as the
// library reads them, and the choice of engine copy.
#ifndef KTVAD_BENCH_COMMON_H
#define KTVAD_BENCH_COMMON_H

#include "engine/engine.h"
#include "ktvad_internal.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace ktvad_bench {

inline void quiet_log(enum ggml_log_level, const char *, void *) {}

inline double now_s() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The samples of a WAV file, read and decoded as the library reads one;
// empty when that fails.
inline std::vector<float> read_samples(const char * path) {
    uint8_t * image = nullptr;
    size_t size = 0;
    ktvad::wav_samples decoded;
    char message[ktvad::k_wav_message_capacity];
    const ktvad::block_allocator & blocks = ktvad::k_system_blocks;
    if (ktvad::read_whole_file(path, INT64_MAX, nullptr, blocks, &image, &size) != ktvad::file_read::ok ||
        !ktvad::wav_decode(image, size, blocks, &decoded, message)) {   // consumes image
        return {};
    }
    std::vector<float> out(decoded.samples, decoded.samples + decoded.n_samples);
    blocks.release(decoded.block);
    return out;
}

// Takes "--copy NAME" out of the arguments and picks that engine copy
// ("auto" or no option: the one the library picks). False, with a message,
// when the copy is unknown or this CPU cannot run it.
inline bool pick_copy(int * argc, char ** argv, const char * program) {
    for (int i = 1; i + 1 < *argc; ++i) {
        if (strcmp(argv[i], "--copy") != 0) {
            continue;
        }
        const char * name = argv[i + 1];
        for (int k = i; k + 2 <= *argc; ++k) {   // argv[argc], null, moves too
            argv[k] = argv[k + 2];
        }
        *argc -= 2;
        if (strcmp(name, "auto") != 0 && !ktvad::engine_select_copy(name)) {
            fprintf(stderr, "%s: engine copy %s: unknown, or this CPU cannot run it\n", program, name);
            return false;
        }
        return true;
    }
    return true;
}

// Prints the copies of this build that this CPU runs, one a line.
inline void print_copies() {
    for (int i = 0; i < ktvad::engine_copy_count(); ++i) {
        if (ktvad::engine_table_for(ktvad::engine_copy_name(i)) != nullptr) {
            puts(ktvad::engine_copy_name(i));
        }
    }
}

}   // namespace ktvad_bench

#endif
