/* A test-only allocation hook. Linked into a host ahead of the C library, it
 * takes over malloc and its relatives for the whole process, the library
 * included, and the anonymous mappings the library makes and grows itself
 * (mmap, mremap; the C library's own mappings do not pass through these):
 * once armed with n, it fails the n-th allocation from then on (that one
 * only). It also lets the host choose the affinity mask that
 * sched_getaffinity reports (the first n processors), which sets the
 * library's worker count unless a CPU quota is lower. Never part of the
 * library. */
#define _GNU_SOURCE
#include "alloc_fail.h"

#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void * __libc_malloc(size_t size);
extern void * __libc_calloc(size_t n, size_t size);
extern void * __libc_realloc(void * p, size_t size);
extern void * __libc_memalign(size_t alignment, size_t size);

static atomic_int armed;
static atomic_long fail_at;
static atomic_long seen;
static atomic_int processors;

void alloc_fail_arm(long n) {
    atomic_store(&seen, 0);
    atomic_store(&fail_at, n);
    atomic_store(&armed, 1);
}

long alloc_fail_disarm(void) {
    atomic_store(&armed, 0);
    return atomic_load(&seen);
}

void alloc_fail_set_processors(int n) {
    atomic_store(&processors, n);
}

static int fail_this_one(void) {
    if (!atomic_load(&armed)) {
        return 0;
    }
    const long n = atomic_fetch_add(&seen, 1) + 1;
    if (n != atomic_load(&fail_at)) {
        return 0;
    }
    errno = ENOMEM;
    return 1;
}

void * malloc(size_t size) {
    return fail_this_one() ? NULL : __libc_malloc(size);
}

void * calloc(size_t n, size_t size) {
    return fail_this_one() ? NULL : __libc_calloc(n, size);
}

void * realloc(void * p, size_t size) {
    return fail_this_one() ? NULL : __libc_realloc(p, size);
}

void * memalign(size_t alignment, size_t size) {
    return fail_this_one() ? NULL : __libc_memalign(alignment, size);
}

void * aligned_alloc(size_t alignment, size_t size) {
    return fail_this_one() ? NULL : __libc_memalign(alignment, size);
}

int posix_memalign(void ** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    if (fail_this_one()) {
        return ENOMEM;
    }
    void * p = __libc_memalign(alignment, size);
    if (p == NULL) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void * mmap(void * address, size_t length, int protection, int flags, int fd, off_t offset) {
    if ((flags & MAP_ANONYMOUS) != 0 && fail_this_one()) {
        return MAP_FAILED;
    }
    return (void *)syscall(SYS_mmap, address, length, protection, flags, fd, offset);
}

void * mmap64(void * address, size_t length, int protection, int flags, int fd, off64_t offset) {
    return mmap(address, length, protection, flags, fd, (off_t)offset);
}

void * mremap(void * old_address, size_t old_size, size_t new_size, int flags, ...) {
    void * new_address = NULL;
    if ((flags & MREMAP_FIXED) != 0) {
        va_list args;
        va_start(args, flags);
        new_address = va_arg(args, void *);
        va_end(args);
    }
    if (fail_this_one()) {
        return MAP_FAILED;
    }
    return (void *)syscall(SYS_mremap, old_address, old_size, new_size, flags, new_address);
}

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t * set) {
    const int n = atomic_load(&processors);
    if (n > 0) {
        if ((size_t)n > size * 8) {
            errno = EINVAL;
            return -1;
        }
        memset(set, 0, size);
        for (int cpu = 0; cpu < n; ++cpu) {
            CPU_SET_S(cpu, size, set);
        }
        return 0;
    }
    /* As the C library's own: the kernel fills the mask's first bytes. */
    const long filled = syscall(SYS_sched_getaffinity, pid, size, set);
    if (filled < 0) {
        return -1;
    }
    memset((char *)set + filled, 0, size - (size_t)filled);
    return 0;
}
