/* A host that cancels one of its threads with pthread_cancel while the
 * thread is inside a detection. The process must survive; the call finishes
 * with its document, and the cancel acts at the thread's next cancellation
 * point after it, with the thread's own cancel state as it was before the
 * call. Then the model lock must be free: a detection from main succeeds.
 * Every other round the thread has cancellation disabled during the call
 * and must still find it disabled afterwards.
 *
 * The cancels are timed from the length of a detection measured here first:
 * each comes a fraction of it after the call began. A round whose cancel
 * came after the call had returned is checked all the same and then tried
 * again with shorter delays, up to ten times as many rounds in all and five
 * minutes; the test fails unless every one of the rounds asked for cancelled
 * a thread inside its detection.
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
#include <unistd.h>

enum { copies = 30, time_limit_s = 1200, measured_calls = 3 };
enum { call_running, call_returned, cancelled_during_call };

struct detection {
    const float * pcm;
    int n_samples;
    int disable_cancel; /* the thread's own state during the call */
    atomic_int started;
    atomic_int phase;       /* call_running, then one of the other two */
    atomic_int cancel_sent; /* main has called pthread_cancel */
    char * document;
    double call_s;          /* how long the call took */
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
    const double start = host_now_s();
    d->document = ktvad_segments_pcm(d->pcm, d->n_samples);
    int running = call_running;
    atomic_compare_exchange_strong(&d->phase, &running, call_returned);
    d->call_s = host_now_s() - start;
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

/* The shortest of a few detections of pcm, in seconds. */
static double detection_time_s(const float * pcm, int n_samples) {
    double shortest = 0.0;
    for (int i = 0; i < measured_calls; ++i) {
        const double start = host_now_s();
        char * document = ktvad_segments_pcm(pcm, n_samples);
        const double took = host_now_s() - start;
        ktvad_free_string(document);
        shortest = i == 0 || took < shortest ? took : shortest;
    }
    return shortest;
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

    host_precise_sleeps();
    struct host_delays delays;
    host_delays_init(&delays, detection_time_s(pcm, n_samples));
    printf("a detection takes %.1f ms here\n", delays.shortest_s * 1e3);

    int failures = 0, while_detecting = 0, round = 0;
    for (; host_delays_go_on(&delays, round, while_detecting, rounds); ++round) {
        struct detection d;
        memset(&d, 0, sizeof d);
        d.pcm = pcm;
        d.n_samples = n_samples;
        d.disable_cancel = while_detecting % 2; /* each state in half the cancels during a call */
        pthread_t thread;
        if (pthread_create(&thread, NULL, detect, &d) != 0) {
            printf("FAIL pthread_create\n");
            return 1;
        }
        while (!atomic_load(&d.started)) {
            host_sleep_us(200);
        }
        const long delay_us = host_delay_us(&delays, while_detecting);
        host_sleep_us(delay_us);
        pthread_cancel(thread);
        /* Still running after the cancel was sent: it came during the call. */
        int running = call_running;
        const int during = atomic_compare_exchange_strong(&d.phase, &running, cancelled_during_call);
        atomic_store(&d.cancel_sent, 1);
        void * result = NULL;
        pthread_join(thread, &result);
        host_delays_call_took(&delays, d.call_s);
        if (during) {
            while_detecting++;
        } else {
            printf("round %d: the cancel %.1f ms after the start came after the call (%.1f ms)\n", round,
                   (double)delay_us / 1e3, d.call_s * 1e3);
            host_delay_too_long(&delays);
        }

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
    printf("cancel during detection: %d rounds, %d cancelled while detecting, %d failures\n", round, while_detecting,
           failures);
    if (while_detecting < rounds) {
        printf("FAIL %d of the %d cancels asked for came during a detection\n", while_detecting, rounds);
        failures++;
    }
    free(pcm);
    free(jfk_start);
    return failures == 0 ? 0 : 1;
}
