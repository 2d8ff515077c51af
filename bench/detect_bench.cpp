// Detection time of the engine as the library builds it, at a given thread
// count; portable, so the Windows build runs it under wine.
//
//   ktvad_detect_bench [--variant NAME] MODEL WAV THREADS REPS      one line of key=value pairs
//   ktvad_detect_bench [--variant NAME] MODEL WAV THREADS -SECONDS  detects in a loop (a load)
//
// --variant runs that copy of the engine ("baseline", "x86-64-v3") instead
// of the one picked for this CPU.
// WAV: what the library reads (16 kHz mono, 16-bit PCM or float). Detection and segments as ktvad_segments_pcm
// runs them, without the library's checks and documents.
#include "ktvad_internal.h"
#include "whisper.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace ktvad;

namespace {

void quiet_log(enum ggml_log_level, const char *, void *) {}

double now_s() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// The samples of a WAV file, read and decoded as the library reads one.
std::vector<float> read_samples(const char * path) {
    uint8_t * image = nullptr;
    size_t size = 0;
    float * samples = nullptr;
    int n = 0;
    char message[k_wav_message_capacity];
    if (read_whole_file(path, INT64_MAX, malloc_large, &image, &size) != file_read::ok ||
        !wav_decode(image, size, &samples, &n, message)) {   // consumes image
        return {};
    }
    std::vector<float> out(samples, samples + n);
    free(samples);
    return out;
}

}   // namespace

int main(int argc, char ** argv) {
    const char * variant = nullptr;
    if (argc == 7 && strcmp(argv[1], "--variant") == 0) {
        variant = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc != 5) {
        fprintf(stderr, "usage: ktvad_detect_bench [--variant NAME] MODEL WAV THREADS REPS|-SECONDS\n");
        return 2;
    }
    if (variant != nullptr && !engine_select_variant(variant)) {
        fprintf(stderr, "ktvad_detect_bench: engine copy %s: unknown, or this CPU cannot run it\n", variant);
        return 1;
    }
    whisper_log_set(quiet_log, nullptr);
    const std::vector<float> samples = read_samples(argv[2]);
    if (samples.empty()) {
        fprintf(stderr, "ktvad_detect_bench: cannot read the samples of %s\n", argv[2]);
        return 1;
    }
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = atoi(argv[3]);
    params.use_gpu = false;
    whisper_vad_context * vctx = whisper_vad_init_from_file_with_params(argv[1], params);
    if (vctx == nullptr) {
        fprintf(stderr, "ktvad_detect_bench: cannot load %s\n", argv[1]);
        return 1;
    }

    const int reps = atoi(argv[4]);
    const double loop_until = reps < 0 ? now_s() - reps : 0.0;
    std::vector<double> times;
    int n_segments = -1;
    do {
        const double t0 = now_s();
        if (!whisper_vad_detect_speech(vctx, samples.data(), (int)samples.size())) {
            fprintf(stderr, "ktvad_detect_bench: detection failed\n");
            return 1;
        }
        whisper_vad_segments * segments = whisper_vad_segments_from_probs(vctx, whisper_vad_default_params());
        times.push_back(now_s() - t0);
        n_segments = whisper_vad_segments_n_segments(segments);
        whisper_vad_free_segments(segments);
    } while (reps < 0 ? now_s() < loop_until : (int)times.size() < reps);
    whisper_vad_free(vctx);

    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    const double median = n % 2 ? times[n / 2] : 0.5 * (times[n / 2 - 1] + times[n / 2]);
    printf("variant=%s threads=%d runs=%zu median_s=%.4f min_s=%.4f max_s=%.4f audio_s=%.1f segments=%d\n",
           engine_variant_name(), params.n_threads, n, median, times.front(), times.back(), samples.size() / 16000.0,
           n_segments);
    return 0;
}
