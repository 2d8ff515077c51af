/* Loads under an address-space limit (setrlimit, as `ulimit -v` does), each
 * case in a child: a load that cannot get its memory returns -1 with its
 * message and leaves no model loaded, and the same child loads and detects
 * once the limit is lifted; a load with 8 workers fits in 300000 KiB. */
#define _GNU_SOURCE
#include "alloc_fail.h"
#include "host_support.h"
#include "ktvad.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static int set_limit_kib(long kib) {
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = kib < 0 ? limit.rlim_max : (rlim_t)kib * 1024;
    return setrlimit(RLIMIT_AS, &limit);
}

static int detect_jfk(const char * who) {
    int n = 0;
    float * jfk = host_read_jfk(&n);
    char * doc = ktvad_segments_pcm(jfk, n);
    const int failed = host_expect_str(who, doc, host_jfk_document);
    ktvad_free_string(doc);
    free(jfk);
    return failed;
}

struct limit_case {
    const char * name;
    int workers;
    long extra_kib;  /* limit: this much above the address space before the load */
    long limit_kib;  /* or this absolute limit, when extra_kib is 0 */
    int load_result; /* ktvad_load's result under the limit */
};

static const struct limit_case cases[] = {
    {"2 workers, 1 MiB to spare", 2, 1024, 0, -1},
    {"8 workers, 1 MiB to spare", 8, 1024, 0, -1},
    {"1 worker, 300000 KiB", 1, 0, 300000, 0},
    {"8 workers, 300000 KiB", 8, 0, 300000, 0},
};

static int run_case(const struct limit_case * c) {
    const char * model = host_model_path();
    char expected[4096];
    snprintf(expected, sizeof expected, "failed to load VAD model: %s", model);
    alloc_fail_set_processors(c->workers);

    const long limit = c->extra_kib > 0 ? host_address_space_kib() + c->extra_kib : c->limit_kib;
    if (set_limit_kib(limit) != 0) {
        printf("FAIL %s: cannot set the limit to %ld KiB\n", c->name, limit);
        return 1;
    }
    int failures = 0;
    const int result = ktvad_load(model);
    if (result != c->load_result) {
        printf("FAIL %s: load under %ld KiB gave %d (\"%s\")\n", c->name, limit, result, ktvad_last_error());
        return 1;
    }
    if (result == -1) {
        failures += host_expect_str(c->name, ktvad_last_error(), expected);
        static const float silence[512];
        char * doc = ktvad_segments_pcm(silence, 512);
        failures += host_expect_str(c->name, doc, "{\"error\":\"no VAD model loaded — call ktvad_load first\"}");
        ktvad_free_string(doc);
    } else {
        failures += detect_jfk(c->name);
    }
    set_limit_kib(-1);
    if (ktvad_load(model) != 0) {
        printf("FAIL %s: load without the limit: %s\n", c->name, ktvad_last_error());
        return 1;
    }
    failures += detect_jfk(c->name);
    ktvad_unload();
    return failures;
}

int main(void) {
    int failures = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            const int failed = run_case(&cases[i]);
            fflush(stdout);
            _exit(failed ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status)) {
            printf("FAIL %s: signal %d\n", cases[i].name, WTERMSIG(status));
        }
        const int ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        printf("%s %s\n", ok ? "ok  " : "FAIL", cases[i].name);
        failures += !ok;
    }
    return failures == 0 ? 0 : 1;
}
