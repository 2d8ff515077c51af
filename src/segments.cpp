// Detection on a sample buffer and the exported entry for buffers in memory.
#include "ktvad.h"
#include "ktvad_internal.h"

#include "engine/engine.h"

#include <math.h>

#include <memory>
#include <new>
#include <vector>

namespace ktvad {

// Adding 0.5 before truncation rounds non-negative times to the nearest millisecond: 12.34 becomes
// 123.9, then 123. Negative times do not round that way: -1.0 becomes -9.5, then -9.
int64_t hundredths_to_ms(float hundredths) {
    // One rounding, as a fused multiply-add in float.
    const float ms = fmaf(hundredths, 10.0f, 0.5f);
    // Out-of-range float to integer conversion is undefined; clamp first.
    if (isnan(ms)) {
        return 0;
    }
    // INT64_MAX has no exact float, so the upper test is against 2^63, the first value out of
    // range, and includes it. The lower test is strict because -2^63 itself fits.
    if (ms >= 0x1p63f) {
        return INT64_MAX;
    }
    if (ms < -0x1p63f) {
        return INT64_MIN;
    }
    return (int64_t)ms;
}

int64_t audio_duration_ms(int n_samples) {
    // Widened before multiplying: in 32-bit int the product would overflow above 2,147,483
    // samples, about 134 seconds.
    return (int64_t)n_samples * 1000 / 16000;
}

segment_ms segment_from_hundredths(float t0, float t1, int64_t duration_ms) {
    segment_ms segment;
    segment.t0_ms = hundredths_to_ms(t0);
    segment.t1_ms = hundredths_to_ms(t1);
    // The engine pads speech and rounds to its windows, so an end can lie
    // past the last sample.
    if (segment.t0_ms > duration_ms) {
        segment.t0_ms = duration_ms;
    }
    if (segment.t1_ms > duration_ms) {
        segment.t1_ms = duration_ms;
    }
    // Runs after both cuts, so the raised end cannot pass duration_ms. With a duration of 1000,
    // times of 1005 and 1020 both become 1000, an empty segment.
    if (segment.t1_ms < segment.t0_ms) {
        segment.t1_ms = segment.t0_ms;
    }
    return segment;
}

namespace {

const char k_detect_failed[] = "whisper_vad_detect_speech failed";
const char k_segments_failed[] = "whisper_vad_segments_from_probs failed";
const char k_json_failed[] = "out of memory building JSON";

struct segments_deleter {
    void operator()(whisper_vad_segments * s) const { whisper_vad_free_segments(s); }
};
using segments_ptr = std::unique_ptr<whisper_vad_segments, segments_deleter>;

}   // namespace

char * segments_locked(const model_lock & held, const float * pcm, int n_samples) {
    // Another thread may have unloaded the model since the caller's test.
    whisper_vad_context * vctx = loaded_model(held);
    if (vctx == nullptr) {
        return fail_with_message(k_no_model_message);
    }

    bool detected = false;
    // Exceptions are turned into error documents here, since the exported caller has C linkage and
    // no handler of its own.
    try {
        detected = whisper_vad_detect_speech(vctx, pcm, n_samples);
    } catch (...) {
        detected = false;
    }
    if (!detected) {
        return fail_with_message(k_detect_failed);
    }

    segments_ptr list;
    try {
        // If this throws, list stays null and the test below reports the failure.
        list.reset(whisper_vad_segments_from_probs(vctx, whisper_vad_default_params()));
    } catch (...) {
    }
    if (!list) {
        return fail_with_message(k_segments_failed);
    }

    char * document = nullptr;
    try {
        const int n_segments = whisper_vad_segments_n_segments(list.get());
        const int64_t duration_ms = audio_duration_ms(n_samples);
        std::vector<segment_ms> segments;
        // A negative count cast to size_t would ask for a huge reservation.
        segments.reserve(n_segments > 0 ? (size_t)n_segments : 0);
        for (int i = 0; i < n_segments; ++i) {
            segments.push_back(segment_from_hundredths(whisper_vad_segments_get_segment_t0(list.get(), i),
                                                       whisper_vad_segments_get_segment_t1(list.get(), i),
                                                       duration_ms));
        }
        // The times are already copied, so the engine's list is freed before the document is
        // allocated.
        list.reset();
        document = json_result_segments(segments.data(), segments.size());
    } catch (...) {
        document = nullptr;
    }
    if (document == nullptr) {
        return fail_with_message(k_json_failed);
    }
    set_errorf("%s", "no error");
    return document;
}

}   // namespace ktvad

using namespace ktvad;

extern "C" KTVAD_API char * ktvad_segments_pcm(const float * pcm, int n_samples) {
    // Declared before the lock, so it is destroyed after it: cancellation stays off until the lock
    // has been released.
    cancellation_off no_cancel;
    if (pcm == nullptr || n_samples <= 0) {
        return fail_with_message("pcm is NULL or n_samples <= 0");
    }
    if (!model_is_loaded()) {
        return fail_with_message(k_no_model_message);
    }
    model_lock lock;
    return segments_locked(lock, pcm, n_samples);
}
