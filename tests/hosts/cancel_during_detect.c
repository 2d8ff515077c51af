/* A host that cancels one of its threads with pthread_cancel while the
 * thread is inside a detection. The process must survive; the call finishes
 * with its document, and the cancel acts at the thread's next cancellation
 * point after it, with the thread's own cancel state as it was before the
 * call. Then the model lock must be free: a detection from main succeeds.
 * Every other round the thread has cancellation disabled during the call
 * and must still find it disabled afterwards.
 * usage: cancel_during_detect [rounds, default 10] */
#define _POSIX_C_SOURCE 200809L
#include "ktvad.h"
#include "host_support.h"

#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { copies = 30, time_limit_s = 1200 };

struct detection {
    const float * pcm;
    int n_samples;
    int disable_cancel; /* the thread's own state during the call */
    atomic_int started;
    atomic_int returned;
    atomic_int cancel_sent; /* main has called pthread_cancel */
    char * document;
    int state_after_call;   /* PTHREAD_CANCEL_ENABLE or _DISABLE */
    int reached_after_test; /* 1 if the thread ran past pthread_testcancel */
};

static void * detect(void * arg) {
    struct detection * d = arg;
    int old = 0;
    if (d->disable_cancel) {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    }
    atomic_store(&d->started, 1);
    d->document = ktvad_segments_pcm(d->pcm, d->n_samples);
    atomic_store(&d->returned, 1);
    /* However quickly the call returned, the cancel is pending before the
     * test below; neither the atomic load nor sched_yield is a cancellation
     * point. */
    while (!atomic_load(&d->cancel_sent)) {
        sched_yield();
    }
    /* Reads the state without changing it. */
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &d->state_after_call);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    pthread_testcancel();
    d->reached_after_test = 1;
    return NULL;
}

static void sleep_ms(long ms) {
    const struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

int main(int argc, char ** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 10;
    /* A lock left taken would hang the last detection: end the test then. */
    alarm(time_limit_s);
    int n_samples = 0;
    float * pcm = host_read_jfk_repeated(copies, &n_samples);
    float * jfk_start = host_read_jfk_start();
    if (ktvad_load(host_model_path()) != 0) {
        printf("FAIL load: %s\n", ktvad_last_error());
        return 1;
    }

    int failures = 0, while_detecting = 0;
    for (int round = 0; round < rounds; ++round) {
        struct detection d;
        memset(&d, 0, sizeof d);
        d.pcm = pcm;
        d.n_samples = n_samples;
        d.disable_cancel = round % 2;
        pthread_t thread;
        if (pthread_create(&thread, NULL, detect, &d) != 0) {
            printf("FAIL pthread_create\n");
            return 1;
        }
        while (!atomic_load(&d.started)) {
            sleep_ms(1);
        }
        sleep_ms(10 + 13 * round);
        const int running = !atomic_load(&d.returned);
        pthread_cancel(thread);
        atomic_store(&d.cancel_sent, 1);
        void * result = NULL;
        pthread_join(thread, &result);
        while_detecting += running;

        const int expected_state = d.disable_cancel ? PTHREAD_CANCEL_DISABLE : PTHREAD_CANCEL_ENABLE;
        if (result != PTHREAD_CANCELED || d.reached_after_test) {
            printf("FAIL round %d: the cancel did not act at the cancellation point after the call\n", round);
            failures++;
        }
        if (d.state_after_call != expected_state) {
            printf("FAIL round %d: cancel state after the call %d, before it %d\n", round, d.state_after_call,
                   expected_state);
            failures++;
        }
        if (d.document == NULL || strncmp(d.document, "{\"segments\":[{", 14) != 0) {
            printf("FAIL round %d: document %s\n", round, d.document != NULL ? d.document : "NULL");
            failures++;
        }
        ktvad_free_string(d.document);

        char * after = ktvad_segments_pcm(jfk_start, host_jfk_start_samples);
        failures += host_expect_str("detection after the cancel", after, host_jfk_start_document);
        ktvad_free_string(after);
    }
    ktvad_unload();
    printf("cancel during detection: %d rounds, %d cancelled while detecting, %d failures\n", rounds, while_detecting,
           failures);
    if (while_detecting * 2 < rounds) {
        printf("FAIL fewer than half the cancels came during a detection\n");
        failures++;
    }
    free(pcm);
    free(jfk_start);
    return failures == 0 ? 0 : 1;
}
