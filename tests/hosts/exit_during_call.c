/* A host that calls exit() while another of its threads is inside a call of
 * the library, as a program that ends without joining its workers does.
 * Each round starts this program again as a child, which sets one or more
 * threads going and exits from main after a delay that changes from round to
 * round. No child may die by a signal (on Windows: end with an exception
 * code). A round counts only when a call was still running at the exit.
 *
 * Where the threads make one call (pcm, one-load), its length is measured
 * here first, and the delays are fractions of it; a round that exited after
 * the call is checked all the same and then tried again with shorter delays.
 * Where they make calls one after another, the delays run from 0 to 153 ms.
 * The test fails unless the rounds asked for all exit during a call, within
 * ten times as many rounds in all and five minutes.
 *
 * What the threads do:
 *   pcm       one detection of 5.5 minutes of speech (the model loaded first)
 *   file      detections of the jfk file, one after another
 *   load      load and unload, one after another
 *   mix       one thread each of load/unload, file and pcm detections
 *   one-load  exactly one load, started just before the delay
 *
 * usage: exit_during_call MODE [rounds that exit during a call, default 20]
 *        exit_during_call child MODE DELAY_US   (what a round runs) */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif
#include "ktvad.h"
#include "host_support.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

enum { copies = 30, child_time_limit_s = 300, measured_calls = 5 };
enum { exit_during_call = 0, exit_after_calls = 2, child_setup_failed = 3 };

static const float * g_pcm;
static int g_n_samples;
static atomic_int g_started; /* threads that have begun their first call */
static atomic_int g_running; /* calls under way */

static void call_begins(void) {
    atomic_fetch_add(&g_running, 1);
    atomic_store(&g_started, 1);
}

static void call_ends(void) {
    atomic_fetch_sub(&g_running, 1);
}

static void detect_pcm_once(void) {
    call_begins();
    char * doc = ktvad_segments_pcm(g_pcm, g_n_samples);
    call_ends();
    ktvad_free_string(doc);
}

static void detect_files(void) {
    const char * wav = host_required_env("KTVAD_TEST_JFK_WAV");
    for (;;) {
        call_begins();
        char * doc = ktvad_segments_file(wav);
        call_ends();
        ktvad_free_string(doc);
    }
}

static void load_and_unload(void) {
    for (;;) {
        call_begins();
        (void)ktvad_load(host_model_path());
        call_ends();
        call_begins();
        ktvad_unload();
        call_ends();
    }
}

static void load_once(void) {
    call_begins();
    (void)ktvad_load(host_model_path());
    call_ends();
}

#ifdef _WIN32
typedef unsigned thread_result;
#define THREAD_CALL __stdcall
#else
typedef void * thread_result;
#define THREAD_CALL
#endif

static thread_result THREAD_CALL run_pcm(void * unused) {
    (void)unused;
    detect_pcm_once();
    return 0;
}
static thread_result THREAD_CALL run_files(void * unused) {
    (void)unused;
    detect_files();
    return 0;
}
static thread_result THREAD_CALL run_loads(void * unused) {
    (void)unused;
    load_and_unload();
    return 0;
}
static thread_result THREAD_CALL run_one_load(void * unused) {
    (void)unused;
    load_once();
    return 0;
}

static int start_thread(thread_result(THREAD_CALL * body)(void *)) {
#ifdef _WIN32
    return _beginthreadex(NULL, 0, body, NULL, 0, NULL) != 0;
#else
    pthread_t thread;
    return pthread_create(&thread, NULL, body, NULL) == 0;
#endif
}

static int run_child(const char * mode, long delay_us) {
    host_precise_sleeps();
    const int needs_model = strcmp(mode, "pcm") == 0 || strcmp(mode, "file") == 0 || strcmp(mode, "mix") == 0;
    if (needs_model && ktvad_load(host_model_path()) != 0) {
        printf("FAIL child load: %s\n", ktvad_last_error());
        return child_setup_failed;
    }
    int ok = 1;
    if (strcmp(mode, "pcm") == 0) {
        ok = start_thread(run_pcm);
    } else if (strcmp(mode, "file") == 0) {
        ok = start_thread(run_files);
    } else if (strcmp(mode, "load") == 0) {
        ok = start_thread(run_loads);
    } else if (strcmp(mode, "mix") == 0) {
        ok = start_thread(run_loads) && start_thread(run_files) && start_thread(run_pcm);
    } else if (strcmp(mode, "one-load") == 0) {
        ok = start_thread(run_one_load);
    } else {
        printf("FAIL unknown mode %s\n", mode);
        return child_setup_failed;
    }
    if (!ok) {
        printf("FAIL thread start\n");
        return child_setup_failed;
    }
    while (!atomic_load(&g_started)) {
        host_sleep_us(50);
    }
    host_sleep_us(delay_us);
    fflush(stdout);
    /* exit(), not _exit(): static destructors and atexit handlers run while
     * the calls go on. */
    exit(atomic_load(&g_running) > 0 ? exit_during_call : exit_after_calls);
}

/* Runs one round as a child process; returns its exit code, or -1 with
 * *signal_number set when it died by a signal (an exception on Windows). */
static int run_round(const char * self, const char * mode, long delay_us, int * signal_number) {
    char delay[32];
    snprintf(delay, sizeof delay, "%ld", delay_us);
    fflush(stdout);
    *signal_number = 0;
#ifdef _WIN32
    const intptr_t code = _spawnl(_P_WAIT, self, self, "child", mode, delay, (const char *)NULL);
    if (code < 0) {
        perror("spawn");
        return -2;
    }
    if ((uintptr_t)code >= 0xC0000000u) { /* an NTSTATUS exception code */
        *signal_number = (int)code;
        return -1;
    }
    return (int)code;
#else
    (void)self;
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return -2;
    }
    if (child == 0) {
        execl("/proc/self/exe", "exit_during_call", "child", mode, delay, (char *)NULL);
        _exit(127);
    }
    int status = 0;
    pid_t done = 0;
    int waited_ms = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && waited_ms < child_time_limit_s * 1000) {
        host_sleep_us(20000);
        waited_ms += 20;
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        printf("FAIL child still running after %d s, killed\n", child_time_limit_s);
        return -2;
    }
    if (done < 0) {
        perror("waitpid");
        return -2;
    }
    if (WIFSIGNALED(status)) {
        *signal_number = WTERMSIG(status);
        return -1;
    }
    return WEXITSTATUS(status);
#endif
}

/* Seconds the single call of mode takes here, the shortest of a few; 0 for
 * the modes whose threads make calls one after another. */
static double single_call_s(const char * mode) {
    const int pcm = strcmp(mode, "pcm") == 0;
    if (!pcm && strcmp(mode, "one-load") != 0) {
        return 0.0;
    }
    int n = 0;
    float * samples = pcm ? host_read_jfk_repeated(copies, &n) : NULL;
    double shortest = 0.0;
    for (int i = 0; i < measured_calls; ++i) {
        if (pcm && ktvad_load(host_model_path()) != 0) {
            printf("FAIL load: %s\n", ktvad_last_error());
            exit(1);
        }
        const double start = host_now_s();
        if (pcm) {
            ktvad_free_string(ktvad_segments_pcm(samples, n));
        } else if (ktvad_load(host_model_path()) != 0) {
            printf("FAIL load: %s\n", ktvad_last_error());
            exit(1);
        }
        const double took = host_now_s() - start;
        ktvad_unload();
        shortest = i == 0 || took < shortest ? took : shortest;
    }
    free(samples);
    return shortest;
}

int main(int argc, char ** argv) {
    if (argc == 4 && strcmp(argv[1], "child") == 0) {
        int n = 0;
        float * pcm = NULL;
        if (strcmp(argv[2], "pcm") == 0 || strcmp(argv[2], "mix") == 0) {
            pcm = host_read_jfk_repeated(copies, &n);
        }
        g_pcm = pcm;
        g_n_samples = n;
        return run_child(argv[2], atol(argv[3]));
    }
    if (argc < 2) {
        fprintf(stderr, "usage: exit_during_call pcm|file|load|mix|one-load [rounds]\n");
        return 2;
    }
    const char * mode = argv[1];
#ifdef _WIN32
    char self[MAX_PATH];
    if (GetModuleFileNameA(NULL, self, MAX_PATH) == 0 || GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        printf("FAIL GetModuleFileNameA\n");
        return 1;
    }
#else
    const char * self = "/proc/self/exe";
#endif
    const int rounds = argc > 2 ? atoi(argv[2]) : 20;

    struct host_delays delays;
    host_delays_init(&delays, single_call_s(mode));
    if (delays.shortest_s > 0.0) {
        printf("the call takes %.1f ms here\n", delays.shortest_s * 1e3);
    }

    int signalled = 0, failed = 0, during = 0, round = 0;
    for (; host_delays_go_on(&delays, round, during, rounds); ++round) {
        const long delay_us = delays.shortest_s > 0.0 ? host_delay_us(&delays, during) : (long)(round * 7 % 18) * 9000;
        int signal_number = 0;
        const int code = run_round(self, mode, delay_us, &signal_number);
        if (code == -1) {
            printf("FAIL round %d (exit after %ld us): child killed by signal %d (0x%x)\n", round, delay_us,
                   signal_number, (unsigned)signal_number);
            signalled++;
        } else if (code == exit_during_call) {
            during++;
        } else if (code == exit_after_calls) {
            printf("round %d: the exit %.1f ms after the start came after the calls\n", round, (double)delay_us / 1e3);
            host_delay_too_long(&delays);
        } else {
            printf("FAIL round %d: child ended with %d\n", round, code);
            failed++;
        }
    }
    printf("exit during %s calls: %d rounds, %d with a call running, %d killed by a signal\n", mode, round, during,
           signalled);
    if (during < rounds) {
        printf("FAIL %d of the %d exits asked for came during a call\n", during, rounds);
        failed++;
    }
    return signalled == 0 && failed == 0 ? 0 : 1;
}
