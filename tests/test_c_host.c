/* A host written in C: the public header compiles as C99, and a fresh
 * process sees the initial state. */
#include "ktvad.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect_str(const char * what, const char * actual, const char * expected) {
    if (actual == NULL || strcmp(actual, expected) != 0) {
        printf("FAIL %s: got \"%s\", expected \"%s\"\n", what, actual ? actual : "(null)", expected);
        failures++;
    }
}

int main(void) {
    char * doc;

    expect_str("last error before any call", ktvad_last_error(), "no error");
    expect_str("version", ktvad_version(), KTVAD_EXPECTED_VERSION);

    doc = ktvad_segments_pcm(NULL, 10);
    expect_str("null pcm", doc, "{\"error\":\"pcm is NULL or n_samples <= 0\"}");
    ktvad_free_string(doc);
    ktvad_free_string(NULL);

    ktvad_unload();
    expect_str("unload with no model", ktvad_last_error(), "no error");

    if (failures == 0) {
        printf("c host: ok\n");
    }
    return failures == 0 ? 0 : 1;
}
