/* Fails each allocation of a call in turn, for every allocation the call
 * makes, each in a child of its own: the call must return its documented
 * failure or succeed, the next call on good input must succeed, and no child
 * may die of a signal.
 * usage: alloc_sweep WORKERS CALL...   CALL: load, pcm or file */
#define _GNU_SOURCE
#include "alloc_fail.h"
#include "host_support.h"
#include "ktvad.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* The exit statuses a child hands back to sweep. child_past_end means the call made fewer than n
   allocations, so none was failed and the sweep can stop. */
enum { child_ok = 0, child_wrong = 1, child_past_end = 3 };

/* Set once in main before any fork, so each child inherits them and reads no sample itself. */
static const char * model;
static const char * wav;
static float * jfk;
static int n_jfk;

/* Detection failures a call may report when memory runs out. */
static const char * const detect_failures[] = {
    "whisper_vad_detect_speech failed",
    "whisper_vad_segments_from_probs failed",
    "out of memory building JSON",
    "out of memory reading wav",
    "out of memory",
};

/* The last error has to be a known failure, and the document either NULL or the JSON carrying that
   same message. A document that disagrees with the last error counts as wrong. */
static int is_detect_failure(const char * doc) {
    const char * error = ktvad_last_error();
    char cannot_open[4096];
    snprintf(cannot_open, sizeof cannot_open, "cannot open file: %s", wav);
    if (strcmp(error, cannot_open) == 0) { /* fopen's own allocation */
        char expected[4200];
        snprintf(expected, sizeof expected, "{\"error\":\"%s\"}", error);
        return doc == NULL || strcmp(doc, expected) == 0;
    }
    for (size_t i = 0; i < sizeof detect_failures / sizeof detect_failures[0]; ++i) {
        if (strcmp(error, detect_failures[i]) != 0) {
            continue;
        }
        if (doc == NULL) {
            return 1;
        }
        char expected[128];
        snprintf(expected, sizeof expected, "{\"error\":\"%s\"}", error);
        return strcmp(doc, expected) == 0;
    }
    return 0;
}

static char * detect(const char * call) {
    /* Any name but "file" takes the pcm path, "load" included, which gives run_child a detection
       to try after a load. */
    return strcmp(call, "file") == 0 ? ktvad_segments_file(wav) : ktvad_segments_pcm(jfk, n_jfk);
}

/* One call with its n-th allocation failed, then a good one. */
static int run_child(const char * call, long n) {
    /* A call that hangs, for instance on a lock left held, is ended by SIGALRM, which sweep then
       counts as a crash. */
    alarm(120);
    int ok;
    /* Armed right before the call and disarmed right after it, so allocations made by the checks
       and by printf are neither counted nor failed. */
    alloc_fail_arm(n);
    if (strcmp(call, "load") == 0) {
        const int result = ktvad_load(model);
        const long seen = alloc_fail_disarm();
        char expected[4096];
        snprintf(expected, sizeof expected, "failed to load VAD model: %s", model);
        /* Success is accepted too: the library may get by without that allocation, or n may lie
           past the last one. */
        ok = result == 0 || (result == -1 && strcmp(ktvad_last_error(), expected) == 0);
        if (!ok) {
            printf("FAIL load, allocation %ld: %d, \"%s\"\n", n, result, ktvad_last_error());
        }
        /* The parent unloaded its model before a load sweep, so after a failed load there must be
           none at all, not a half-built one. */
        if (ok && result == -1) {
            char * doc = ktvad_segments_pcm(jfk, n_jfk);
            if (host_expect_str("detection after a failed load", doc,
                                "{\"error\":\"no VAD model loaded — call ktvad_load first\"}")) {
                printf("  (allocation %ld)\n", n);
                ok = 0;
            }
            ktvad_free_string(doc);
        }
        if (ok && ktvad_load(model) != 0) {
            printf("FAIL load after allocation %ld failed: %s\n", n, ktvad_last_error());
            ok = 0;
        }
        /* If a load makes 5 allocations, n = 5 gives seen >= 5 and the sweep goes on; n = 6 gives
           seen = 5, less than 6, and ends it. */
        if (seen < n) {
            return ok ? child_past_end : child_wrong;
        }
    } else {
        char * doc = detect(call);
        const long seen = alloc_fail_disarm();
        ok = (doc != NULL && strcmp(doc, host_jfk_document) == 0) || is_detect_failure(doc);
        if (!ok) {
            printf("FAIL %s, allocation %ld: %s (last error \"%s\")\n", call, n, doc ? doc : "NULL",
                   ktvad_last_error());
        }
        ktvad_free_string(doc);
        if (seen < n) {
            return ok ? child_past_end : child_wrong;
        }
    }
    /* The hook is disarmed by now, so only the exact document will do, whatever the failed call
       left behind. */
    char * doc = detect(call);
    if (host_expect_str("detection after the failed allocation", doc, host_jfk_document)) {
        printf("  (%s, allocation %ld)\n", call, n);
        ok = 0;
    }
    ktvad_free_string(doc);
    return ok ? child_ok : child_wrong;
}

/* Sweeps one call; returns the children that crashed or answered wrongly. */
static int sweep(const char * call, int workers) {
    int crashed = 0, wrong = 0;
    long n = 1;
    for (;; ++n) {
        /* Output still buffered at the fork would be copied into the child and printed twice. */
        fflush(stdout);
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            exit(2);
        }
        if (pid == 0) {
            const int status = run_child(call, n);
            /* _exit does not flush stdio, so the child's FAIL lines would be lost without this. */
            fflush(stdout);
            _exit(status);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        /* Tested first because WEXITSTATUS means something only for a child that exited normally. */
        if (WIFSIGNALED(status)) {
            printf("CRASH %s, allocation %ld: signal %d (%s)\n", call, n, WTERMSIG(status),
                   strsignal(WTERMSIG(status)));
            ++crashed;
        } else if (WEXITSTATUS(status) == child_past_end) {
            break;
        } else if (WEXITSTATUS(status) != child_ok) {
            ++wrong;
        }
    }
    /* The loop ends at the first n past the end, so n = 6 there means 5 allocations. */
    printf("%s at %d workers: %ld allocations, %d crashed, %d wrong\n", call, workers, n - 1, crashed, wrong);
    return crashed + wrong;
}

int main(int argc, char ** argv) {
    if (argc < 3 || atoi(argv[1]) <= 0) {
        fprintf(stderr, "usage: alloc_sweep WORKERS load|pcm|file...\n");
        return 2;
    }
    const int workers = atoi(argv[1]);
    alloc_fail_set_processors(workers);
    model = host_model_path();
    wav = host_required_env("KTVAD_TEST_JFK_WAV");
    jfk = host_read_jfk(&n_jfk);

    /* The hook must see the library's allocations, or the sweep proves nothing. */
    alloc_fail_arm(0);
    /* Armed with 0, the hook counts but fails nothing, since its count starts at 1. */
    const int loaded = ktvad_load(model);
    const long load_allocations = alloc_fail_disarm();
    if (loaded != 0 || load_allocations == 0) {
        printf("FAIL load without failures: %d, %ld allocations seen\n", loaded, load_allocations);
        return 1;
    }
    char * doc = detect("pcm");
    const int failures_before = host_expect_str("first detection", doc, host_jfk_document);
    ktvad_free_string(doc);
    if (failures_before) {
        return 1;
    }

    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "load") == 0) {
            /* Children must start without a model, as run_child expects the no-model document
               after a failed load. */
            ktvad_unload();
        }
        failures += sweep(argv[i], workers);
        /* Loads done in children do not reach this process, so the model unloaded above has to be
           loaded again for the next call in the list. */
        if (ktvad_load(model) != 0) {
            printf("FAIL reload: %s\n", ktvad_last_error());
            return 1;
        }
    }
    free(jfk);
    return failures == 0 ? 0 : 1;
}
