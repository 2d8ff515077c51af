/* The test-only allocation hook (alloc_fail.c). */
#ifndef KTVAD_ALLOC_FAIL_H
#define KTVAD_ALLOC_FAIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* From now on, fail the n-th allocation (counting from 1; 0 fails none). */
void alloc_fail_arm(long n);

/* Stops failing; returns the allocations seen since alloc_fail_arm. */
long alloc_fail_disarm(void);

/* The processors sched_getaffinity reports from now on (0: the real ones). */
void alloc_fail_set_processors(int n);

#ifdef __cplusplus
}
#endif

#endif
