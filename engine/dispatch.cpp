// The engine is linked in once per copy (engine.cmake), each copy built for
// its own instruction set with its symbols renamed under its own prefix;
// engine_copies.h, made from the list of copies, names those in this build.
// The engine's functions that the rest of the library calls are defined here
// under their usual names and go through the table of the copy chosen for
// this process.
#include "engine.h"

#include "cpu.h"
#include "engine_copies.h"

#include <atomic>
#include <string.h>

// The copies' entry points, by their prefixed names.
#define KTVAD_DECLARE_COPY(prefix, name, required)    \
    extern "C" {                                      \
    KTVAD_ENGINE_CALLS(KTVAD_ENGINE_DECLARE_##prefix) \
    }
KTVAD_ENGINE_COPIES(KTVAD_DECLARE_COPY)

namespace ktvad {
namespace {

#define KTVAD_COPY_ROW(prefix, name, required) {name, KTVAD_ENGINE_CALLS(KTVAD_ENGINE_ENTRY_##prefix)},
const engine_table k_copies[] = {KTVAD_ENGINE_COPIES(KTVAD_COPY_ROW)};
#define KTVAD_COPY_REQUIRED(prefix, name, required) required,
const uint64_t k_required[] = {KTVAD_ENGINE_COPIES(KTVAD_COPY_REQUIRED)};
const int k_n_copies = (int)(sizeof k_copies / sizeof k_copies[0]);
const int k_no_copy = -1;

bool cpu_runs(int copy) {
    return engine_cpu::runs(k_required[copy]);
}

int copy_named(const char * name) {
    for (int i = 0; i < k_n_copies; ++i) {
        if (name != nullptr && strcmp(name, k_copies[i].name) == 0) {
            return i;
        }
    }
    return k_no_copy;
}

std::atomic<int> g_copy{k_no_copy};

// The copy this process uses, chosen on the first call and kept.
const engine_table & engine() {
    int copy = g_copy.load(std::memory_order_acquire);
    if (copy == k_no_copy) {
        int best = engine_cpu::newest_runnable(k_required, k_n_copies);
        if (best == k_no_copy) {
            // Only in a one-copy build made for another CPU; a build of
            // every copy holds the oldest, which every CPU runs.
            best = 0;
        }
        g_copy.compare_exchange_strong(copy, best, std::memory_order_acq_rel);
        copy = g_copy.load(std::memory_order_acquire);
    }
    return k_copies[copy];
}

}   // namespace

int engine_copy_count(void) {
    return k_n_copies;
}

const char * engine_copy_name(int i) {
    return i >= 0 && i < k_n_copies ? k_copies[i].name : nullptr;
}

const engine_table * engine_table_for(const char * name) {
    const int copy = copy_named(name);
    return copy != k_no_copy && cpu_runs(copy) ? &k_copies[copy] : nullptr;
}

const char * engine_copy_in_use(void) {
    return engine().name;
}

bool engine_select_copy(const char * name) {
    const int copy = copy_named(name);
    if (copy == k_no_copy || !cpu_runs(copy)) {
        return false;
    }
    int expected = k_no_copy;
    return g_copy.compare_exchange_strong(expected, copy, std::memory_order_acq_rel) || expected == copy;
}

}   // namespace ktvad

// ---- the engine's interface, forwarded to the chosen copy -------------------
#define KTVAD_FORWARD(ret, fn, params, args) \
    extern "C" ret fn params {               \
        return ktvad::engine().fn args;      \
    }

KTVAD_FORWARD(whisper_vad_context_params, whisper_vad_default_context_params, (void), ())
KTVAD_FORWARD(whisper_vad_context *, whisper_vad_init_from_file_with_params,
              (const char * path, whisper_vad_context_params params), (path, params))
KTVAD_FORWARD(whisper_vad_context *, whisper_vad_init_with_params,
              (whisper_model_loader * loader, whisper_vad_context_params params), (loader, params))
KTVAD_FORWARD(void, whisper_vad_free, (whisper_vad_context * vctx), (vctx))
KTVAD_FORWARD(bool, whisper_vad_detect_speech, (whisper_vad_context * vctx, const float * pcm, int n_samples),
              (vctx, pcm, n_samples))
KTVAD_FORWARD(int, whisper_vad_n_probs, (whisper_vad_context * vctx), (vctx))
KTVAD_FORWARD(float *, whisper_vad_probs, (whisper_vad_context * vctx), (vctx))
KTVAD_FORWARD(whisper_vad_params, whisper_vad_default_params, (void), ())
KTVAD_FORWARD(whisper_vad_segments *, whisper_vad_segments_from_probs,
              (whisper_vad_context * vctx, whisper_vad_params params), (vctx, params))
KTVAD_FORWARD(int, whisper_vad_segments_n_segments, (whisper_vad_segments * segments), (segments))
KTVAD_FORWARD(float, whisper_vad_segments_get_segment_t0, (whisper_vad_segments * segments, int i), (segments, i))
KTVAD_FORWARD(float, whisper_vad_segments_get_segment_t1, (whisper_vad_segments * segments, int i), (segments, i))
KTVAD_FORWARD(void, whisper_vad_free_segments, (whisper_vad_segments * segments), (segments))
KTVAD_FORWARD(void, whisper_log_set, (ggml_log_callback callback, void * user_data), (callback, user_data))
