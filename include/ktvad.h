/*
 * ktvad: voice activity detection behind a plain C interface.
 *
 * Usage: ktvad_load() a VAD model once, then call ktvad_segments_file() or
 * ktvad_segments_pcm() as often as needed, release each returned document
 * with ktvad_free_string(), and finally ktvad_unload().
 *
 * Audio must be mono at 16000 samples per second. Nothing is resampled or
 * mixed down; convert other audio first, e.g.
 *     ffmpeg -i in.mp3 -ar 16000 -ac 1 -c:a pcm_s16le out.wav
 *
 * Result documents are UTF-8 JSON text without spaces or line breaks:
 *     {"segments":[{"t0_ms":320,"t1_ms":2270},...]}   speech found (maybe none)
 *     {"error":"<message>"}                          the call failed
 * Times are milliseconds from the first sample, with
 * 0 <= t0_ms <= t1_ms <= the audio's duration (samples * 1000 / 16000, rounded
 * down): an end that the engine pads past the last sample is cut there.
 *
 * Threads: every function may be called from any thread at any time. One
 * process-wide model is shared; loading, unloading and detection are
 * serialised by one lock, so concurrent segmentation calls run one after
 * another. Argument checks and WAV reading run outside the lock.
 * The library's worker threads exist only inside a segmentation call: each
 * detection starts and joins them, so none is left running between calls,
 * in a child made with fork(), or after the library is unloaded.
 *
 * Process lifetime:
 * - Call ktvad_unload() before unloading the library (dlclose, FreeLibrary).
 *   The library never releases the model on its own, also not when it is
 *   detached: a model still loaded then stays in memory until the process
 *   ends (about 8.4 MB resident per cycle).
 * - fork() while another thread is inside ktvad_load, ktvad_unload or a
 *   segmentation call leaves the child's lock taken for good: the child's
 *   calls that need it wait forever. Fork only while no other thread is
 *   inside a call; the library holds no workaround for it.
 * - exit() while another thread is inside any call ends the process
 *   normally, without waiting for the call: the engine's process-wide
 *   objects that a load, an unload or a detection reads are never destroyed,
 *   so a call that runs on during the static destructors reads nothing freed.
 * - POSIX thread cancellation is held off inside ktvad_load, ktvad_unload and
 *   the segmentation calls, and the caller's cancel state is put back on
 *   return: a pthread_cancel takes effect at the thread's next cancellation
 *   point after the call, which has finished and released the lock.
 */
#ifndef KTVAD_H
#define KTVAD_H

/* clang-format off */
#if defined(_WIN32)
#  if defined(KTVAD_BUILD)
#    define KTVAD_API __declspec(dllexport)
#  else
#    define KTVAD_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define KTVAD_API __attribute__((visibility("default")))
#else
#  define KTVAD_API
#endif
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Loads the VAD model file at vad_model_path (a ggml Silero VAD model). Any
 * model loaded before is released first, whatever the outcome, except when
 * vad_model_path is NULL or empty: then nothing changes.
 * The path names a regular file of at most 64 MiB; a directory, FIFO or
 * device is refused without being read. The file is read once; its structure
 * is checked, every weight must be finite (no NaN or infinity), and the
 * engine is given exactly the bytes that were checked, so a damaged file, or
 * one replaced while it loads, is refused instead of crashing the process.
 * Paths: see ktvad_segments_file().
 *
 * Returns 0 on success ("no error"), or -1 with the last-error text set to
 *     "vad_model_path is NULL or empty"
 *     "failed to load VAD model: <path>"   (no model is loaded afterwards)
 * The worker thread count is fixed here: the number of processors this
 * process may run on (its affinity mask, and on Linux a cgroup CPU quota
 * below that), at most 8 (4 if the count cannot be read).
 */
KTVAD_API int ktvad_load(const char * vad_model_path);

/*
 * Releases the loaded model, if any. Always succeeds and sets "no error";
 * harmless when no model is loaded. Waits for a detection in progress.
 * Call it before the library itself is unloaded (dlclose, FreeLibrary), or
 * the model stays in memory until the process ends.
 */
KTVAD_API void ktvad_unload(void);

/*
 * Finds speech in a WAV file at wav_path: RIFF/WAVE, mono, 16000 Hz, either
 * 16-bit PCM (format code 1) or 32-bit float (format code 3). A
 * WAVE_FORMAT_EXTENSIBLE file (code 65534, as ffmpeg writes float) is read
 * as its SubFormat when that is PCM with 16 bits or IEEE float with 32, every
 * bit valid; any other is refused with the code 65534. A data chunk size of
 * 0xFFFFFFFF, which ffmpeg leaves when it writes to a pipe, means the data
 * runs to the end of the file (whole samples; a trailing partial one is
 * dropped). The RIFF size is not read.
 *
 * Paths are narrow strings, opened as the C library's fopen opens them. On
 * Windows a path that fails there and is valid UTF-8 with non-ASCII bytes is
 * opened once more as UTF-8, so names outside the ANSI code page work when
 * passed as UTF-8. Only regular files are read: a directory, FIFO or device
 * gives "cannot open file".
 *
 * Returns a result document owned by the caller, to be released with
 * ktvad_free_string(), or NULL when not even the error document could be
 * made (out of memory, or a message holding bytes that are not UTF-8, such
 * as a path in another encoding); the last-error text then still holds the
 * message. The last-error text is set on every call, "no error" on success.
 * Failure messages:
 *     "wav_path is NULL or empty"
 *     "no VAD model loaded — call ktvad_load first"
 *     "cannot open file: <path>"            (also: not a regular file)
 *     "cannot stat file: <path>"            (empty, or its size cannot be read)
 *     "file too large: <path>"              (2 GiB or more)
 *     "out of memory reading wav"
 *     "short read on wav file"
 *     "not a RIFF/WAVE file"
 *     "no data chunk in wav"
 *     "truncated wav data chunk"
 *     "expected mono wav, got <n> channels (convert with ffmpeg first)"
 *     "expected 16000 Hz wav, got <n> Hz (resample with ffmpeg first)"
 *     "unsupported wav format (fmt=<code> bits=<n>); need PCM16 mono 16 kHz"
 *     "empty wav data"
 *     "out of memory"
 * and the detection failures of ktvad_segments_pcm(). Messages of this call
 * are cut at 511 bytes, and a message holding a path at the last whole
 * UTF-8 character within them.
 */
KTVAD_API char * ktvad_segments_file(const char * wav_path);

/*
 * Finds speech in n_samples 32-bit float samples (mono, 16000 per second,
 * nominally -1.0 to 1.0). The buffer is only read during the call.
 *
 * Returns a result document as ktvad_segments_file() does. Failure messages:
 *     "pcm is NULL or n_samples <= 0"
 *     "no VAD model loaded — call ktvad_load first"
 *     "whisper_vad_detect_speech failed"
 *     "whisper_vad_segments_from_probs failed"
 *     "out of memory building JSON"
 */
KTVAD_API char * ktvad_segments_pcm(const float * pcm, int n_samples);

/*
 * Releases a document returned by ktvad_segments_file() or
 * ktvad_segments_pcm(). NULL is a harmless no-op. Never release a document
 * with another allocator: on Windows the host's C runtime may differ.
 */
KTVAD_API void ktvad_free_string(char * s);

/*
 * The last-error text: "no error" or the message of the most recent failing
 * call from any thread. The buffer belongs to the library, is never NULL,
 * holds at most 1023 bytes plus the NUL (a longer message is cut at the last
 * whole UTF-8 character), and is overwritten by the next
 * ktvad_load, ktvad_unload or segmentation call from any thread; copy it if
 * it must survive.
 */
KTVAD_API const char * ktvad_last_error(void);

/* The library's version, "MAJOR.MINOR.PATCH". A constant; never NULL. */
KTVAD_API const char * ktvad_version(void);

#ifdef __cplusplus
}
#endif

#endif /* KTVAD_H */
