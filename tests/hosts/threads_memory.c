/* The memory of a host whose threads load models and detect at once, as a
 * server's request threads might: first one thread for a while, then many
 * threads with the same mix for as long, each call's result checked. While
 * the many run, the process peaks at most twice as high as with the one;
 * once they have ended, it holds at most 1.2 times the one thread's peak.
 * Each thread loads the model once in every four calls and otherwise detects
 * jfk's first 3 s; a detection that finds another thread's load under way
 * reports that no model is loaded.
 * Either bound may be given, or "-" to only report that figure.
 * usage: threads_memory [threads, default 16] [seconds a phase, default 5]
 *        [peak bound, default 2] [bound once ended, default 1.2] */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif
#include "host_support.h"
#include "ktvad.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char k_no_model[] = "{\"error\":\"no VAD model loaded \xE2\x80\x94 call ktvad_load first\"}";

static const float * g_jfk;
static const char * g_model;
static double g_deadline;

struct tally {
    int index;
    long loads;
    long detections;
    long without_model;
    long failures;
};

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static void * mix(void * arg) {
    struct tally * t = arg;
    for (long i = 0; now_s() < g_deadline; i++) {
        if ((i + t->index) % 4 == 0) {
            if (ktvad_load(g_model) != 0) {
                printf("FAIL thread %d: load: %s\n", t->index, ktvad_last_error());
                t->failures++;
            }
            t->loads++;
            continue;
        }
        char * doc = ktvad_segments_pcm(g_jfk, host_jfk_start_samples);
        if (doc != NULL && strcmp(doc, k_no_model) == 0) {
            t->without_model++;
        } else {
            char what[48];
            snprintf(what, sizeof what, "thread %d, call %ld", t->index, i + 1);
            t->failures += host_expect_str(what, doc, host_jfk_start_document);
            t->detections++;
        }
        ktvad_free_string(doc);
    }
    return NULL;
}

/* Runs n threads of the mix for seconds; returns the failures. */
static long run_phase(int n, double seconds) {
    struct tally * tallies = calloc((size_t)n, sizeof *tallies);
    pthread_t * threads = calloc((size_t)n, sizeof *threads);
    if (tallies == NULL || threads == NULL) {
        printf("FAIL out of memory for %d threads\n", n);
        return 1;
    }
    g_deadline = now_s() + seconds;
    int started = 0;
    for (; started < n; started++) {
        tallies[started].index = started;
        if (pthread_create(&threads[started], NULL, mix, &tallies[started]) != 0) {
            break;
        }
    }
    long failures = started < n;
    if (started < n) {
        printf("FAIL only %d of %d threads started\n", started, n);
    }
    struct tally sum = {0, 0, 0, 0, 0};
    for (int i = 0; i < started; i++) {
        pthread_join(threads[i], NULL);
        sum.loads += tallies[i].loads;
        sum.detections += tallies[i].detections;
        sum.without_model += tallies[i].without_model;
        failures += tallies[i].failures;
    }
    printf("%d thread(s), %.0f s: %ld loads, %ld detections, %ld calls found no model\n", n, seconds, sum.loads,
           sum.detections, sum.without_model);
    if (sum.loads == 0 || sum.detections == 0) {
        printf("FAIL the threads did not both load and detect\n");
        failures++;
    }
    free(threads);
    free(tallies);
    return failures;
}

/* A ratio above 1, or "-": none (0). */
static int parse_bound(const char * text, double * bound) {
    if (strcmp(text, "-") == 0) {
        *bound = 0;
        return 1;
    }
    char * end = NULL;
    *bound = strtod(text, &end);
    return end != text && *end == '\0' && *bound > 1;
}

int main(int argc, char ** argv) {
    const int n_threads = argc > 1 ? atoi(argv[1]) : 16;
    const double seconds = argc > 2 ? atof(argv[2]) : 5.0;
    double peak_bound = 2.0;
    double after_bound = 1.2;
    if (n_threads < 2 || n_threads > 1024 || !(seconds > 0) || (argc > 3 && !parse_bound(argv[3], &peak_bound)) ||
        (argc > 4 && !parse_bound(argv[4], &after_bound))) {
        fprintf(stderr, "usage: %s [threads 2-1024] [seconds a phase] [peak bound|-] [bound once ended|-]\n", argv[0]);
        return 2;
    }
    g_model = host_model_path();
    float * jfk = host_read_jfk_start();
    g_jfk = jfk;

    long failures = run_phase(1, seconds);
    const long one_peak = host_peak_resident_kib();
    failures += run_phase(n_threads, seconds);
    const long many_peak = host_peak_resident_kib();
    const long after = host_resident_kib();
    if (one_peak <= 0 || many_peak <= 0 || after <= 0) {
        printf("FAIL cannot read the resident memory\n");
        return 1;
    }
    printf("peak with 1 thread %ld KiB; with %d: peak %ld KiB (%.2fx), %ld KiB once they ended (%.2fx)\n", one_peak,
           n_threads, many_peak, (double)many_peak / one_peak, after, (double)after / one_peak);
    if (peak_bound > 0 && (double)many_peak > peak_bound * (double)one_peak) {
        printf("FAIL the peak with %d threads is more than %g times the peak with one\n", n_threads, peak_bound);
        failures++;
    }
    if (after_bound > 0 && (double)after > after_bound * (double)one_peak) {
        printf("FAIL once the threads ended the process holds more than %g times the peak with one\n", after_bound);
        failures++;
    }
    ktvad_unload();
    free(jfk);
    return failures == 0 ? 0 : 1;
}
