/* ktvad-segments: prints the speech segments of WAV files as JSON, one
 * document per file and line. Uses the library through its public header. */
#include "ktvad.h"

#include <stdio.h>
#include <string.h>

#ifndef KTVAD_DEFAULT_MODEL
#define KTVAD_DEFAULT_MODEL "ggml-silero-v5.bin"
#endif

static void usage(FILE * out) {
    fprintf(out,
            "usage: ktvad-segments [--model PATH] FILE.wav...\n"
            "\n"
            "Prints one JSON document per file on standard output:\n"
            "  {\"segments\":[{\"t0_ms\":320,\"t1_ms\":2270},...]}  or  {\"error\":\"...\"}\n"
            "WAV files must be mono, 16000 Hz, 16-bit PCM or 32-bit float.\n"
            "\n"
            "  --model PATH  VAD model (default: %s)\n"
            "  --help        show this text\n"
            "  --version     show the library version\n"
            "\n"
            "Exit status: 0 when every file gave segments, 1 otherwise, 2 on bad usage.\n",
            KTVAD_DEFAULT_MODEL);
}

int main(int argc, char ** argv) {
    const char * model = KTVAD_DEFAULT_MODEL;
    int first_file = argc;
    int i;
    int status = 0;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("ktvad-segments %s\n", ktvad_version());
            return 0;
        } else if (strcmp(argv[i], "--model") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "ktvad-segments: --model needs a path\n");
                return 2;
            }
            model = argv[++i];
        } else if (strncmp(argv[i], "--model=", 8) == 0) {
            model = argv[i] + 8;
        } else if (strcmp(argv[i], "--") == 0) {
            first_file = i + 1;
            break;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            fprintf(stderr, "ktvad-segments: unknown option %s\n", argv[i]);
            usage(stderr);
            return 2;
        } else {
            first_file = i;
            break;
        }
    }
    if (first_file >= argc) {
        usage(stderr);
        return 2;
    }

    if (ktvad_load(model) != 0) {
        fprintf(stderr, "ktvad-segments: %s\n", ktvad_last_error());
        return 1;
    }
    for (i = first_file; i < argc; i++) {
        char * document = ktvad_segments_file(argv[i]);
        int ok = document != NULL && strncmp(document, "{\"segments\":", 12) == 0;
        /* NULL: not even the error document could be made. */
        puts(document != NULL ? document : "null");
        if (!ok) {
            fprintf(stderr, "ktvad-segments: %s: %s\n", argv[i], ktvad_last_error());
            status = 1;
        }
        ktvad_free_string(document);
    }
    ktvad_unload();
    fflush(stdout);
    return status;
}
