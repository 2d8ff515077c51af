/* Many host threads detecting at once through the public interface: every
 * document is right, and no thread of the library exists before the first
 * call, after loading, after the calls while the host's threads still live
 * (as in a host's own thread pool), or once they are joined. Each detects
 * jfk's first 3 s.
 * usage: many_threads [threads, default 32] [detections per thread, default 2] */
#include "ktvad.h"
#include "host_support.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

/* Runs detection on a set of pthreads at once and compares the process's thread count with a
   baseline at each stage. main stores the audio and the detection count before it creates a
   thread, so the threads read them without a lock. The two flags and the finished counter change
   under g_gate_lock. Threads wait for g_go, detect, report in g_finished, then stay alive until
   g_released, which lets main count them before joining. */
static const float * g_jfk;
static int g_detections;

static pthread_mutex_t g_gate_lock = PTHREAD_MUTEX_INITIALIZER;
/* Serves two waits, the start and the release. Each waiter loops on its own flag, so a broadcast
   meant for the other wait does not let it through. */
static pthread_cond_t g_gate_open = PTHREAD_COND_INITIALIZER;
static int g_go = 0;
static int g_finished = 0;
static pthread_cond_t g_all_finished = PTHREAD_COND_INITIALIZER;
static int g_released = 0;

static void * detect_loop(void * arg) {
    /* The index travels in the pointer's value, not through an address, because main goes on
       changing its counter while threads start. */
    const int index = (int) (size_t) arg;
    pthread_mutex_lock(&g_gate_lock);
    while (!g_go) {
        pthread_cond_wait(&g_gate_open, &g_gate_lock);
    }
    pthread_mutex_unlock(&g_gate_lock);

    size_t failures = 0;
    for (int i = 0; i < g_detections; i++) {
        char * doc = ktvad_segments_pcm(g_jfk, host_jfk_start_samples);
        char what[48];
        snprintf(what, sizeof what, "thread %d, detection %d", index, i + 1);
        failures += (size_t) host_expect_str(what, doc, host_jfk_start_document);
        ktvad_free_string(doc);
    }

    pthread_mutex_lock(&g_gate_lock);
    /* Counted under the lock and followed by a wait, so when main sees the full count these
       threads still exist. */
    g_finished++;
    pthread_cond_broadcast(&g_all_finished);
    while (!g_released) {
        pthread_cond_wait(&g_gate_open, &g_gate_lock);
    }
    pthread_mutex_unlock(&g_gate_lock);
    /* The failure count is returned in the pointer itself; main casts it back after pthread_join. */
    return (void *) failures;
}

static int expect_threads(const char * when, int expected) {
    const int threads = host_thread_count_settled(expected);
    if (threads == expected) {
        return 0;
    }
    printf("FAIL %s: %d threads, expected %d\n", when, threads, expected);
    return 1;
}

int main(int argc, char ** argv) {
    const int n_threads = argc > 1 ? atoi(argv[1]) : 32;
    g_detections = argc > 2 ? atoi(argv[2]) : 2;
    /* atoi gives 0 for text that is no number, so such arguments end here too. */
    if (n_threads < 1 || n_threads > 1024 || g_detections < 1) {
        fprintf(stderr, "usage: %s [threads 1-1024] [detections per thread]\n", argv[0]);
        return 2;
    }
    const int baseline = host_thread_count();
    int failures = 0;
#ifndef _WIN32
    /* Wine has threads of its own; a Linux process starts with one. */
    failures += expect_threads("before the first call", 1);
#endif
    float * jfk = host_read_jfk_start();
    g_jfk = jfk;
    if (ktvad_load(host_model_path()) != 0) {
        printf("FAIL load: %s\n", ktvad_last_error());
        return 1;
    }
    failures += expect_threads("after loading", baseline);

    pthread_t * threads = calloc((size_t) n_threads, sizeof *threads);
    int started = 0;
    /* Stops at the first failure, leaving valid ids in threads[0] to threads[started - 1]. The
       later wait and join use started, not n_threads, or they would wait for threads that do not
       exist. */
    while (started < n_threads && pthread_create(&threads[started], NULL, detect_loop, (void *) (size_t) started) == 0) {
        started++;
    }
    if (started < n_threads) {
        printf("FAIL only %d of %d threads started\n", started, n_threads);
        failures++;
    }
    pthread_mutex_lock(&g_gate_lock);
    /* Set under the lock, so a thread that reaches the gate after the broadcast sees the flag and
       does not wait. */
    g_go = 1;
    pthread_cond_broadcast(&g_gate_open);
    while (g_finished < started) {
        pthread_cond_wait(&g_all_finished, &g_gate_lock);
    }
    pthread_mutex_unlock(&g_gate_lock);
    /* With a baseline of 1 and 32 started threads this expects 33; a higher count means that the
       calls left threads behind. */
    failures += expect_threads("after the calls, the host's threads waiting", baseline + started);

    pthread_mutex_lock(&g_gate_lock);
    g_released = 1;
    pthread_cond_broadcast(&g_gate_open);
    pthread_mutex_unlock(&g_gate_lock);
    for (int i = 0; i < started; i++) {
        void * thread_failures = NULL;
        pthread_join(threads[i], &thread_failures);
        failures += (int) (size_t) thread_failures;
    }
    free(threads);
    failures += expect_threads("after the host's threads were joined", baseline);

    ktvad_unload();
    failures += expect_threads("after unloading", baseline);
    free(jfk);
    if (failures == 0) {
        printf("%d threads x %d detections: ok (%d threads before and after)\n", n_threads, g_detections, baseline);
    }
    return failures == 0 ? 0 : 1;
}
