/* A host that calls exit() while another of its threads is inside a call of
 * the library, as a program that ends without joining its workers does.
 * Each round starts this program again as a child, which sets one or more
 * threads going and exits from main after a delay that changes from round to
 * round. No child may die by a signal (on Windows: end with an exception
 * code). A round counts only when a call was still running at the exit.
 *
 * What the threads do:
 *   pcm       one detection of 5.5 minutes of speech (the model loaded first)
 *   file      detections of the jfk file, one after another
 *   load      load and unload, one after another
 *   mix       one thread each of load/unload, file and pcm detections
 *   one-load  exactly one load, started just before the delay; the delays
 *             spread over the time a load takes
 *
 * usage: exit_during_call MODE [rounds, default 40] [minimum share of rounds
 *        that exit during a call, in percent, default 50]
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
#include <time.h>
#include <unistd.h>
#endif

enum { copies = 30, child_time_limit_s = 300 };
enum { exit_during_call = 0, exit_after_calls = 2, child_setup_failed = 3 };

static const float * g_pcm;
static int g_n_samples;
static atomic_int g_started; /* threads that have begun their first call */
static atomic_int g_running; /* calls under way */

static void sleep_us(long us) {
#ifdef _WIN32
    Sleep((DWORD)((us + 999) / 1000));
#else
    const struct timespec t = {us / 1000000, (us % 1000000) * 1000L};
    nanosleep(&t, NULL);
#endif
}

static double now_s(void) {
#ifdef _WIN32
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)f.QuadPart;
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
#endif
}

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
        sleep_us(100);
    }
    sleep_us(delay_us);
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
        sleep_us(20000);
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

/* Microseconds one load takes here, the median of five. */
static long load_time_us(void) {
    double t[5];
    for (int i = 0; i < 5; ++i) {
        const double start = now_s();
        if (ktvad_load(host_model_path()) != 0) {
            printf("FAIL load: %s\n", ktvad_last_error());
            exit(1);
        }
        t[i] = now_s() - start;
        ktvad_unload();
    }
    for (int i = 1; i < 5; ++i) {
        for (int j = i; j > 0 && t[j] < t[j - 1]; --j) {
            const double swap = t[j];
            t[j] = t[j - 1];
            t[j - 1] = swap;
        }
    }
    return (long)(t[2] * 1e6);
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
        fprintf(stderr, "usage: exit_during_call pcm|file|load|mix|one-load [rounds] [min %%]\n");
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
    const int rounds = argc > 2 ? atoi(argv[2]) : 40;
    const int min_percent = argc > 3 ? atoi(argv[3]) : 50;

    /* Delays: 0 to 153 ms in steps of 9 ms, in a scattered order; for one
     * load, 0 to 120% of a load's time in 18 steps. */
    long step_us = 9000;
    if (strcmp(mode, "one-load") == 0) {
        step_us = load_time_us() * 12 / 10 / 17 + 1;
        printf("one load takes about %ld us here\n", step_us * 17 * 10 / 12);
    }

    int signalled = 0, failed = 0, during = 0;
    for (int round = 0; round < rounds; ++round) {
        const long delay_us = (long)(round * 7 % 18) * step_us;
        int signal_number = 0;
        const int code = run_round(self, mode, delay_us, &signal_number);
        if (code == -1) {
            printf("FAIL round %d (exit after %ld us): child killed by signal %d (0x%x)\n", round, delay_us,
                   signal_number, (unsigned)signal_number);
            signalled++;
        } else if (code == exit_during_call) {
            during++;
        } else if (code != exit_after_calls) {
            printf("FAIL round %d: child ended with %d\n", round, code);
            failed++;
        }
    }
    printf("exit during %s calls: %d rounds, %d with a call running, %d killed by a signal\n", mode, rounds, during,
           signalled);
    if (during * 100 < rounds * min_percent) {
        printf("FAIL fewer than %d%% of the rounds exited during a call\n", min_percent);
        failed++;
    }
    return signalled == 0 && failed == 0 ? 0 : 1;
}
