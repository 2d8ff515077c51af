/* A host that calls exit() while another of its threads is inside a
 * detection, as a program that ends without joining its workers does. In
 * each round a child loads the model, starts a detection of 5.5 minutes of
 * speech on a thread, and exits from main after a delay that changes from
 * round to round. No child may die by a signal. A round counts only when the
 * detection was still running at the exit; at least half must.
 * usage: exit_during_detect [rounds, default 40] */
#define _POSIX_C_SOURCE 200809L
#include "ktvad.h"
#include "host_support.h"

#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { copies = 30, child_time_limit_s = 300 };
enum { exit_while_detecting = 0, exit_after_detection = 2, child_setup_failed = 3 };

static const float * g_pcm;
static int g_n_samples;
static atomic_int g_started;
static atomic_int g_returned;

static void * detect(void * unused) {
    (void)unused;
    atomic_store(&g_started, 1);
    char * doc = ktvad_segments_pcm(g_pcm, g_n_samples);
    atomic_store(&g_returned, 1);
    ktvad_free_string(doc);
    return NULL;
}

static void sleep_ms(long ms) {
    const struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static int run_child(long delay_ms) {
    if (ktvad_load(host_model_path()) != 0) {
        printf("FAIL child load: %s\n", ktvad_last_error());
        return child_setup_failed;
    }
    pthread_t thread;
    if (pthread_create(&thread, NULL, detect, NULL) != 0) {
        printf("FAIL pthread_create\n");
        return child_setup_failed;
    }
    while (!atomic_load(&g_started)) {
        sleep_ms(1);
    }
    sleep_ms(delay_ms);
    fflush(stdout);
    /* exit(), not _exit(): static destructors and atexit handlers run while
     * the detection goes on. */
    exit(atomic_load(&g_returned) ? exit_after_detection : exit_while_detecting);
}

int main(int argc, char ** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 40;
    float * pcm = host_read_jfk_repeated(copies, &g_n_samples);
    g_pcm = pcm;

    int signalled = 0, failed = 0, while_detecting = 0;
    for (int round = 0; round < rounds; ++round) {
        /* 0 to 153 ms in steps of 9 ms, in a scattered order. */
        const long delay_ms = (long)(round * 7 % 18) * 9;
        fflush(stdout);
        const pid_t child = fork();
        if (child < 0) {
            perror("fork");
            return 1;
        }
        if (child == 0) {
            const int status = run_child(delay_ms);
            fflush(stdout);
            _exit(status);
        }
        int status = 0;
        pid_t done = 0;
        int waited_ms = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && waited_ms < child_time_limit_s * 1000) {
            sleep_ms(20);
            waited_ms += 20;
        }
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            printf("FAIL round %d: child still running after %d s, killed\n", round, child_time_limit_s);
            failed++;
        } else if (done < 0) {
            perror("waitpid");
            failed++;
        } else if (WIFSIGNALED(status)) {
            printf("FAIL round %d (exit after %ld ms): child killed by signal %d\n", round, delay_ms, WTERMSIG(status));
            signalled++;
        } else if (WEXITSTATUS(status) == exit_while_detecting) {
            while_detecting++;
        } else if (WEXITSTATUS(status) != exit_after_detection) {
            printf("FAIL round %d: child exited with %d\n", round, WEXITSTATUS(status));
            failed++;
        }
    }
    printf("exit during detection: %d rounds, %d with the detection running, %d killed by a signal\n", rounds,
           while_detecting, signalled);
    if (while_detecting * 2 < rounds) {
        printf("FAIL fewer than half the rounds exited during a detection\n");
        failed++;
    }
    free(pcm);
    return signalled == 0 && failed == 0 ? 0 : 1;
}
