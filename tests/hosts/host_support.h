/* Helpers for the host programs: a host's view of the process (its thread
 * count and resident memory), the jfk sample and the document it gives, and failure reports. */
#ifndef KTVAD_HOST_SUPPORT_H
#define KTVAD_HOST_SUPPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* The jfk sample's document with the library defaults, and that of its
 * first 3 s, which hold its first segment and the start of a pause: a short
 * detection for hosts that make many. */
extern const char host_jfk_document[];
extern const char host_jfk_start_document[];
enum { host_jfk_start_samples = 3 * 16000 };

/* Threads of this process now, or -1 when they cannot be counted. */
int host_thread_count(void);

/* Waits up to a second for the thread count to come back to expected (an
 * exited thread can stay listed for a moment after it was joined); returns
 * the last count seen. */
int host_thread_count_settled(int expected);

/* Resident memory of this process now in KiB (the working set on
 * Windows), or -1 when it cannot be read. */
long host_resident_kib(void);
/* The most it has been since the process started, or -1. */
long host_peak_resident_kib(void);
#ifndef _WIN32
/* Address space of this process now in KiB (VmSize), or -1. */
long host_address_space_kib(void);
#endif

/* Value of an environment variable that the test must have; exits with a
 * message when it is unset or empty. */
const char * host_required_env(const char * name);

/* The samples of a mono 16-bit PCM WAV file as value / 32768, malloc'd;
 * exits with a message on failure. */
float * host_read_pcm16_wav(const char * path, int * n_samples);

/* The model and the jfk samples named by KTVAD_TEST_MODEL and
 * KTVAD_TEST_JFK_WAV. */
const char * host_model_path(void);
float * host_read_jfk(int * n_samples);
/* The same, exiting with a message unless it holds host_jfk_start_samples. */
float * host_read_jfk_start(void);
/* The jfk samples copies times over, one after another: a long detection.
 * Exits with a message on failure. */
float * host_read_jfk_repeated(int copies, int * n_samples);

/* Seconds on a monotonic clock, and a sleep of at least us microseconds
 * (whole milliseconds on Windows). */
double host_now_s(void);
void host_sleep_us(long us);

/* From now on, sleeps end as close to their time as the system allows (on
 * Linux: no timer slack). */
void host_precise_sleeps(void);

/* Delays that land inside a call of a length measured in this process, for
 * a test that needs an event while the call runs. Made from the length of
 * one call as measured; delay k of a run is a fraction of the shortest
 * length seen so far, scattered over 5% to 65% of it. A delay that turned
 * out too long (the call had ended) makes the later ones shorter. */
struct host_delays {
    double shortest_s;
    double scale;
    double start_s;
};
void host_delays_init(struct host_delays * d, double measured_s);
long host_delay_us(const struct host_delays * d, int k);
/* A call took observed_s seconds. */
void host_delays_call_took(struct host_delays * d, double observed_s);
/* The call was over before its delay ended. */
void host_delay_too_long(struct host_delays * d);
/* Whether to try another round, after rounds of which landed landed inside a
 * call and wanted are to: until wanted have, within ten times as many rounds
 * and five minutes from host_delays_init. */
int host_delays_go_on(const struct host_delays * d, int rounds, int landed, int wanted);

/* Prints "FAIL <what>" with the got and expected texts when they differ;
 * returns 1 on a mismatch, 0 otherwise. */
int host_expect_str(const char * what, const char * got, const char * expected);

#ifdef __cplusplus
}
#endif

#endif
