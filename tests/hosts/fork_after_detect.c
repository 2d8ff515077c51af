/* A host that forks after a detection, as Python's multiprocessing does on
 * Linux: the child's detection must finish and give the same document, and
 * the parent must go on detecting too.
 * usage: fork_after_detect [child time limit in seconds, default 60] */
#define _POSIX_C_SOURCE 200809L
#include "ktvad.h"
#include "host_support.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int detect_jfk(const char * who, const float * jfk, int n) {
    char * doc = ktvad_segments_pcm(jfk, n);
    const int failed = host_expect_str(who, doc, host_jfk_document);
    ktvad_free_string(doc);
    return failed;
}

static double seconds_since(const struct timespec * start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double) (now.tv_sec - start->tv_sec) + 1e-9 * (double) (now.tv_nsec - start->tv_nsec);
}

int main(int argc, char ** argv) {
    const double limit_s = argc > 1 ? atof(argv[1]) : 60.0;
    int n = 0;
    float * jfk = host_read_jfk(&n);
    if (ktvad_load(host_model_path()) != 0) {
        printf("FAIL load: %s\n", ktvad_last_error());
        return 1;
    }
    int failures = detect_jfk("parent, before fork", jfk, n);
    fflush(stdout);

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        const int child_failed = detect_jfk("child", jfk, n);
        ktvad_unload();
        fflush(stdout);
        _exit(child_failed);
    }

    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && seconds_since(&start) < limit_s) {
        const struct timespec tick = { 0, 20 * 1000000L };
        nanosleep(&tick, NULL);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        printf("FAIL child still running after %.0f s, killed\n", limit_s);
        failures++;
    } else if (done < 0) {
        perror("waitpid");
        failures++;
    } else if (WIFSIGNALED(status)) {
        printf("FAIL child killed by signal %d\n", WTERMSIG(status));
        failures++;
    } else if (WEXITSTATUS(status) != 0) {
        printf("FAIL child exited with %d\n", WEXITSTATUS(status));
        failures++;
    } else {
        printf("child done in %.2f s\n", seconds_since(&start));
    }

    /* Not while the child runs: on a busy machine the two would slow each
     * other down towards the time limit. */
    failures += detect_jfk("parent, after fork", jfk, n);
    ktvad_unload();
    free(jfk);
    if (failures == 0) {
        printf("fork after detection: ok\n");
    }
    return failures == 0 ? 0 : 1;
}
