// Reading whole files: the one way the WAV reader and the model load open,
// size and read a file, and the heap blocks they read into.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64   // 64-bit off_t for fseeko/ftello on 32-bit hosts
#endif

#include "ktvad_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <windows.h>
#include <wchar.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ktvad {

namespace {

#if defined(_WIN32)
bool has_non_ascii(const char * text) {
    for (; *text != '\0'; ++text) {
        if ((unsigned char)*text >= 0x80) {
            return true;
        }
    }
    return false;
}

// Opens a path that is valid UTF-8 through the wide API; null otherwise.
FILE * open_utf8(const char * path) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) {
        return nullptr;
    }
    wchar_t * wide = static_cast<wchar_t *>(malloc((size_t)n * sizeof(wchar_t)));
    if (wide == nullptr) {
        return nullptr;
    }
    FILE * f = nullptr;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, n) == n) {
        f = _wfopen(wide, L"rb");
    }
    free(wide);
    return f;
}
#endif

// Opens path for binary reading when it names a regular file; null when it
// cannot be opened or is anything else (a directory, FIFO or device). A FIFO
// is refused without waiting for a writer. On Windows a path that the ANSI
// code page cannot open is tried once more as UTF-8, through the wide API.
FILE * open_regular_file(const char * path) {
#if defined(_WIN32)
    // Every path of the ANSI code page opens as it always did; one it cannot
    // open is tried as UTF-8, the encoding Python and .NET hosts pass.
    FILE * f = fopen(path, "rb");
    if (f == nullptr && has_non_ascii(path)) {
        f = open_utf8(path);
    }
    if (f == nullptr) {
        return nullptr;
    }
    struct _stati64 st;
    if (_fstati64(_fileno(f), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        fclose(f);
        return nullptr;
    }
    return f;
#else
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE * f = fdopen(fd, "rb");
    if (f == nullptr) {
        close(fd);
    }
    return f;
#endif
}

}   // namespace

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

namespace {

// read_whole_file's work on the open file; on failure nothing stays allocated.
file_read read_open_file(FILE * f, int64_t max_size, file_head_check accept_head, void * (*allocate)(size_t),
                         uint8_t ** bytes, size_t * size) {
    const int64_t length = file_size(f);
    if (length <= 0) {
        return file_read::cannot_stat;
    }
    if (length > max_size || (uint64_t)length > SIZE_MAX) {
        return file_read::too_large;
    }
    // The head is read first, so a file refused by its first bytes costs
    // neither the memory nor the time of reading it whole.
    uint8_t head[k_file_head_size];
    size_t head_size = 0;
    if (accept_head != nullptr) {
        head_size = length < (int64_t)sizeof head ? (size_t)length : sizeof head;
        if (fread(head, 1, head_size, f) != head_size) {
            return file_read::short_read;
        }
        if (!accept_head(head, head_size, length)) {
            return file_read::head_refused;
        }
    }
    uint8_t * buffer = static_cast<uint8_t *>(allocate((size_t)length));
    if (buffer == nullptr) {
        return file_read::no_memory;
    }
    memcpy(buffer, head, head_size);
    const size_t rest = (size_t)length - head_size;
    if (fread(buffer + head_size, 1, rest, f) != rest) {
        free(buffer);
        return file_read::short_read;
    }
    *bytes = buffer;
    *size = (size_t)length;
    return file_read::ok;
}

}   // namespace

file_read read_whole_file(const char * path, int64_t max_size, file_head_check accept_head, void * (*allocate)(size_t),
                          uint8_t ** bytes, size_t * size) {
    *bytes = nullptr;
    *size = 0;
    FILE * f = open_regular_file(path);
    if (f == nullptr) {
        return file_read::cannot_open;
    }
    const file_read status = read_open_file(f, max_size, accept_head, allocate, bytes, size);
    fclose(f);
    return status;
}

// A fresh multi-megabyte malloc block is new memory from the kernel, and
// faulting it in 4 KiB pages is what reading a WAV file costs most on some
// machines (about 50 ms for 19 MB on our benchmark VM, against 2.4 ms in
// 2 MiB pages; docs/performance.md). On Linux such blocks ask for
// transparent huge pages. The hint changes nothing but page size, and the
// block is still released with free().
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

}   // namespace ktvad
