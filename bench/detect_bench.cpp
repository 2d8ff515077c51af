// Detection time of the engine as the library builds it, at a given thread
// count; portable, so the Windows build runs it under wine.
//
//   ktvad_detect_bench [--copy NAME] MODEL WAV THREADS REPS      one line of key=value pairs
//   ktvad_detect_bench [--copy NAME] MODEL WAV THREADS -SECONDS  detects in a loop (a load)
//   ktvad_detect_bench copies                                        the copies this CPU runs
//
// --copy runs that copy of the engine instead of the one picked for this
// CPU. WAV: what the library reads (16 kHz mono, 16-bit PCM or float).
// Detection and segments as ktvad_segments_pcm runs them, without the
// library's checks and documents.
#include "bench_common.h"

using namespace ktvad;
using namespace ktvad_bench;

int main(int argc, char ** argv) {
    if (argc == 2 && strcmp(argv[1], "copies") == 0) {
        print_copies();
        return 0;
    }
    if (!pick_copy(&argc, argv, "ktvad_detect_bench")) {
        return 1;
    }
    if (argc != 5) {
        fprintf(stderr, "usage: ktvad_detect_bench [--copy NAME] MODEL WAV THREADS REPS|-SECONDS | copies\n");
        return 2;
    }
    whisper_log_set(quiet_log, nullptr);
    const std::vector<float> samples = read_samples(argv[2]);
    if (samples.empty()) {
        fprintf(stderr, "ktvad_detect_bench: cannot read the samples of %s\n", argv[2]);
        return 1;
    }
    const int n_threads = atoi(argv[3]);
    whisper_vad_context * vctx = make_vad_context(argv[1], n_threads);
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

    const double min_s = *std::min_element(times.begin(), times.end());
    const double max_s = *std::max_element(times.begin(), times.end());
    printf("copy=%s threads=%d runs=%zu median_s=%.4f min_s=%.4f max_s=%.4f audio_s=%.1f segments=%d\n",
           engine_copy_in_use(), n_threads, times.size(), median(times), min_s, max_s, samples.size() / 16000.0,
           n_segments);
    return 0;
}
