/* ktvad-segments: prints the speech segments of WAV files as JSON, one
 * document per file and line. Uses the library through its public header;
 * the project's facts header gives the model's file name and the messages
 * that a conversion fixes. */
#include "ktvad.h"
#include "ktvad_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define open _open
#define isatty _isatty
#define O_WRONLY _O_WRONLY
#define NULL_DEVICE "NUL"
#else
#include <unistd.h>
#define NULL_DEVICE "/dev/null"
#endif

#define MODEL_NAME KTVAD_MODEL_FILE_NAME
/* The installed model's folder, relative to the folder of the program. */
#ifndef KTVAD_MODEL_FROM_BIN
#define KTVAD_MODEL_FROM_BIN "../share/ktvad"
#endif
#define MODEL_FROM_BIN KTVAD_MODEL_FROM_BIN "/" MODEL_NAME

/* Exit statuses. */
enum { EXIT_ALL_OK = 0, EXIT_SOME_FAILED = 1, EXIT_USAGE = 2 };

/* Standard input is copied this far into a temporary file; the library
 * refuses larger WAV files anyway. */
#define STDIN_LIMIT 2147483647L

static void usage(FILE * out) {
    fprintf(out,
            "usage: ktvad-segments [--model PATH] [--with-path] [--verbose] FILE.wav...\n"
            "\n"
            "Prints one JSON document per file on standard output, each flushed as\n"
            "soon as it is written:\n"
            "  {\"segments\":[{\"t0_ms\":320,\"t1_ms\":2270},...]}  or  {\"error\":\"...\"}\n"
            "WAV files must be mono, 16000 Hz, 16-bit PCM or 32-bit float.\n"
            "A FILE of - reads one WAV file from standard input, e.g.\n"
            "  ffmpeg -i in.mp3 -ar 16000 -ac 1 -f wav - | ktvad-segments -\n"
            "Options may come before or after the files; after -- every argument is a file.\n"
            "\n"
            "  --model PATH  VAD model (default: " MODEL_FROM_BIN "\n"
            "                from the folder that holds this program)\n"
            "  --with-path   name the file in each document:\n"
            "                {\"path\":\"a.wav\",\"segments\":[...]}  or  {\"path\":\"a.wav\",\"error\":\"...\"}\n"
            "  --verbose     also show the engine's diagnostics on standard error\n"
            "  --help        show this text\n"
            "  --version     show the library version\n"
            "\n"
            "When standard error is a terminal, it shows which file is being read.\n"
            "\n"
            "Exit status:\n"
            "  0  every file gave segments\n"
            "  1  some file failed, or standard output could not be written\n"
            "  2  bad usage, or the model could not be loaded\n");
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

/* --- the temporary copy of standard input ---------------------------------
 * The library reads regular files only, so "-" is copied to a file first;
 * a signal that ends the program removes it too. */
static char g_temp_path[4096];
static volatile sig_atomic_t g_temp_exists = 0;

static void remove_temp(void) {
    if (g_temp_exists) {
        g_temp_exists = 0;
        remove(g_temp_path);
    }
}

static void on_signal(int sig) {
    if (g_temp_exists) {
        g_temp_exists = 0;
#if defined(_WIN32)
        remove(g_temp_path);
#else
        unlink(g_temp_path);
#endif
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

static void catch_signal(int sig) {
    /* A signal the caller ignores (a background job's SIGINT) stays ignored. */
    if (signal(sig, on_signal) == SIG_IGN) {
        signal(sig, SIG_IGN);
    }
}

/* Opens a new, empty temporary file for writing and records its path. */
static FILE * create_temp(void) {
#if defined(_WIN32)
    char dir[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > sizeof dir || GetTempFileNameA(dir, "kvd", 0, g_temp_path) == 0) {
        return NULL;
    }
    g_temp_exists = 1;
    return fopen(g_temp_path, "wb");
#else
    const char * dir = getenv("TMPDIR");
    int fd;
    FILE * f;
    if (dir == NULL || dir[0] == '\0') {
        dir = "/tmp";
    }
    if ((size_t)snprintf(g_temp_path, sizeof g_temp_path, "%s/ktvad-stdin-XXXXXX", dir) >= sizeof g_temp_path) {
        return NULL;
    }
    fd = mkstemp(g_temp_path);
    if (fd < 0) {
        return NULL;
    }
    g_temp_exists = 1;
    f = fdopen(fd, "wb");
    if (f == NULL) {
        close(fd);
    }
    return f;
#endif
}

/* Copies standard input to a temporary file. Returns NULL on success, else
 * the reason, for the error document. */
static const char * copy_stdin(void) {
    static char buffer[1 << 16];
    FILE * out;
    size_t n;
    long total = 0;
    const char * problem = NULL;
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    out = create_temp();
    if (out == NULL) {
        remove_temp();
        return "cannot create a temporary file for standard input";
    }
    while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        if ((long)n > STDIN_LIMIT - total) {
            problem = "file too large: -";
            break;
        }
        total += (long)n;
        if (fwrite(buffer, 1, n, out) != n) {
            problem = "cannot write a temporary file for standard input";
            break;
        }
    }
    if (problem == NULL && ferror(stdin)) {
        problem = "cannot read standard input";
    }
    if (fclose(out) != 0 && problem == NULL) {
        problem = "cannot write a temporary file for standard input";
    }
    if (problem != NULL) {
        remove_temp();
    }
    return problem;
}

/* --- output ------------------------------------------------------------- */

static int g_output_errno = 0;

/* Flushes standard output; 0 (and the reason kept) when that fails. */
static int flushed(void) {
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) {
        return 1;
    }
    g_output_errno = errno != 0 ? errno : EIO;
    return 0;
}

/* Length of the well-formed UTF-8 character at p (1 to 4 bytes), or 0 for a
 * byte that does not start one: a stray or missing continuation byte, an
 * overlong form, a surrogate, or a code point above U+10FFFF. */
static size_t utf8_character_length(const unsigned char * p) {
    static const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    unsigned long code;
    size_t n;
    size_t i;
    if (p[0] < 0x80) {
        return 1;
    }
    n = p[0] >= 0xF5 ? 0 : p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
    if (n == 0) {
        return 0;
    }
    code = p[0] & (0x7Fu >> n);
    for (i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (p[i] & 0x3Fu);
    }
    if (code < smallest[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return n;
}

/* Writes s as a JSON string. Bytes that are not UTF-8 become U+FFFD, since a
 * JSON text is UTF-8 and file names need not be. */
static void put_json_string(const char * s) {
    const unsigned char * p = (const unsigned char *)s;
    putchar('"');
    while (*p != 0) {
        const size_t len = utf8_character_length(p);
        if (len == 0) {
            fputs("\xEF\xBF\xBD", stdout);
            p++;
        } else if (*p == '"' || *p == '\\') {
            putchar('\\');
            putchar(*p++);
        } else if (*p < 0x20) {
            printf("\\u%04x", *p++);
        } else {
            fwrite(p, 1, len, stdout);
            p += len;
        }
    }
    putchar('"');
}

/* "{" or "{"path":PATH,", the start of every line with --with-path. */
static void open_line(const char * path, int with_path) {
    putchar('{');
    if (with_path) {
        fputs("\"path\":", stdout);
        put_json_string(path);
        putchar(',');
    }
}

static int write_error_line(const char * path, const char * message, int with_path) {
    open_line(path, with_path);
    fputs("\"error\":", stdout);
    put_json_string(message);
    fputs("}\n", stdout);
    return flushed();
}

/* One line for one file. A NULL document (not even the error document could
 * be made, e.g. a message naming a path that is not UTF-8) is written as an
 * error line holding the last-error text, which no other thread can have
 * changed here. Returns 0 when the line could not be written. */
static int write_line(const char * path, const char * document, int with_path) {
    if (document == NULL || document[0] != '{') {
        return write_error_line(path, ktvad_last_error(), with_path);
    }
    if (!with_path) {
        fputs(document, stdout);
        putchar('\n');
        return flushed();
    }
    open_line(path, with_path);
    fputs(document + 1, stdout);
    putchar('\n');
    return flushed();
}

static int output_failed(void) {
    fprintf(stderr, "ktvad-segments: cannot write standard output: %s\n", strerror(g_output_errno));
    return EXIT_SOME_FAILED;
}

static int stdout_is_open(void) {
#if defined(_WIN32)
    if (_get_osfhandle(1) == -1) {
        g_output_errno = EBADF;
        return 0;
    }
    return 1;
#else
    if (fcntl(1, F_GETFD) == -1) {
        g_output_errno = errno;
        return 0;
    }
    return 1;
#endif
}

/* The installed model: MODEL_FROM_BIN from the program's folder, written
 * into buffer. NULL when the program's path is unknown. */
static const char * installed_model(char * buffer, size_t size) {
    size_t n;
    char * slash;
#if defined(_WIN32)
    wchar_t wide[32768];
    DWORD wn = GetModuleFileNameW(NULL, wide, sizeof wide / sizeof wide[0]);
    int bytes;
    size_t i;
    if (wn == 0 || wn >= sizeof wide / sizeof wide[0]) {
        return NULL;
    }
    /* UTF-8: the library opens it when the ANSI reading fails. */
    bytes = WideCharToMultiByte(CP_UTF8, 0, wide, (int)wn, buffer, (int)size - 1, NULL, NULL);
    if (bytes <= 0) {
        return NULL;
    }
    n = (size_t)bytes;
    for (i = 0; i < n; i++) {
        if (buffer[i] == '\\') {
            buffer[i] = '/';
        }
    }
#else
    ssize_t got = readlink("/proc/self/exe", buffer, size - 1);
    if (got <= 0 || (size_t)got >= size - 1) {
        return NULL;
    }
    n = (size_t)got;
#endif
    buffer[n] = '\0';
    slash = strrchr(buffer, '/');
    if (slash == NULL) {
        return NULL;
    }
    n = (size_t)(slash - buffer) + 1;
    if (n + sizeof(MODEL_FROM_BIN) > size) {
        return NULL;
    }
    memcpy(buffer + n, MODEL_FROM_BIN, sizeof(MODEL_FROM_BIN));
    return buffer;
}

/* Whether the file at path opens for reading, tried as the library tries it
 * (on Windows the ANSI reading, then UTF-8). */
static int file_opens(const char * path) {
    FILE * f = fopen(path, "rb");
#if defined(_WIN32)
    static wchar_t wide[32768];
    if (f == NULL && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, 32768) > 0) {
        f = _wfopen(wide, L"rb");
    }
#endif
    if (f == NULL) {
        return 0;
    }
    fclose(f);
    return 1;
}

/* Progress on standard error, when that is a terminal. */
static int g_progress = 0;

static void progress(int index, int count, const char * path) {
    if (g_progress) {
        fprintf(stderr, "\r\033[K%d/%d %s", index + 1, count, path);
        fflush(stderr);
    }
}

static void progress_clear(void) {
    if (g_progress) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
}

/* Writes s to standard error quoted as the shell reads it back: in single
 * quotes, or on Windows in double quotes (cmd has no escape inside them). */
static void put_shell_quoted(const char * s) {
#if defined(_WIN32)
    fprintf(stderr, "\"%s\"", s);
#else
    fputc('\'', stderr);
    for (; *s != '\0'; s++) {
        if (*s == '\'') {
            fputs("'\\''", stderr);
        } else {
            fputc(*s, stderr);
        }
    }
    fputc('\'', stderr);
#endif
}

/* After a refusal that ffmpeg fixes (not a WAV file at all, e.g. an mp3,
 * or the rate, channels or sample format), the command that converts the
 * input. */
static void conversion_hint(const char * path, const char * document) {
#define ERROR_DOCUMENT_OF(message) "{\"error\":\"" message
    static const char * const fixable[] = {
        ERROR_DOCUMENT_OF(KTVAD_MESSAGE_NOT_RIFF_WAVE), ERROR_DOCUMENT_OF(KTVAD_MESSAGE_NOT_MONO),
        ERROR_DOCUMENT_OF(KTVAD_MESSAGE_NOT_16000_HZ), ERROR_DOCUMENT_OF(KTVAD_MESSAGE_UNSUPPORTED_FORMAT)};
#undef ERROR_DOCUMENT_OF
    size_t i;
    for (i = 0; i < sizeof fixable / sizeof fixable[0]; i++) {
        if (document != NULL && strncmp(document, fixable[i], strlen(fixable[i])) == 0) {
            break;
        }
    }
    if (i == sizeof fixable / sizeof fixable[0]) {
        return;
    }
    if (strcmp(path, "-") == 0) {
        fputs("ktvad-segments: convert it with: ffmpeg -i IN -ar 16000 -ac 1 -c:a pcm_s16le -f wav - | "
              "ktvad-segments -\n",
              stderr);
        return;
    }
    fputs("ktvad-segments: convert it with: ffmpeg -i ", stderr);
    put_shell_quoted(path);
    fputs(" -ar 16000 -ac 1 -c:a pcm_s16le OUT.wav\n", stderr);
}

enum { FILE_OK, FILE_FAILED, OUTPUT_LOST };

/* Set once standard input has been copied: a second "-" has nothing to read. */
static int g_stdin_used = 0;

/* Segments one file ("-": standard input) and writes its line. */
static int segment_one(const char * path, int with_path) {
    const int from_stdin = strcmp(path, "-") == 0;
    const char * problem = NULL;
    char * document;
    int ok;
    if (from_stdin) {
        problem = g_stdin_used ? "standard input was already read by an earlier -" : copy_stdin();
        g_stdin_used = 1;
    }
    if (problem != NULL) {
        /* The library never saw this input: the line is made here. */
        progress_clear();
        fprintf(stderr, "ktvad-segments: -: %s\n", problem);
        return write_error_line(path, problem, with_path) ? FILE_FAILED : OUTPUT_LOST;
    }
    quiet_begin();
    document = ktvad_segments_file(from_stdin ? g_temp_path : path);
    quiet_end();
    remove_temp();
    ok = document != NULL && strncmp(document, "{\"segments\":", 12) == 0;
    if (!ok) {
        progress_clear();
        fprintf(stderr, "ktvad-segments: %s: %s\n", path, ktvad_last_error());
        conversion_hint(path, document);
    }
    if (!write_line(path, document, with_path)) {
        ok = -1;
    }
    ktvad_free_string(document);
    return ok == 1 ? FILE_OK : ok == 0 ? FILE_FAILED : OUTPUT_LOST;
}

int main(int argc, char ** argv) {
    static char model_buffer[4096 * 3];
    const char * model = NULL;
    const char ** files;
    int n_files = 0;
    int options_done = 0;
    int with_path = 0;
    int i;
    int status = EXIT_ALL_OK;
    int loaded;
    int model_named;

    files = (const char **)malloc(sizeof(char *) * (size_t)(argc > 0 ? argc : 1));
    if (files == NULL) {
        fprintf(stderr, "ktvad-segments: out of memory\n");
        return EXIT_USAGE;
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
            return flushed() ? EXIT_ALL_OK : output_failed();
        } else if (strcmp(arg, "--version") == 0) {
            printf("ktvad-segments %s\n", ktvad_version());
            free(files);
            return flushed() ? EXIT_ALL_OK : output_failed();
        } else if (strcmp(arg, "--verbose") == 0) {
            g_verbose = 1;
        } else if (strcmp(arg, "--with-path") == 0) {
            with_path = 1;
        } else if (strcmp(arg, "--model") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "ktvad-segments: --model needs a path\n");
                free(files);
                return EXIT_USAGE;
            }
            model = argv[++i];
        } else if (strncmp(arg, "--model=", 8) == 0) {
            model = arg + 8;
        } else {
            fprintf(stderr, "ktvad-segments: unknown option %s\n", arg);
            usage(stderr);
            free(files);
            return EXIT_USAGE;
        }
    }
    if (n_files == 0) {
        usage(stderr);
        free(files);
        return EXIT_USAGE;
    }
    /* Checked first: a closed standard output would otherwise be taken over
     * by the descriptors opened below. */
    if (!stdout_is_open()) {
        free(files);
        return output_failed();
    }
    model_named = model != NULL;
    if (model == NULL) {
        model = installed_model(model_buffer, sizeof model_buffer);
        if (model == NULL) {
            fprintf(stderr, "ktvad-segments: cannot find the model from the program's path; use --model\n");
            free(files);
            return EXIT_USAGE;
        }
    }

    quiet_begin();
    loaded = ktvad_load(model) == 0;
    quiet_end();
    if (!loaded) {
        /* The library's message is the same for both; which it was, here. */
        fprintf(stderr, "ktvad-segments: %s\n", ktvad_last_error());
        fprintf(stderr,
                file_opens(model) ? "ktvad-segments: that file is not a VAD model (e.g. " MODEL_NAME ")\n"
                                  : "ktvad-segments: cannot open that file\n");
        if (!model_named) {
            fprintf(stderr,
                    "ktvad-segments: that is the installed model's place; name a model with "
                    "--model PATH (in a checkout: --model .deps/models/" MODEL_NAME ")\n");
        }
        free(files);
        return EXIT_USAGE;
    }
    catch_signal(SIGINT);
    catch_signal(SIGTERM);
#if defined(SIGHUP) && defined(SIGPIPE)
    catch_signal(SIGHUP);
    catch_signal(SIGPIPE);
#endif
    g_progress = !g_verbose && isatty(2);
    for (i = 0; i < n_files; i++) {
        int result;
        progress(i, n_files, files[i]);
        result = segment_one(files[i], with_path);
        if (result == OUTPUT_LOST) {
            progress_clear();
            ktvad_unload();
            free(files);
            return output_failed();
        }
        if (result == FILE_FAILED) {
            status = EXIT_SOME_FAILED;
        }
    }
    progress_clear();
    ktvad_unload();
    free(files);
    return status;
}
