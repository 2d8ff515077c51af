/* A host that loads the library at run time and lets it go again, as plugin
 * hosts and language bindings do: open it, load the model, detect once (jfk's
 * first 3 s), unload, close it right away; many times. Nothing may crash,
 * after each cycle the process has the threads it had before the first, and
 * when a bound is given, the resident memory grows by at most that many KiB a
 * cycle after the first (which also brings in the C++ runtime for good).
 * usage: library_cycle LIBRARY [cycles, default 20] [KiB a cycle]
 * (dlopen with RTLD_NOW | RTLD_LOCAL, or LoadLibrary on Windows) */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif
#include "host_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
typedef HMODULE library_handle;
static library_handle open_library(const char * path) {
    return LoadLibraryA(path);
}
static void * find_symbol(library_handle lib, const char * name) {
    return (void *)(INT_PTR)GetProcAddress(lib, name);
}
static int close_library(library_handle lib) {
    return FreeLibrary(lib) ? 0 : -1;
}
static void report_open_error(const char * path) {
    printf("FAIL LoadLibrary %s: error %lu\n", path, (unsigned long)GetLastError());
}
#else
#include <dlfcn.h>
typedef void * library_handle;
static library_handle open_library(const char * path) {
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
static void * find_symbol(library_handle lib, const char * name) {
    return dlsym(lib, name);
}
static int close_library(library_handle lib) {
    return dlclose(lib);
}
static void report_open_error(const char * path) {
    printf("FAIL dlopen %s: %s\n", path, dlerror());
}
#endif

typedef int (*load_fn)(const char *);
typedef void (*unload_fn)(void);
typedef char * (*segments_pcm_fn)(const float *, int);
typedef void (*free_string_fn)(char *);
typedef const char * (*last_error_fn)(void);

struct api {
    load_fn load;
    unload_fn unload;
    segments_pcm_fn segments_pcm;
    free_string_fn free_string;
    last_error_fn last_error;
};

static int resolve(library_handle lib, struct api * api) {
    /* Object pointer to function pointer: the POSIX way, through memcpy. */
    static const char * const names[] = {
        "ktvad_load", "ktvad_unload", "ktvad_segments_pcm", "ktvad_free_string", "ktvad_last_error",
    };
    void * found[5];
    for (int i = 0; i < 5; i++) {
        found[i] = find_symbol(lib, names[i]);
        if (found[i] == NULL) {
            printf("FAIL symbol %s not found\n", names[i]);
            return -1;
        }
    }
    memcpy(&api->load, &found[0], sizeof found[0]);
    memcpy(&api->unload, &found[1], sizeof found[1]);
    memcpy(&api->segments_pcm, &found[2], sizeof found[2]);
    memcpy(&api->free_string, &found[3], sizeof found[3]);
    memcpy(&api->last_error, &found[4], sizeof found[4]);
    return 0;
}

/* One cycle; returns the number of failures. */
static int cycle(const char * library_path, const char * model, const float * jfk, int index) {
    library_handle lib = open_library(library_path);
    if (lib == NULL) {
        report_open_error(library_path);
        return 1;
    }
    struct api api;
    if (resolve(lib, &api) != 0) {
        close_library(lib);
        return 1;
    }
    int failures = 0;
    if (api.load(model) != 0) {
        printf("FAIL cycle %d: load: %s\n", index, api.last_error());
        failures++;
    } else {
        char * doc = api.segments_pcm(jfk, host_jfk_start_samples);
        char what[32];
        snprintf(what, sizeof what, "cycle %d: document", index);
        failures += host_expect_str(what, doc, host_jfk_start_document);
        api.free_string(doc);
        api.unload();
    }
    if (close_library(lib) != 0) {
        printf("FAIL cycle %d: closing the library\n", index);
        failures++;
    }
    return failures;
}

int main(int argc, char ** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s LIBRARY [cycles]\n", argv[0]);
        return 2;
    }
    const int cycles = argc > 2 ? atoi(argv[2]) : 20;
    const double max_kib_per_cycle = argc > 3 ? atof(argv[3]) : -1.0;
    if (cycles < 1 || (argc > 3 && (cycles < 2 || max_kib_per_cycle < 0))) {
        fprintf(stderr, "usage: %s LIBRARY [cycles] [KiB a cycle, with 2 cycles or more]\n", argv[0]);
        return 2;
    }
    const char * model = host_model_path();
    float * jfk = host_read_jfk_start();

    const int baseline = host_thread_count();
    if (baseline <= 0) {
        printf("FAIL cannot count threads\n");
        return 1;
    }
    int failures = 0;
    long first_kib = -1;
    for (int i = 1; i <= cycles; i++) {
        failures += cycle(argv[1], model, jfk, i);
        const int threads = host_thread_count_settled(baseline);
        if (threads != baseline) {
            printf("FAIL after cycle %d: %d threads, %d before the first\n", i, threads, baseline);
            failures++;
        }
        if (i == 1) {
            first_kib = host_resident_kib();
        }
        fflush(stdout);
    }
    free(jfk);
    const long last_kib = host_resident_kib();
    if (cycles > 1 && first_kib > 0 && last_kib > 0) {
        const double per_cycle = (double)(last_kib - first_kib) / (cycles - 1);
        printf("resident: %ld KiB after the first cycle, %ld KiB after the last: %.2f KiB a cycle\n", first_kib,
               last_kib, per_cycle);
        if (max_kib_per_cycle >= 0 && per_cycle > max_kib_per_cycle) {
            printf("FAIL the resident memory grew by more than %.2f KiB a cycle\n", max_kib_per_cycle);
            failures++;
        }
    } else if (max_kib_per_cycle >= 0) {
        printf("FAIL cannot read the resident memory\n");
        failures++;
    }
    if (failures == 0) {
        printf("%d cycles of open, load, detect, unload, close: ok (%d threads throughout)\n", cycles, baseline);
    }
    return failures == 0 ? 0 : 1;
}
