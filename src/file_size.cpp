// 64-bit file sizes for the WAV reader and the model check.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64   // 64-bit off_t for fseeko/ftello on 32-bit hosts
#endif

#include "ktvad_internal.h"

#include <stdio.h>

int64_t file_size(FILE * f) {
#if defined(_WIN32)
    if (_fseeki64(f, 0, SEEK_END) != 0) {
        return -1;
    }
    const int64_t size = _ftelli64(f);
    if (size < 0 || _fseeki64(f, 0, SEEK_SET) != 0) {
        return -1;
    }
#else
    if (fseeko(f, 0, SEEK_END) != 0) {
        return -1;
    }
    const int64_t size = (int64_t)ftello(f);
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        return -1;
    }
#endif
    return size;
}
