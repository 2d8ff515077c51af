/* Detection over a buffer that ends exactly where a PROT_NONE page begins,
 * with the jfk speech written at its very end and zeros before it (an
 * anonymous MAP_NORESERVE mapping: untouched pages are the shared zero page,
 * so INT_MAX samples cost no memory). A read past the buffer's end is a
 * SIGSEGV; the segments must be jfk's own, moved by where it starts.
 * usage: pcm_at_guard_page [n_samples, default INT_MAX] */
#define _DEFAULT_SOURCE
#include "ktvad.h"
#include "host_support.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

enum { sample_rate_hz = 16000, window_samples = 512, jfk_segment_count = 4 };

/* The jfk sample's segments on its own, in milliseconds. */
static const long long jfk_segments_ms[jfk_segment_count][2] = {
    { 320, 2270 }, { 3270, 4410 }, { 5380, 7680 }, { 8160, 10620 },
};

/* The windows start at the buffer's first sample, not at jfk's: its
 * probabilities differ slightly, and each segment edge may move by a few
 * 32 ms windows. */
static const double tolerance_ms = 100.0;

/* Reads "{"segments":[{"t0_ms":A,"t1_ms":B},...]}" into segments_ms; returns
 * the count, or -1 when the document is not a list of segments. */
static int parse_segments(const char * doc, long long segments_ms[][2], int capacity) {
    const char prefix[] = "{\"segments\":[";
    if (doc == NULL || strncmp(doc, prefix, sizeof prefix - 1) != 0) {
        return -1;
    }
    const char * p = doc + sizeof prefix - 1;
    int n = 0;
    while (*p == '{') {
        long long t0 = 0;
        long long t1 = 0;
        int used = 0;
        if (sscanf(p, "{\"t0_ms\":%lld,\"t1_ms\":%lld}%n", &t0, &t1, &used) != 2 || used == 0) {
            return -1;
        }
        if (n < capacity) {
            segments_ms[n][0] = t0;
            segments_ms[n][1] = t1;
        }
        n++;
        p += used;
        if (*p == ',') {
            p++;
        }
    }
    return strcmp(p, "]}") == 0 ? n : -1;
}

int main(int argc, char ** argv) {
    const long long requested = argc > 1 ? atoll(argv[1]) : INT_MAX;
    int n_jfk = 0;
    float * jfk = host_read_jfk(&n_jfk);
    if (requested < n_jfk || requested > INT_MAX) {
        fprintf(stderr, "n_samples must be from %d to %d\n", n_jfk, INT_MAX);
        return 2;
    }
    const int n = (int) requested;

    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    const size_t data_bytes = (size_t) n * sizeof(float);
    const size_t region = (data_bytes + page - 1) / page * page;
    char * base = mmap(NULL, region + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    float * pcm = (float *) (base + region - data_bytes);
    const int offset = n - n_jfk;
    memcpy(pcm + offset, jfk, (size_t) n_jfk * sizeof(float));
    if (mprotect(base + region, page, PROT_NONE) != 0 || mprotect(base, region, PROT_READ) != 0) {
        perror("mprotect");
        return 1;
    }
    free(jfk);

    if (ktvad_load(host_model_path()) != 0) {
        printf("FAIL load: %s\n", ktvad_last_error());
        return 1;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char * doc = ktvad_segments_pcm(pcm, n);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("n_samples %d, jfk from sample %d: detection took %.1f s\n", n, offset,
           (double) (end.tv_sec - start.tv_sec) + 1e-9 * (double) (end.tv_nsec - start.tv_nsec));

    const double offset_ms = (double) offset * 1000.0 / sample_rate_hz;
    /* The engine does not clamp the last segment to the audio's end yet:
     * allow up to the end of the last (zero-filled) window. */
    const long long n_windows = ((long long) n + window_samples - 1) / window_samples;
    const long long end_limit_ms = n_windows * window_samples * 1000 / sample_rate_hz;

    long long segments_ms[jfk_segment_count][2];
    const int count = parse_segments(doc, segments_ms, jfk_segment_count);
    int failures = 0;
    if (count != jfk_segment_count) {
        printf("FAIL expected %d segments, document: %.300s\n", jfk_segment_count, doc != NULL ? doc : "(null)");
        failures++;
    }
    for (int i = 0; i < count && i < jfk_segment_count; i++) {
        const long long t0 = segments_ms[i][0];
        const long long t1 = segments_ms[i][1];
        const double want0 = offset_ms + (double) jfk_segments_ms[i][0];
        const double want1 = offset_ms + (double) jfk_segments_ms[i][1];
        const int garbage = t0 < 0 || t1 <= t0 || t1 > end_limit_ms;
        const int misplaced = (double) t0 < want0 - tolerance_ms || (double) t0 > want0 + tolerance_ms
                           || (double) t1 < want1 - tolerance_ms || (double) t1 > want1 + tolerance_ms;
        printf("%s segment %d: %lld-%lld ms, expected %.1f-%.1f (+-%.0f), audio ends by %lld\n",
               garbage || misplaced ? "FAIL" : "ok  ", i, t0, t1, want0, want1, tolerance_ms, end_limit_ms);
        failures += garbage || misplaced;
    }
    ktvad_free_string(doc);
    ktvad_unload();
    munmap(base, region + page);
    if (failures == 0) {
        printf("jfk at the end of %d samples before a guard page: ok\n", n);
    }
    return failures == 0 ? 0 : 1;
}
