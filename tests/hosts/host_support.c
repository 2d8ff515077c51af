/*
 * Measures the running process, loads test audio, times events and compares result texts for the
 * host programs, on Windows through the Win32 API and elsewhere through /proc and POSIX calls.
 * Measurements report failure as -1 and leave the verdict to the caller, while a missing variable
 * or unusable audio ends the process with status 2. The audio readers build on one WAV parser. The
 * delay functions share a caller-owned struct, which has to be initialised first and is then
 * adjusted by what each round observed.
 */
#if !defined(_WIN32)
/* Has to come before the first system header, or a strict C mode may hide nanosleep and
   clock_gettime. */
#define _POSIX_C_SOURCE 200809L
#endif
#include "host_support.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#define PSAPI_VERSION 2 /* GetProcessMemoryInfo from kernel32 */
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <time.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

/* Compared byte for byte through strcmp, so key order and spacing matter as much as the times. */
const char host_jfk_document[] = "{\"segments\":[{\"t0_ms\":320,\"t1_ms\":2270},{\"t0_ms\":3270,\"t1_ms\":4410},"
                                 "{\"t0_ms\":5380,\"t1_ms\":7680},{\"t0_ms\":8160,\"t1_ms\":10620}]}";
const char host_jfk_start_document[] = "{\"segments\":[{\"t0_ms\":320,\"t1_ms\":2270}]}";

#ifdef _WIN32
/* The snapshot lists the threads of the whole system, whatever process id is passed, hence the
   filter on the owner. */
int host_thread_count(void) {
    const DWORD pid = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    THREADENTRY32 entry;
    /* Thread32First fails unless the size is filled in beforehand. */
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == pid) {
            n++;
        }
    }
    CloseHandle(snapshot);
    return n;
}

static void sleep_ms(int ms) {
    Sleep((DWORD)ms);
}

long host_resident_kib(void) {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return -1;
    }
    return (long)(counters.WorkingSetSize / 1024);
}

long host_peak_resident_kib(void) {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return -1;
    }
    return (long)(counters.PeakWorkingSetSize / 1024);
}
#else
int host_thread_count(void) {
    DIR * dir = opendir("/proc/self/task");
    if (dir == NULL) {
        return -1;
    }
    int n = 0;
    struct dirent * entry;
    while ((entry = readdir(dir)) != NULL) {
        /* Each thread is a directory named by its number; this skips the "." and ".." entries. */
        if (entry->d_name[0] != '.') {
            n++;
        }
    }
    closedir(dir);
    return n;
}

static void sleep_ms(int ms) {
    /* tv_nsec must stay below one second, so 1500 ms becomes 1 s and 500000000 ns. */
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* A "Name: <n> kB" line of /proc/self/status, or -1. */
static long status_kib(const char * format) {
    FILE * f = fopen("/proc/self/status", "r");
    if (f == NULL) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != NULL) {
        /* The literal name in the format rejects other lines, and its space matches any run of
           blanks or tabs. kib keeps its -1 if no line matches. */
        if (sscanf(line, format, &kib) == 1) {
            break;
        }
    }
    fclose(f);
    return kib;
}

long host_resident_kib(void) {
    return status_kib("VmRSS: %ld kB");
}

long host_peak_resident_kib(void) {
    return status_kib("VmHWM: %ld kB");
}

long host_address_space_kib(void) {
    return status_kib("VmSize: %ld kB");
}
#endif

/* Rereads the count every 10 ms, at most 100 times. A count that keeps failing as -1 uses up the
   full second. */
int host_thread_count_settled(int expected) {
    int n = host_thread_count();
    for (int waited_ms = 0; n != expected && waited_ms < 1000; waited_ms += 10) {
        sleep_ms(10);
        n = host_thread_count();
    }
    return n;
}

/* The returned text belongs to the environment and must not be freed. */
const char * host_required_env(const char * name) {
    const char * value = getenv(name);
    if (value == NULL || value[0] == '\0') {
        fprintf(stderr, "FAIL %s is not set\n", name);
        exit(2);
    }
    return value;
}

/* Built byte by byte, so neither alignment nor the machine's byte order matters: 00 7D 00 00 gives
   32000. The casts keep the top byte's shift out of signed int. */
static uint32_t le32(const unsigned char * p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Does not return; callers rely on this and use their file and buffers afterwards without another
   check. */
static void fail_reading(const char * path, const char * why) {
    fprintf(stderr, "FAIL reading %s: %s\n", path, why);
    exit(2);
}

/* Walks the chunks up to the first "data" one. The format chunk is skipped unread, so mono 16-bit
   input is the caller's responsibility. */
float * host_read_pcm16_wav(const char * path, int * n_samples) {
    FILE * f = fopen(path, "rb");
    if (f == NULL) {
        fail_reading(path, "cannot open");
    }
    unsigned char header[12];
    if (fread(header, 1, sizeof header, f) != sizeof header || memcmp(header, "RIFF", 4) != 0) {
        fail_reading(path, "not RIFF");
    }
    unsigned char chunk[8];
    while (fread(chunk, 1, sizeof chunk, f) == sizeof chunk) {
        const uint32_t size = le32(chunk + 4);
        if (memcmp(chunk, "data", 4) != 0) {
            /* RIFF pads odd chunks to an even length: a size of 5 skips 6 bytes. */
            if (fseek(f, (long)(size + (size & 1u)), SEEK_CUR) != 0) {
                break;
            }
            continue;
        }
        unsigned char * bytes = malloc(size);
        float * samples = malloc((size / 2 + 1) * sizeof *samples);
        if (bytes == NULL || samples == NULL || fread(bytes, 1, size, f) != size) {
            fail_reading(path, "short data chunk");
        }
        for (uint32_t i = 0; i < size / 2; i++) {
            /* The two bytes form 0 to 65535 and the cast wraps the upper half to negatives: 00 80
               becomes -32768, hence -1.0. */
            const int16_t v = (int16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
            samples[i] = (float)v / 32768.0f;
        }
        free(bytes);
        fclose(f);
        *n_samples = (int)(size / 2);
        return samples;
    }
    fail_reading(path, "no data chunk");
    return NULL;
}

const char * host_model_path(void) {
    return host_required_env("KTVAD_TEST_MODEL");
}

float * host_read_jfk(int * n_samples) {
    return host_read_pcm16_wav(host_required_env("KTVAD_TEST_JFK_WAV"), n_samples);
}

/* Returns the whole sample, so the caller passes host_jfk_start_samples as the length itself. */
float * host_read_jfk_start(void) {
    int n = 0;
    float * jfk = host_read_jfk(&n);
    if (n < host_jfk_start_samples) {
        fprintf(stderr, "FAIL the jfk sample is shorter than %d samples\n", host_jfk_start_samples);
        exit(2);
    }
    return jfk;
}

/* The byte count is computed in size_t, but the total sample count is an int, so n * copies has to
   fit one. */
float * host_read_jfk_repeated(int copies, int * n_samples) {
    int n = 0;
    float * jfk = host_read_jfk(&n);
    float * samples = malloc(sizeof(float) * (size_t)n * (size_t)copies);
    if (samples == NULL) {
        fprintf(stderr, "FAIL out of memory for %d copies of jfk\n", copies);
        exit(2);
    }
    for (int i = 0; i < copies; ++i) {
        memcpy(samples + (size_t)i * (size_t)n, jfk, sizeof(float) * (size_t)n);
    }
    free(jfk);
    *n_samples = n * copies;
    return samples;
}

double host_now_s(void) {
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

void host_sleep_us(long us) {
#ifdef _WIN32
    /* Rounds up, since 1 to 999 us would otherwise become Sleep(0): 1001 us sleeps 2 ms. */
    Sleep((DWORD)((us + 999) / 1000));
#else
    const struct timespec t = {us / 1000000, (us % 1000000) * 1000L};
    nanosleep(&t, NULL);
#endif
}

void host_precise_sleeps(void) {
#ifdef __linux__
    /* One nanosecond is the smallest slack; 0 would restore the default. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

void host_delays_init(struct host_delays * d, double measured_s) {
    d->shortest_s = measured_s;
    d->scale = 1.0;
    d->start_s = host_now_s();
}

/* 7 and 18 share no factor, so 18 consecutive k use each fraction once. With a shortest call of
   0.1 s and scale 1, k = 0 gives 5 ms and k = 1 about 29.7 ms. */
long host_delay_us(const struct host_delays * d, int k) {
    /* 18 fractions in a scattered order, so that neighbouring rounds land in
     * other parts of the call. */
    const double fraction = 0.05 + 0.60 * (double)(k * 7 % 18) / 17.0;
    return (long)(fraction * d->scale * d->shortest_s * 1e6);
}

void host_delays_call_took(struct host_delays * d, double observed_s) {
    if (observed_s < d->shortest_s) {
        d->shortest_s = observed_s;
    }
}

void host_delay_too_long(struct host_delays * d) {
    /* The cuts compound: after two the scale is 0.36, and the longest delay falls from 65% to
       about 23% of the shortest call. */
    d->scale *= 0.6;
}

int host_delays_go_on(const struct host_delays * d, int rounds, int landed, int wanted) {
    /* Zero can also mean that the rounds or the time ran out, so the caller still has to compare
       landed with wanted. */
    return landed < wanted && rounds < 10 * wanted && host_now_s() - d->start_s < 300.0;
}

/* A null got counts as a mismatch. The 0 or 1 result can be added straight to a failure count. */
int host_expect_str(const char * what, const char * got, const char * expected) {
    if (got != NULL && strcmp(got, expected) == 0) {
        return 0;
    }
    printf("FAIL %s:\n  got      %s\n  expected %s\n", what, got != NULL ? got : "(null)", expected);
    /* Flushed at once so that the report survives a later crash or _exit. */
    fflush(stdout);
    return 1;
}
