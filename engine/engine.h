// The engine as the rest of the library sees it: whisper.cpp's VAD API, and
// its entry points as a table, one per copy of the engine linked into the
// library (dispatch.cpp). Not installed.
#ifndef KTVAD_ENGINE_H
#define KTVAD_ENGINE_H

#include "whisper.h"

// Every engine function the library, its tests and benchmarks call. A call
// to one not listed fails to link: the engine itself is only there under
// its copies' prefixed names.
#define KTVAD_ENGINE_CALLS(X)                 \
    X(whisper_vad_default_context_params)     \
    X(whisper_vad_init_from_file_with_params) \
    X(whisper_vad_init_with_params)           \
    X(whisper_vad_free)                       \
    X(whisper_vad_detect_speech)              \
    X(whisper_vad_n_probs)                    \
    X(whisper_vad_probs)                      \
    X(whisper_vad_default_params)             \
    X(whisper_vad_segments_from_probs)        \
    X(whisper_vad_segments_n_segments)        \
    X(whisper_vad_segments_get_segment_t0)    \
    X(whisper_vad_segments_get_segment_t1)    \
    X(whisper_vad_free_segments)              \
    X(whisper_log_set)

namespace ktvad {

struct engine_table {
    const char * name;
#define KTVAD_ENGINE_MEMBER(fn) decltype(&::fn) fn;
    KTVAD_ENGINE_CALLS(KTVAD_ENGINE_MEMBER)
#undef KTVAD_ENGINE_MEMBER
};

// The engine is in the library once per copy, each for an instruction set
// (the list in engine.cmake). The first engine call of the process picks the
// newest copy the CPU runs, from CPUID and XGETBV (cpu.h), and the process
// keeps it.

// Name of the copy in use; picks it if nothing has yet.
const char * engine_copy_in_use(void);

// Picks the named copy before the first engine call. False if the name is
// unknown, the CPU cannot run that copy, or another copy is already in use.
bool engine_select_copy(const char * name);

// The copies in this build, oldest first: their count, and the name of
// copy i (null when out of range).
int engine_copy_count(void);
const char * engine_copy_name(int i);

// The copy of that name, or null if there is none or this CPU cannot run
// it. For tests that compare the copies in one process.
const engine_table * engine_table_for(const char * name);

}   // namespace ktvad

#endif
