// Runs one detection on each WAV file and writes what the engine produced:
// the document, and the per-window speech probabilities behind it.
//
//   ktvad_engine_dump [--copy NAME] [--threads N] MODEL OUT_DIR WAV...
//
// --copy runs the named copy of the engine (engine-copies/copies.txt)
// instead of the one picked for this CPU; exit status 77 if the CPU cannot
// run it. --threads replaces the library's thread count (from the processor
// count) with N for this run.
// For FOLDER/NAME.wav, OUT_DIR/NAME.probs gets one probability per line
// (%.9g, enough to read back the same float), OUT_DIR/NAME.bits the same
// probabilities as the floats' bit patterns (hex) and OUT_DIR/NAME.json the
// document's bytes exactly. One process for all files (a wine start costs
// more than most detections). Used to make the engine fixtures and to
// compare a build against them.
#include "ktvad.h"
#include "ktvad_internal.h"

#include "engine/engine.h"

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

using namespace ktvad;

namespace {

// One probability per line, with %.9g (.probs) or as the float's bit pattern
// in 8 hex digits (.bits, exact, for comparing bit for bit).
bool write_probs(const char * path, const float * probs, int n_probs, bool bits) {
    FILE * f = fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = true;
    for (int i = 0; i < n_probs && ok; ++i) {
        uint32_t word = 0;
        memcpy(&word, &probs[i], sizeof word);
        ok = (bits ? fprintf(f, "%08" PRIx32 "\n", word) : fprintf(f, "%.9g\n", (double)probs[i])) > 0;
    }
    return fclose(f) == 0 && ok;
}

bool write_bytes(const char * path, const char * text) {
    FILE * f = fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    const size_t size = strlen(text);
    const bool ok = fwrite(text, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// FOLDER/NAME.wav -> NAME
std::string stem(const char * path) {
    std::string name = path;
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0) {
        name.resize(name.size() - 4);
    }
    return name;
}

// One detection with the loaded model; writes OUT_DIR/NAME.probs and .json.
bool dump_one(const char * wav, const std::string & out_dir, int n_threads) {
    const auto started = std::chrono::steady_clock::now();
    char * document = ktvad_segments_file(wav);
    // An error document means no detection ran, so the engine's
    // probabilities would belong to nothing.
    if (document == nullptr || strcmp(ktvad_last_error(), "no error") != 0) {
        fprintf(stderr, "%s: detection failed: %s\n", wav, ktvad_last_error());
        ktvad_free_string(document);
        return false;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string base = out_dir + "/" + stem(wav);
    bool ok = true;
    int n_probs = 0;
    {
        // The probabilities of the last detection stay in the loaded model's
        // engine context until the next one.
        model_lock lock;
        whisper_vad_context * engine = loaded_model(lock);
        n_probs = whisper_vad_n_probs(engine);
        const float * probs = whisper_vad_probs(engine);
        if (!write_probs((base + ".probs").c_str(), probs, n_probs, false) ||
            !write_probs((base + ".bits").c_str(), probs, n_probs, true)) {
            fprintf(stderr, "%s: cannot write %s.probs and .bits\n", wav, base.c_str());
            ok = false;
        }
    }
    if (!write_bytes((base + ".json").c_str(), document)) {
        fprintf(stderr, "%s: cannot write %s.json\n", wav, base.c_str());
        ok = false;
    }
    fprintf(stderr, "%s: %d windows, %s engine, %d threads, %.2f s\n", wav, n_probs, engine_copy_in_use(), n_threads,
            seconds);
    ktvad_free_string(document);
    return ok;
}

}   // namespace

int main(int argc, char ** argv) {
    int n_threads = vad_thread_count(usable_processor_count());
    const char * copy_name = nullptr;
    while (argc >= 3 && strncmp(argv[1], "--", 2) == 0) {
        if (strcmp(argv[1], "--threads") == 0) {
            n_threads = atoi(argv[2]);
        } else if (strcmp(argv[1], "--copy") == 0) {
            copy_name = argv[2];
        } else {
            break;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc < 4 || n_threads <= 0) {
        fprintf(stderr, "usage: ktvad_engine_dump [--copy NAME] [--threads N] MODEL OUT_DIR WAV...\n");
        return 2;
    }
    if (copy_name != nullptr && !engine_select_copy(copy_name)) {
        fprintf(stderr, "engine copy %s: unknown, or this CPU cannot run it\n", copy_name);
        return 77;
    }
    const char * model = argv[1];
    const std::string out_dir = argv[2];

    if (load_model(model, n_threads) != 0) {
        fprintf(stderr, "%s: %s\n", model, ktvad_last_error());
        return 1;
    }
    int status = 0;
    for (int i = 3; i < argc; ++i) {
        if (!dump_one(argv[i], out_dir, n_threads)) {
            status = 1;
        }
    }
    ktvad_unload();
    return status;
}
