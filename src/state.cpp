// Process-wide state: the model handle, its lock, the last-error text, and
// the exports that load, release and report.
#include "ktvad.h"
#include "ktvad_internal.h"

#include "engine/engine.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace ktvad {

const char k_no_model_message[] = "no VAD model loaded \xE2\x80\x94 call ktvad_load first";

namespace {

const size_t k_error_capacity = 1024;

// Changed only under model_mutex; atomic so that model_is_loaded, which
// takes no lock, is not a data race.
std::atomic<whisper_vad_context *> model{nullptr};
int model_threads = 0;   // the loaded model's worker threads, under model_mutex
pthread_mutex_t model_mutex = PTHREAD_MUTEX_INITIALIZER;

char last_error_text[k_error_capacity] = "no error";
// Writers of the last-error text may run with or without the model lock;
// this separate lock keeps two of them from interleaving without ever
// nesting the model lock.
pthread_mutex_t error_write_mutex = PTHREAD_MUTEX_INITIALIZER;

const char k_version[] = KTVAD_VERSION_TEXT;   // from scripts/lib/project.sh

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

whisper_vad_context * init_from_bytes(const uint8_t * bytes, size_t size, whisper_vad_context_params params) {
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

}   // namespace

model_lock::model_lock() {
    pthread_mutex_lock(&model_mutex);
}

model_lock::~model_lock() {
    pthread_mutex_unlock(&model_mutex);
}

cancellation_off::cancellation_off() {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state_);
}

cancellation_off::~cancellation_off() {
    int ignored = 0;
    pthread_setcancelstate(old_state_, &ignored);
}

bool model_is_loaded() {
    return model.load() != nullptr;
}

whisper_vad_context * loaded_model(const model_lock &) {
    return model.load();
}

int loaded_model_threads(const model_lock &) {
    return model.load() != nullptr ? model_threads : 0;
}

namespace {

// Makes vctx (null: none) the loaded model and frees the one it replaces.
void replace_model(const model_lock &, whisper_vad_context * vctx) {
    whisper_vad_context * old = model.exchange(vctx);
    if (old != nullptr) {
        whisper_vad_free(old);
    }
}

}   // namespace

void format_text(char * buffer, size_t capacity, const char * format, ...) {
    va_list args;
    va_start(args, format);
    vformat_text(buffer, capacity, format, args);
    va_end(args);
}

void set_errorf(const char * format, ...) {
    char message[k_error_capacity];
    va_list args;
    va_start(args, format);
    vformat_text(message, sizeof message, format, args);
    va_end(args);
    // Byte 1023 is never written with anything but NUL, so a reader racing a
    // writer still finds the text terminated inside the buffer.
    pthread_mutex_lock(&error_write_mutex);
    memcpy(last_error_text, message, strlen(message) + 1);
    pthread_mutex_unlock(&error_write_mutex);
}

whisper_vad_context * make_vad_context(const char * path, int n_threads) {
    // The engine's loader trusts what it reads (a damaged file can abort the
    // process), so it is handed exactly the bytes that passed the check.
    uint8_t * bytes = nullptr;
    size_t size = 0;
    if (!read_sound_vad_model(path, &bytes, &size)) {
        return nullptr;
    }
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = n_threads;
    params.use_gpu = false;
    whisper_vad_context * vctx = init_from_bytes(bytes, size, params);
    k_system_blocks.release(bytes);
    return vctx;
}

int load_model(const char * path, int n_threads) {
    if (path == nullptr || path[0] == '\0') {
        set_errorf("%s", "vad_model_path is NULL or empty");
        return -1;
    }
    model_lock lock;
    // The old model goes first, so two are never held at once.
    replace_model(lock, nullptr);
    whisper_vad_context * loaded = make_vad_context(path, n_threads);
    replace_model(lock, loaded);
    model_threads = loaded != nullptr ? n_threads : 0;
    if (loaded == nullptr) {
        set_errorf("failed to load VAD model: %s", path);
        return -1;
    }
    set_errorf("%s", "no error");
    return 0;
}

}   // namespace ktvad

using namespace ktvad;

extern "C" KTVAD_API int ktvad_load(const char * vad_model_path) {
    cancellation_off no_cancel;
    return load_model(vad_model_path, vad_thread_count(usable_processor_count()));
}

extern "C" KTVAD_API void ktvad_unload(void) {
    cancellation_off no_cancel;
    {
        model_lock lock;
        replace_model(lock, nullptr);
    }
    set_errorf("%s", "no error");
}

extern "C" KTVAD_API const char * ktvad_last_error(void) {
    return last_error_text;
}

extern "C" KTVAD_API const char * ktvad_version(void) {
    return k_version;
}

extern "C" KTVAD_API void ktvad_free_string(char * s) {
    free(s);
}
