// Process-wide state: the model handle, its lock, the last-error text, and
// the exports that load, release and report.
#include "ktvad.h"
#include "ktvad_internal.h"

#include "whisper.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

std::atomic<whisper_vad_context *> g_vctx{nullptr};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
char g_last_error[KTVAD_ERROR_CAPACITY] = "no error";

const char KTVAD_NO_MODEL_MESSAGE[] = "no VAD model loaded \xE2\x80\x94 call ktvad_load first";

namespace {

// Writers of g_last_error may run with or without g_lock; this separate lock
// keeps two of them from interleaving without ever nesting g_lock.
pthread_mutex_t g_error_write_lock = PTHREAD_MUTEX_INITIALIZER;

const char k_version[] = "1.0.0";

// Caller holds g_lock.
void release_model_locked() {
    whisper_vad_context * old = g_vctx.exchange(nullptr);
    if (old != nullptr) {
        whisper_vad_free(old);
    }
}

} // namespace

void set_errorf(const char * format, ...) {
    char message[KTVAD_ERROR_CAPACITY];
    va_list args;
    va_start(args, format);
    int written = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (written < 0) {
        message[0] = '\0';
    }
    // Byte 1023 is never written with anything but NUL, so a reader racing a
    // writer still finds the text terminated inside the buffer.
    pthread_mutex_lock(&g_error_write_lock);
    memcpy(g_last_error, message, strlen(message) + 1);
    pthread_mutex_unlock(&g_error_write_lock);
}

int vad_thread_count(int32_t reported_processors) {
    if (reported_processors <= 0) {
        return 4;
    }
    return reported_processors < 8 ? reported_processors : 8;
}

int32_t logical_processor_count(void) {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return (int32_t)info.dwNumberOfProcessors;
#else
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > INT32_MAX ? INT32_MAX : (int32_t)n;
#endif
}

extern "C" KTVAD_API int ktvad_load(const char * vad_model_path) {
    if (vad_model_path == nullptr || vad_model_path[0] == '\0') {
        set_errorf("%s", "vad_model_path is NULL or empty");
        return -1;
    }

    model_lock lock;
    release_model_locked();

    // The engine's loader trusts the file (a damaged one can abort the
    // process), so its structure is checked first.
    whisper_vad_context * loaded = nullptr;
    if (vad_model_file_is_sound(vad_model_path)) {
        whisper_vad_context_params params = whisper_vad_default_context_params();
        params.n_threads = vad_thread_count(logical_processor_count());
        params.use_gpu = false;
        try {
            loaded = whisper_vad_init_from_file_with_params(vad_model_path, params);
        } catch (...) {
            loaded = nullptr;
        }
    }
    g_vctx.store(loaded);

    if (loaded == nullptr) {
        set_errorf("failed to load VAD model: %s", vad_model_path);
        return -1;
    }
    set_errorf("%s", "no error");
    return 0;
}

extern "C" KTVAD_API void ktvad_unload(void) {
    {
        model_lock lock;
        release_model_locked();
    }
    set_errorf("%s", "no error");
}

extern "C" KTVAD_API const char * ktvad_last_error(void) {
    return g_last_error;
}

extern "C" KTVAD_API const char * ktvad_version(void) {
    return k_version;
}

extern "C" KTVAD_API void ktvad_free_string(char * s) {
    free(s);
}
