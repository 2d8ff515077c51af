// Declarations shared by the library's source files. Not installed.
#ifndef KTVAD_INTERNAL_H
#define KTVAD_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "ktvad_facts.h"   // the version, and the messages hosts recognise

struct whisper_vad_context;

namespace ktvad {

// ---- module state (state.cpp) ---------------------------------------------
// Holds the model lock for a scope. The loaded model is read and replaced
// only under it, and detection runs under it.
class model_lock {
public:
    model_lock();
    ~model_lock();
    model_lock(const model_lock &) = delete;
    model_lock & operator=(const model_lock &) = delete;
};

// Holds off thread cancellation for a scope and then puts back the state the
// caller had, so a pthread_cancel aimed at a thread inside an exported call
// takes effect at its next cancellation point after the call. An unwind
// through the call would leave the engine halfway through a detection, with
// its worker threads running and its scheduler still allocated.
class cancellation_off {
public:
    cancellation_off();
    ~cancellation_off();
    cancellation_off(const cancellation_off &) = delete;
    cancellation_off & operator=(const cancellation_off &) = delete;

private:
    int old_state_;
};

// True when a model is loaded. Takes no lock: a quick test before taking it,
// whose answer another thread may change at once.
bool model_is_loaded();

// The loaded model's engine context, or null when none is loaded.
whisper_vad_context * loaded_model(const model_lock & held);

// An engine context for the model file at path with n_threads (>= 1) worker
// threads, made from the bytes that passed the model check below; null when
// the file is refused or the engine cannot make one. Free it with
// whisper_vad_free. (The benchmarks time the engine on it alone.)
whisper_vad_context * make_vad_context(const char * path, int n_threads);

// What ktvad_load does, with n_threads worker threads instead of the count
// from the processors: releases the loaded model, loads the one at path,
// and sets the last-error text. 0 on success, -1 with no model loaded.
int load_model(const char * path, int n_threads);

// Formats into the last-error text, cut at 1023 bytes. Never takes the model
// lock.
void set_errorf(const char * format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// vsnprintf into buffer[capacity] (capacity > 0). A text that does not fit
// is cut at the last whole UTF-8 character within capacity - 1 bytes, so a
// valid UTF-8 text stays valid; other bytes are cut as they fall.
void format_text(char * buffer, size_t capacity, const char * format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

extern const char k_no_model_message[];

// ---- processors (processors.cpp) -------------------------------------------
// Worker threads for a count of usable processors: <= 0 gives 4, otherwise
// the count capped at 8.
int vad_thread_count(int32_t usable_processors);

// The processors this process may run on, read now: on Linux the calling
// thread's affinity mask, lowered to a cgroup v2 CPU quota that is set below
// it; on Windows the process affinity mask.
int32_t usable_processor_count(void);

// Processors a cgroup v2 "cpu.max" text allows: quota / period rounded up,
// or -1 for no quota ("max ...") or a text that is not "QUOTA PERIOD".
int32_t cpu_max_limit(const char * text);

#if !defined(_WIN32)
// From one line of /proc/self/mountinfo: true if it mounts a cgroup2 file
// system, with the part of the hierarchy it mounts (root) and where, each at
// most capacity bytes with its NUL.
bool parse_cgroup2_mount(const char * line, char * root, char * mount_point, size_t capacity);

// The least processor limit of the cpu.max files in the group at cgroup_path
// (starting with "/") under mount_point and in every group above it, or -1
// if none sets one.
int32_t cgroup_cpu_limit(const char * mount_point, const char * cgroup_path);
#endif

// Worker threads of the loaded model (what its load was given), 0 when none
// is loaded.
int loaded_model_threads(const model_lock & held);

// ---- little-endian fields (model_check.cpp, wav_reader.cpp) ---------------
inline uint32_t read_le32(const uint8_t * p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// ---- model file check (model_check.cpp) ------------------------------------
// True when the bytes are a complete Silero VAD model in the engine's format:
// every field and tensor lies inside the buffer, the architecture is the one
// the engine's graph is built for, all 15 tensors are present once, and no
// weight is a NaN or an infinity.
bool vad_model_bytes_are_sound(const uint8_t * bytes, size_t size);

// Reads the model file at path (a regular file of at most 64 MiB) in one read
// and checks it as above. On success *bytes is the file in a block from
// k_system_blocks and *size its length; otherwise false with nothing
// allocated.
bool read_sound_vad_model(const char * path, uint8_t ** bytes, size_t * size);

// ---- detection (segments.cpp) and documents (json_doc.cpp) -----------------
// Segment time from the engine (hundredths of a second) to milliseconds:
// fused t * 10 + 0.5 in float, truncated toward zero.
int64_t hundredths_to_ms(float hundredths);

// Runs detection on the loaded model and returns the result document.
// Sets the last-error text.
char * segments_locked(const model_lock & held, const float * pcm, int n_samples);

struct segment_ms {
    int64_t t0_ms;
    int64_t t1_ms;
};

// Length of n_samples at 16 kHz in whole milliseconds, rounded down.
int64_t audio_duration_ms(int n_samples);

// Both ends converted and cut to duration_ms; an end that is then less than
// the start is raised to the start.
segment_ms segment_from_hundredths(float t0, float t1, int64_t duration_ms);

// {"segments":[...]} on the standard heap, or null when it cannot be built.
char * json_result_segments(const segment_ms * segments, size_t n_segments);

// {"error":"<message>"} on the standard heap, or null (out of memory, or the
// message is not valid UTF-8). Does not touch the last-error text.
char * json_result_error(const char * message);

// Where both of the above get their block: malloc, unless a test puts a
// stand-in that fails (null puts malloc back). A stand-in must return memory
// that free() releases.
void set_document_allocator(void * (*allocate)(size_t));

// Sets the last-error text to message and returns its error document.
char * fail_with_message(const char * message);

// ---- files (file_io.cpp) ----------------------------------------------------
// Size of an open file from a 64-bit seek to its end, left at the start;
// -1 if seeking fails. msvcrt's ftell is 32-bit, so Windows uses the _i64 calls.
int64_t file_size(FILE * f);

enum class file_read { ok, cannot_open, cannot_stat, too_large, no_memory, short_read, head_refused };

// How many leading bytes read_whole_file shows to its head check.
const size_t k_file_head_size = 12;

// Tells from a file's first bytes (head_size of them: k_file_head_size, or
// the whole file when shorter) and its size whether it is worth reading.
typedef bool (*file_head_check)(const uint8_t * head, size_t head_size, int64_t file_size);

// Where the file reader's blocks come from, how one grows and how it goes
// back. grow keeps the first bytes and may move the block; when it fails it
// returns null and the block stays as it was.
struct block_allocator {
    void * (*allocate)(size_t size);
    void * (*grow)(void * block, size_t size);
    void (*release)(void * block);
};

// Blocks mapped straight from the system (mmap, VirtualAlloc), 64-byte
// aligned: releasing one gives its memory back at once, whatever the state
// of the host's heap, and growing one moves no bytes where the system can
// remap it (Linux; on Windows within twice the first size). On Linux blocks
// of megabytes ask for transparent huge pages, which fault in far faster.
extern const block_allocator k_system_blocks;
// malloc, realloc and free.
extern const block_allocator k_heap_blocks;

// Reads the whole regular file at path into a block from blocks.
// cannot_stat: the size is 0 or cannot be found; too_large: above max_size;
// head_refused: accept_head (when not null) said no to the file's first
// bytes. All three are told before allocating. On any failure *bytes is null
// and nothing stays allocated.
file_read read_whole_file(const char * path, int64_t max_size, file_head_check accept_head,
                          const block_allocator & blocks, uint8_t ** bytes, size_t * size);

// ---- WAV input (wav_reader.cpp) ---------------------------------------------
const size_t k_wav_message_capacity = 512;

// Decoded samples: n_samples floats at samples, inside block, which the
// owner releases with the allocator that made the image.
struct wav_samples {
    float * samples;
    int n_samples;
    void * block;
};

// Checks a whole WAV file image and converts its samples to floats.
// Consumes image, a block of size bytes from blocks (or null when size is
// 0), which becomes the sample block: 32-bit float data stays where it lies
// when aligned for float (moved to the image's front otherwise); 16-bit
// data is widened in place, the block grown once to the floats' size. On
// failure the image is released, *out is all null and zero, and the message
// is formatted into message[k_wav_message_capacity].
bool wav_decode(uint8_t * image, size_t size, const block_allocator & blocks, wav_samples * out, char * message);

// A file_head_check: whether a file of file_size bytes that starts with head
// can be a WAV file (the RIFF and WAVE marks, and at least the smallest size).
bool wav_head_is_riff_wave(const uint8_t * head, size_t head_size, int64_t file_size);

}   // namespace ktvad

#endif
