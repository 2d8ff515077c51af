// Heap buffers for whole WAV files and sample buffers.
//
// A fresh multi-megabyte malloc block is new memory from the kernel, and
// faulting it in 4 KiB pages is what reading a WAV file costs most on some
// machines (about 50 ms for 19 MB on our benchmark VM, against 2.4 ms in
// 2 MiB pages; docs/performance.md). On Linux such blocks ask for
// transparent huge pages. The hint changes nothing but page size, and the
// block is still released with free().
#include "ktvad_internal.h"

#include <stdlib.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

void * malloc_large(size_t size) {
    void * block = malloc(size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge_page = (uintptr_t)1 << 21;
    if (block != nullptr && size >= 2 * huge_page) {
        // Only whole huge pages inside the block: madvise needs a page-aligned
        // start, and the hint must not reach memory the block does not own.
        const uintptr_t begin = ((uintptr_t)block + huge_page - 1) & ~(huge_page - 1);
        const uintptr_t end = ((uintptr_t)block + size) & ~(huge_page - 1);
        if (end > begin) {
            (void)madvise((void *)begin, end - begin, MADV_HUGEPAGE);   // a hint; failure is harmless
        }
    }
#endif
    return block;
}
