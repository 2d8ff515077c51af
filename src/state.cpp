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

// Length of text[0, length) without an incomplete UTF-8 sequence at its end.
size_t whole_utf8_length(const char * text, size_t length) {
    size_t lead = length;
    while (lead > 0 && length - lead < 3 && ((unsigned char)text[lead - 1] & 0xC0) == 0x80) {
        --lead;
    }
    if (lead == 0) {
        return length;
    }
    const unsigned char c = (unsigned char)text[lead - 1];
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length - (lead - 1) < need ? lead - 1 : length;
}

void vformat_text(char * buffer, size_t capacity, const char * format, va_list args) {
    const int written = vsnprintf(buffer, capacity, format, args);
    if (written < 0) {
        buffer[0] = '\0';
    } else if ((size_t)written >= capacity) {
        buffer[whole_utf8_length(buffer, capacity - 1)] = '\0';
    }
}

// The engine reads a model through these callbacks, as it reads a stream:
// a read past the end yields zeros and sets the end-of-file mark.
struct memory_source {
    const uint8_t * bytes;
    size_t size;
    size_t pos;
    bool eof;
};

size_t memory_read(void * context, void * output, size_t read_size) {
    memory_source * source = static_cast<memory_source *>(context);
    const size_t available = source->size - source->pos;
    const size_t n = read_size < available ? read_size : available;
    memcpy(output, source->bytes + source->pos, n);
    source->pos += n;
    if (n < read_size) {
        memset(static_cast<uint8_t *>(output) + n, 0, read_size - n);
        source->eof = true;
    }
    return n;
}

bool memory_eof(void * context) {
    return static_cast<memory_source *>(context)->eof;
}

void memory_close(void *) {}

whisper_vad_context * init_from_bytes(const uint8_t * bytes, size_t size,
                                      whisper_vad_context_params params) {
    memory_source source = {bytes, size, 0, false};
    whisper_model_loader loader = {};
    loader.context = &source;
    loader.read = memory_read;
    loader.eof = memory_eof;
    loader.close = memory_close;
    try {
        return whisper_vad_init_with_params(&loader, params);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

void format_text(char * buffer, size_t capacity, const char * format, ...) {
    va_list args;
    va_start(args, format);
    vformat_text(buffer, capacity, format, args);
    va_end(args);
}

void set_errorf(const char * format, ...) {
    char message[KTVAD_ERROR_CAPACITY];
    va_list args;
    va_start(args, format);
    vformat_text(message, sizeof message, format, args);
    va_end(args);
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

    // The engine's loader trusts what it reads (a damaged file can abort the
    // process), so it is handed exactly the bytes that passed the check.
    whisper_vad_context * loaded = nullptr;
    uint8_t * bytes = nullptr;
    size_t size = 0;
    if (read_sound_vad_model(vad_model_path, &bytes, &size)) {
        whisper_vad_context_params params = whisper_vad_default_context_params();
        params.n_threads = vad_thread_count(logical_processor_count());
        params.use_gpu = false;
        loaded = init_from_bytes(bytes, size, params);
        free(bytes);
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
