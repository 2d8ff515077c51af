// Benchmark harness: ktvad against the raw engine, the WAV path against a
// plain read, peak memory, and real-time factor per thread count.
// Every mode prints one line of "key=value" pairs on standard output.

#include "bench_common.h"
#include "ktvad.h"

#include <sys/resource.h>

#include <string>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KTVAD_HAVE_CALLGRIND 1
#endif
#endif
#ifndef KTVAD_HAVE_CALLGRIND
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

using namespace ktvad;
using namespace ktvad_bench;

namespace {

const double k_rate = 16000.0;

long peak_rss_kib() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;   // KiB on Linux
}

// VmSize and VmRSS of this process now, in KiB (Linux; -1 elsewhere).
struct vm_kib {
    long size = -1;
    long rss = -1;
};

vm_kib vm_now() {
    vm_kib v;
    FILE * f = fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return v;
    }
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        sscanf(line, "VmSize: %ld kB", &v.size);
        sscanf(line, "VmRSS: %ld kB", &v.rss);
    }
    fclose(f);
    return v;
}

[[noreturn]] void die(const char * what, const char * detail = "") {
    fprintf(stderr, "ktvad_bench: %s %s\n", what, detail);
    exit(1);
}

// As the library reads a file: its own reader, one system block, one fread.
const block_allocator & g_blocks = k_system_blocks;
uint8_t * read_like_library(const char * path, size_t * size) {
    uint8_t * buffer = nullptr;
    if (read_whole_file(path, INT64_MAX, nullptr, g_blocks, &buffer, size) != file_read::ok) {
        die("cannot read", path);
    }
    return buffer;
}

std::vector<float> decode_file(const char * path) {
    std::vector<float> samples = read_samples(path);
    if (samples.empty()) {
        die("cannot read the samples of", path);
    }
    return samples;
}

// ktvad_load with a chosen thread count (0: the library's own).
void install_model(const char * model, int n_threads) {
    if (n_threads <= 0) {
        n_threads = vad_thread_count(usable_processor_count());
    }
    if (load_model(model, n_threads) != 0) {
        die(ktvad_last_error());
    }
}

// The raw engine calls with default parameters; returns the segment count.
int raw_detect(whisper_vad_context * vctx, const float * pcm, int n) {
    if (!whisper_vad_detect_speech(vctx, pcm, n)) {
        die("whisper_vad_detect_speech failed");
    }
    whisper_vad_segments * segs = whisper_vad_segments_from_probs(vctx, whisper_vad_default_params());
    if (segs == nullptr) {
        die("whisper_vad_segments_from_probs failed");
    }
    const int count = whisper_vad_segments_n_segments(segs);
    whisper_vad_free_segments(segs);
    return count;
}

// raw_detect on the loaded model, under the lock as the library runs it.
int raw_detect_loaded(const float * pcm, int n) {
    model_lock lock;
    return raw_detect(loaded_model(lock), pcm, n);
}

void check_document(char * doc) {
    if (doc == nullptr || strncmp(doc, "{\"segments\":", 12) != 0) {
        die("ktvad call failed:", doc ? doc : ktvad_last_error());
    }
    ktvad_free_string(doc);
}

int arg_int(int argc, char ** argv, const char * name, int fallback) {
    for (int i = 0; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0) {
            return atoi(argv[i + 1]);
        }
    }
    return fallback;
}

// overhead MODEL WAV [--reps N] [--threads N]: ktvad_segments_file,
// ktvad_segments_pcm and the raw engine, interleaved, on one context. The
// order rotates from run to run so no path always follows the same one.
// Besides the ratio of the medians, the median of the per-run ratios
// (each path against the raw call of the same run), which is immune to the
// machine's speed drifting over the minutes of a measurement.
int mode_overhead(int argc, char ** argv) {
    const char * model = argv[2];
    const char * wav = argv[3];
    const int reps = arg_int(argc, argv, "--reps", 7);
    install_model(model, arg_int(argc, argv, "--threads", 0));
    const std::vector<float> pcm = decode_file(wav);

    check_document(ktvad_segments_file(wav));   // warm-up
    std::vector<double> t_file, t_pcm, t_raw, file_ratio, pcm_ratio;
    for (int r = 0; r < reps; ++r) {
        double took[3] = {0, 0, 0};   // file, pcm, raw
        for (int k = 0; k < 3; ++k) {
            const int which = (r + k) % 3;
            const double t = now_s();
            if (which == 0) {
                check_document(ktvad_segments_file(wav));
            } else if (which == 1) {
                check_document(ktvad_segments_pcm(pcm.data(), (int)pcm.size()));
            } else {
                raw_detect_loaded(pcm.data(), (int)pcm.size());
            }
            took[which] = now_s() - t;
        }
        t_file.push_back(took[0]);
        t_pcm.push_back(took[1]);
        t_raw.push_back(took[2]);
        file_ratio.push_back(took[0] / took[2]);
        pcm_ratio.push_back(took[1] / took[2]);
    }
    const double f = median(t_file), p = median(t_pcm), w = median(t_raw);
    printf("mode=overhead audio_s=%.1f reps=%d file_s=%.4f pcm_s=%.4f raw_s=%.4f "
           "file_over_raw=%.4f pcm_over_raw=%.4f file_over_raw_per_run=%.4f "
           "pcm_over_raw_per_run=%.4f\n",
           pcm.size() / k_rate, reps, f, p, w, f / w, p / w, median(file_ratio), median(pcm_ratio));
    ktvad_unload();
    return 0;
}

// once MODEL WAV file|raw [--threads N]: one call, counted by callgrind
// (run with --instr-atstart=no) between the instrumentation marks.
int mode_once(int argc, char ** argv) {
    const char * model = argv[2];
    const char * wav = argv[3];
    const std::string which = argv[4];
    install_model(model, arg_int(argc, argv, "--threads", 1));
    if (which == "file") {
        CALLGRIND_START_INSTRUMENTATION;
        char * doc = ktvad_segments_file(wav);
        CALLGRIND_STOP_INSTRUMENTATION;
        check_document(doc);
    } else {
        const std::vector<float> pcm = decode_file(wav);
        model_lock lock;   // taken outside the counted call
        whisper_vad_context * vctx = loaded_model(lock);
        CALLGRIND_START_INSTRUMENTATION;
        raw_detect(vctx, pcm.data(), (int)pcm.size());
        CALLGRIND_STOP_INSTRUMENTATION;
    }
    printf("mode=once case=%s\n", which.c_str());
    ktvad_unload();
    return 0;
}

// io WAV [--reps N]: GB/s of wav_decode in memory (on a fresh copy of the
// image, which it consumes), file read + wav_decode, and a plain fread of
// the same file into the same kind of buffer (page cache warm).
int mode_io(int argc, char ** argv) {
    const char * wav = argv[2];
    const int reps = arg_int(argc, argv, "--reps", 9);
    size_t image_size = 0;
    uint8_t * image_bytes = read_like_library(wav, &image_size);
    const std::vector<uint8_t> image(image_bytes, image_bytes + image_size);
    g_blocks.release(image_bytes);
    const double gb = image.size() / 1e9;
    char message[k_wav_message_capacity];
    std::vector<double> t_decode, t_read_decode, t_fread;
    size_t guard = 0;
    for (int r = 0; r < reps; ++r) {
        wav_samples decoded;
        uint8_t * copy = static_cast<uint8_t *>(g_blocks.allocate(image.size()));
        if (copy == nullptr) {
            die("out of memory");
        }
        memcpy(copy, image.data(), image.size());
        double t = now_s();
        if (!wav_decode(copy, image.size(), g_blocks, &decoded, message)) {
            die(message);
        }
        t_decode.push_back(now_s() - t);
        guard += (size_t)decoded.samples[decoded.n_samples / 2 + r % 2] != 0;
        g_blocks.release(decoded.block);

        t = now_s();
        size_t size = 0;
        uint8_t * bytes = read_like_library(wav, &size);
        if (!wav_decode(bytes, size, g_blocks, &decoded, message)) {
            die(message);
        }
        t_read_decode.push_back(now_s() - t);
        g_blocks.release(decoded.block);

        t = now_s();
        FILE * f = fopen(wav, "rb");
        uint8_t * buffer = static_cast<uint8_t *>(g_blocks.allocate(image.size()));
        const size_t got = fread(buffer, 1, image.size(), f);
        fclose(f);
        guard += buffer[got / 2];
        g_blocks.release(buffer);
        t_fread.push_back(now_s() - t);
    }
    printf("mode=io bytes=%zu reps=%d decode_GBps=%.2f read_decode_GBps=%.2f fread_GBps=%.2f guard=%zu\n", image.size(),
           reps, gb / median(t_decode), gb / median(t_read_decode), gb / median(t_fread), guard % 2);
    return 0;
}

// phases MODEL WAV [--reps N] [--threads N]: one ktvad_segments_file call
// taken apart (read, decode, detection on the decoded buffer, release of
// that buffer), beside detection on a buffer decoded once before the loop.
int mode_phases(int argc, char ** argv) {
    const char * model = argv[2];
    const char * wav = argv[3];
    const int reps = arg_int(argc, argv, "--reps", 9);
    install_model(model, arg_int(argc, argv, "--threads", 0));
    const std::vector<float> pcm = decode_file(wav);
    char message[k_wav_message_capacity];
    std::vector<double> t_read, t_decode, t_detect, t_release, t_old_buffer;
    check_document(ktvad_segments_pcm(pcm.data(), (int)pcm.size()));   // warm-up
    for (int r = 0; r < reps; ++r) {
        double t = now_s();
        size_t size = 0;
        uint8_t * bytes = read_like_library(wav, &size);
        t_read.push_back(now_s() - t);
        t = now_s();
        wav_samples decoded;
        if (!wav_decode(bytes, size, g_blocks, &decoded, message)) {
            die(message);
        }
        t_decode.push_back(now_s() - t);
        t = now_s();
        check_document(ktvad_segments_pcm(decoded.samples, decoded.n_samples));
        t_detect.push_back(now_s() - t);
        t = now_s();
        g_blocks.release(decoded.block);
        t_release.push_back(now_s() - t);
        t = now_s();
        check_document(ktvad_segments_pcm(pcm.data(), (int)pcm.size()));
        t_old_buffer.push_back(now_s() - t);
    }
    printf("mode=phases reps=%d read_ms=%.2f decode_ms=%.2f detect_s=%.4f release_ms=%.2f "
           "old_buffer_detect_s=%.4f\n",
           reps, 1e3 * median(t_read), 1e3 * median(t_decode), median(t_detect), 1e3 * median(t_release),
           median(t_old_buffer));
    ktvad_unload();
    return 0;
}

// rss MODEL WAV load|file [--threads N]: peak resident set of a fresh process after
// loading only, or after one ktvad_segments_file call; and the address space
// (VmSize) and resident memory (VmRSS) that the load and the call added.
int mode_rss(int argc, char ** argv) {
    const char * model = argv[2];
    const char * wav = argv[3];
    const std::string which = argv[4];
    int threads = arg_int(argc, argv, "--threads", 0);
    if (threads <= 0) {
        threads = vad_thread_count(usable_processor_count());
    }
    const vm_kib before = vm_now();
    install_model(model, threads);
    const long after_load = peak_rss_kib();
    const vm_kib loaded = vm_now();
    if (which == "file") {
        check_document(ktvad_segments_file(wav));
    }
    const vm_kib after = vm_now();
    printf("mode=rss case=%s threads=%d load_kib=%ld peak_kib=%ld load_vmsize_kib=%ld load_vmrss_kib=%ld "
           "vmsize_kib=%ld vmrss_kib=%ld\n",
           which.c_str(), threads, after_load, peak_rss_kib(), loaded.size - before.size, loaded.rss - before.rss,
           after.size - before.size, after.rss - before.rss);
    ktvad_unload();
    return 0;
}

// rtf MODEL WAV THREADS [--reps N]: the raw engine with n_threads set;
// real-time factor = processing time / audio duration (lower is faster).
int mode_rtf(int argc, char ** argv) {
    const char * model = argv[2];
    const char * wav = argv[3];
    const int threads = atoi(argv[4]);
    const int reps = arg_int(argc, argv, "--reps", 5);
    const std::vector<float> pcm = decode_file(wav);
    whisper_vad_context * vctx = make_vad_context(model, threads);
    if (vctx == nullptr) {
        die("cannot load", model);
    }
    raw_detect(vctx, pcm.data(), (int)pcm.size());   // warm-up
    std::vector<double> times;
    int segments = 0;
    for (int r = 0; r < reps; ++r) {
        const double t = now_s();
        segments = raw_detect(vctx, pcm.data(), (int)pcm.size());
        times.push_back(now_s() - t);
    }
    const double audio = pcm.size() / k_rate;
    const double m = median(times);
    printf("mode=rtf copy=%s threads=%d audio_s=%.1f reps=%d median_s=%.4f min_s=%.4f max_s=%.4f rtf=%.5f "
           "segments=%d\n",
           engine_copy_in_use(), threads, audio, reps, m, *std::min_element(times.begin(), times.end()),
           *std::max_element(times.begin(), times.end()), m / audio, segments);
    whisper_vad_free(vctx);
    return 0;
}

// segments MODEL WAV: the document, for the peer comparison.
int mode_segments(int, char ** argv) {
    if (ktvad_load(argv[2]) != 0) {
        die(ktvad_last_error());
    }
    char * doc = ktvad_segments_file(argv[3]);
    if (doc == nullptr) {
        die(ktvad_last_error());
    }
    puts(doc);
    ktvad_free_string(doc);
    ktvad_unload();
    return 0;
}

void usage() {
    fprintf(stderr,
            "usage: ktvad_bench [--copy NAME] MODE ...   (NAME: a copy of the engine, or auto)\n"
            "       ktvad_bench overhead MODEL WAV [--reps N] [--threads N]\n"
            "       ktvad_bench once MODEL WAV file|raw [--threads N]\n"
            "       ktvad_bench phases MODEL WAV [--reps N] [--threads N]\n"
            "       ktvad_bench io WAV [--reps N]\n"
            "       ktvad_bench rss MODEL WAV load|file [--threads N]\n"
            "       ktvad_bench rtf MODEL WAV THREADS [--reps N]\n"
            "       ktvad_bench segments MODEL WAV\n");
}

}   // namespace

int main(int argc, char ** argv) {
    if (getenv("KTVAD_BENCH_VERBOSE") == nullptr) {
        whisper_log_set(quiet_log, nullptr);   // same for both paths
    }
    if (!pick_copy(&argc, argv, "ktvad_bench")) {
        return 1;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    const struct {
        const char * name;
        int min_argc;
        int (*run)(int, char **);
    } modes[] = {
        {"overhead", 4, mode_overhead}, {"once", 5, mode_once}, {"io", 3, mode_io},
        {"phases", 4, mode_phases},     {"rss", 5, mode_rss},   {"rtf", 5, mode_rtf},
        {"segments", 4, mode_segments},
    };
    for (const auto & m : modes) {
        if (mode == m.name && argc >= m.min_argc) {
            return m.run(argc, argv);
        }
    }
    usage();
    return 2;
}
