/* Uses an installed ktvad: the version (KTVAD_EXPECTED_VERSION, from the
 * package files it was built with), a segmentation call before any model is
 * loaded, and the installed model (KTVAD_MODEL, the path the package files
 * give), which finds no speech in silence. Prints "consumer: ok" and exits 0
 * when all are as documented. */
#include <ktvad.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    static const float silence[1600];
    const char * expected_doc = "{\"error\":\"no VAD model loaded \xE2\x80\x94 call ktvad_load first\"}";
    int failures = 0;
    char * doc;

    if (strcmp(ktvad_version(), KTVAD_EXPECTED_VERSION) != 0) {
        printf("FAIL version: \"%s\"\n", ktvad_version());
        failures++;
    }
    doc = ktvad_segments_pcm(silence, 1600);
    if (doc == NULL || strcmp(doc, expected_doc) != 0) {
        printf("FAIL no-model document: %s\n", doc ? doc : "(null)");
        failures++;
    }
    ktvad_free_string(doc);

    if (ktvad_load(KTVAD_MODEL) != 0) {
        printf("FAIL load %s: %s\n", KTVAD_MODEL, ktvad_last_error());
        failures++;
    } else {
        doc = ktvad_segments_pcm(silence, 1600);
        if (doc == NULL || strcmp(doc, "{\"segments\":[]}") != 0) {
            printf("FAIL silence: %s\n", doc ? doc : "(null)");
            failures++;
        }
        ktvad_free_string(doc);
        ktvad_unload();
    }

    if (failures == 0) {
        printf("consumer: ok\n");
    }
    return failures == 0 ? 0 : 1;
}
