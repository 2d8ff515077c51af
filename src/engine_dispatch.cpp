// The engine is linked in three times, as a plain x86-64 build, an x86-64-v3
// (AVX2, FMA, F16C, BMI2) build and an x86-64-v4 (AVX-512) build, each with
// its symbols renamed under its own prefix (cmake/engine.cmake). The engine's
// functions that the rest of the library calls are defined here under their
// usual names and go through the table of the copy chosen for this process.
#include "engine.h"
#include "ktvad_internal.h"

#include <atomic>
#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#else
#error "the engine copies are built for x86-64 with GCC or Clang"
#endif

// The copies' entry points, by their prefixed names.
#define KTVAD_DECLARE_COPY(prefix)                 \
    extern "C" {                                   \
    KTVAD_ENGINE_CALLS(KTVAD_DECLARE_ONE_##prefix) \
    }
#define KTVAD_DECLARE_ONE_ktvad_base_(fn) decltype(::fn) ktvad_base_##fn;
#define KTVAD_DECLARE_ONE_ktvad_v3_(fn) decltype(::fn) ktvad_v3_##fn;
#define KTVAD_DECLARE_ONE_ktvad_v4_(fn) decltype(::fn) ktvad_v4_##fn;
KTVAD_DECLARE_COPY(ktvad_base_)
KTVAD_DECLARE_COPY(ktvad_v3_)
KTVAD_DECLARE_COPY(ktvad_v4_)

namespace ktvad {
namespace {

#define KTVAD_BASE_ENTRY(fn) ktvad_base_##fn,
#define KTVAD_V3_ENTRY(fn) ktvad_v3_##fn,
#define KTVAD_V4_ENTRY(fn) ktvad_v4_##fn,
const engine_table k_copies[] = {
    {"baseline", KTVAD_ENGINE_CALLS(KTVAD_BASE_ENTRY)},
    {"x86-64-v3", KTVAD_ENGINE_CALLS(KTVAD_V3_ENTRY)},
    {"x86-64-v4", KTVAD_ENGINE_CALLS(KTVAD_V4_ENTRY)},
};
enum { k_baseline = 0, k_v3 = 1, k_v4 = 2, k_no_copy = -1 };

// XCR0: the register state the operating system saves on a switch. Only
// read once CPUID has reported OSXSAVE.
unsigned saved_register_state() {
    unsigned xcr0_low, xcr0_high;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    return xcr0_low;
}

// CPUID says the CPU has every extension of x86-64-v3, and XGETBV says the
// operating system saves the SSE and AVX (YMM) registers on a switch.
bool cpu_runs_x86_64_v3() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return false;
    }
    const unsigned leaf1 = bit_SSE3 | bit_SSSE3 | bit_FMA | bit_CMPXCHG16B | bit_SSE4_1 | bit_SSE4_2 | bit_MOVBE |
        bit_POPCNT | bit_XSAVE | bit_OSXSAVE | bit_AVX | bit_F16C;
    if ((c & leaf1) != leaf1) {
        return false;
    }
    if ((saved_register_state() & 0x6) != 0x6) {
        return false;
    }
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return false;
    }
    const unsigned leaf7 = bit_BMI | bit_AVX2 | bit_BMI2;
    if ((b & leaf7) != leaf7) {
        return false;
    }
    if (!__get_cpuid(0x80000001, &a, &b, &c, &d)) {
        return false;
    }
    return (c & bit_LZCNT) != 0;
}

// x86-64-v3, and CPUID says the CPU has AVX-512 F, CD, VL, DQ and BW, and
// XGETBV says the operating system saves the mask and ZMM registers too.
bool cpu_runs_x86_64_v4() {
    if (!cpu_runs_x86_64_v3()) {
        return false;
    }
    if ((saved_register_state() & 0xe6) != 0xe6) {
        return false;
    }
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return false;
    }
    const unsigned leaf7 = bit_AVX512F | bit_AVX512DQ | bit_AVX512CD | bit_AVX512BW | bit_AVX512VL;
    return (b & leaf7) == leaf7;
}

bool cpu_runs(int copy) {
    return copy == k_baseline || (copy == k_v3 && cpu_runs_x86_64_v3()) || (copy == k_v4 && cpu_runs_x86_64_v4());
}

int copy_named(const char * name) {
    for (int i = 0; i < (int)(sizeof k_copies / sizeof k_copies[0]); ++i) {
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
        int best = k_v4;   // the newest copy this CPU runs
        while (!cpu_runs(best)) {
            --best;
        }
        g_copy.compare_exchange_strong(copy, best, std::memory_order_acq_rel);
        copy = g_copy.load(std::memory_order_acquire);
    }
    return k_copies[copy];
}

}   // namespace

const engine_table * engine_table_for(const char * name) {
    const int copy = copy_named(name);
    return copy != k_no_copy && cpu_runs(copy) ? &k_copies[copy] : nullptr;
}

const char * engine_variant_name(void) {
    return engine().name;
}

bool engine_select_variant(const char * name) {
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
