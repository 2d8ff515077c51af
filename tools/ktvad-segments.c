/* ktvad-segments: prints the speech segments of WAV files as JSON, one
 * document per file and line. Uses the library through its public header. */
#include "ktvad.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define open _open
#define O_WRONLY _O_WRONLY
#define NULL_DEVICE "NUL"
#else
#include <unistd.h>
#define NULL_DEVICE "/dev/null"
#endif

#ifndef KTVAD_DEFAULT_MODEL
#define KTVAD_DEFAULT_MODEL "ggml-silero-v5.bin"
#endif

static void usage(FILE * out) {
    fprintf(out,
            "usage: ktvad-segments [--model PATH] [--verbose] FILE.wav...\n"
            "\n"
            "Prints one JSON document per file on standard output:\n"
            "  {\"segments\":[{\"t0_ms\":320,\"t1_ms\":2270},...]}  or  {\"error\":\"...\"}\n"
            "WAV files must be mono, 16000 Hz, 16-bit PCM or 32-bit float.\n"
            "Options may come before or after the files; after -- every argument is a file.\n"
            "\n"
            "  --model PATH  VAD model (default: %s)\n"
            "  --verbose     also show the engine's diagnostics on standard error\n"
            "  --help        show this text\n"
            "  --version     show the library version\n"
            "\n"
            "Exit status: 0 when every file gave segments, 1 otherwise, 2 on bad usage.\n",
            KTVAD_DEFAULT_MODEL);
}

/* The engine writes its diagnostics to standard error; unless --verbose,
 * standard error points at the null device while the library runs. */
static int g_verbose = 0;
static int g_saved_stderr = -1;

static void quiet_begin(void) {
    int null_fd;
    if (g_verbose) {
        return;
    }
    fflush(stderr);
    g_saved_stderr = dup(2);
    null_fd = open(NULL_DEVICE, O_WRONLY);
    if (g_saved_stderr < 0 || null_fd < 0) {
        if (null_fd >= 0) {
            close(null_fd);
        }
        return;
    }
    dup2(null_fd, 2);
    close(null_fd);
}

static void quiet_end(void) {
    if (g_saved_stderr < 0) {
        return;
    }
    fflush(stderr);
    dup2(g_saved_stderr, 2);
    close(g_saved_stderr);
    g_saved_stderr = -1;
}

int main(int argc, char ** argv) {
    const char * model = KTVAD_DEFAULT_MODEL;
    const char ** files;
    int n_files = 0;
    int options_done = 0;
    int i;
    int status = 0;
    int loaded;

    files = (const char **)malloc(sizeof(char *) * (size_t)(argc > 0 ? argc : 1));
    if (files == NULL) {
        fprintf(stderr, "ktvad-segments: out of memory\n");
        return 1;
    }
    for (i = 1; i < argc; i++) {
        const char * arg = argv[i];
        if (options_done || arg[0] != '-' || arg[1] == '\0') {
            files[n_files++] = arg;
        } else if (strcmp(arg, "--") == 0) {
            options_done = 1;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            usage(stdout);
            free(files);
            return 0;
        } else if (strcmp(arg, "--version") == 0) {
            printf("ktvad-segments %s\n", ktvad_version());
            free(files);
            return 0;
        } else if (strcmp(arg, "--verbose") == 0) {
            g_verbose = 1;
        } else if (strcmp(arg, "--model") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "ktvad-segments: --model needs a path\n");
                free(files);
                return 2;
            }
            model = argv[++i];
        } else if (strncmp(arg, "--model=", 8) == 0) {
            model = arg + 8;
        } else {
            fprintf(stderr, "ktvad-segments: unknown option %s\n", arg);
            usage(stderr);
            free(files);
            return 2;
        }
    }
    if (n_files == 0) {
        usage(stderr);
        free(files);
        return 2;
    }

    quiet_begin();
    loaded = ktvad_load(model) == 0;
    quiet_end();
    if (!loaded) {
        fprintf(stderr, "ktvad-segments: %s\n", ktvad_last_error());
        free(files);
        return 1;
    }
    for (i = 0; i < n_files; i++) {
        char * document;
        int ok;
        quiet_begin();
        document = ktvad_segments_file(files[i]);
        quiet_end();
        ok = document != NULL && strncmp(document, "{\"segments\":", 12) == 0;
        /* NULL: not even the error document could be made. */
        puts(document != NULL ? document : "null");
        if (!ok) {
            fprintf(stderr, "ktvad-segments: %s: %s\n", files[i], ktvad_last_error());
            status = 1;
        }
        ktvad_free_string(document);
    }
    ktvad_unload();
    free(files);
    fflush(stdout);
    return status;
}
