// Reading whole files: the one way the WAV reader and the model load open,
// size and read a file, and the blocks they read into.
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
#if !defined(_WIN32)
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
file_read read_open_file(FILE * f, int64_t max_size, file_head_check accept_head, const block_allocator & blocks,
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
    uint8_t * buffer = static_cast<uint8_t *>(blocks.allocate((size_t)length));
    if (buffer == nullptr) {
        return file_read::no_memory;
    }
    memcpy(buffer, head, head_size);
    const size_t rest = (size_t)length - head_size;
    if (fread(buffer + head_size, 1, rest, f) != rest) {
        blocks.release(buffer);
        return file_read::short_read;
    }
    *bytes = buffer;
    *size = (size_t)length;
    return file_read::ok;
}

}   // namespace

file_read read_whole_file(const char * path, int64_t max_size, file_head_check accept_head,
                          const block_allocator & blocks, uint8_t ** bytes, size_t * size) {
    *bytes = nullptr;
    *size = 0;
    FILE * f = open_regular_file(path);
    if (f == nullptr) {
        return file_read::cannot_open;
    }
    const file_read status = read_open_file(f, max_size, accept_head, blocks, bytes, size);
    fclose(f);
    return status;
}

namespace {

// A system block starts with this header, which keeps its mapped length (and
// on Windows its reserved length); the caller's bytes follow it, 64-byte
// aligned.
struct block_header {
    size_t mapped;     // bytes from the header's start
    size_t reserved;   // Windows: address space reserved from there
};
const size_t k_header_size = 64;
static_assert(sizeof(block_header) <= k_header_size, "the header fits");

block_header * header_of(void * block) {
    return reinterpret_cast<block_header *>(static_cast<uint8_t *>(block) - k_header_size);
}

void * after_header(void * mapping) {
    return static_cast<uint8_t *>(mapping) + k_header_size;
}

// Mapped bytes for a block of size, or 0 when that does not fit a size_t.
size_t mapped_size(size_t size) {
    return size > SIZE_MAX - k_header_size ? 0 : size + k_header_size;
}

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// A fresh multi-megabyte block is new memory from the kernel, and faulting it
// in 4 KiB pages is what reading a WAV file costs most on some machines
// (about 50 ms for 19 MB on our benchmark VM, against 2.4 ms in 2 MiB pages;
// docs/performance.md), so such blocks ask for transparent huge pages. The
// hint changes nothing but page size. It covers the whole mapping, so that
// the mapping stays one piece that mremap can grow.
void ask_for_huge_pages(void * mapping, size_t length) {
    if (length >= ((size_t)2 << 21)) {
        (void)madvise(mapping, length, MADV_HUGEPAGE);   // a hint; failure is harmless
    }
}
#else
void ask_for_huge_pages(void *, size_t) {}
#endif

#if defined(_WIN32)
// Reserves twice what it commits, so that one growth to at most twice the
// size (a 16-bit WAV image widened to floats) commits pages in place instead
// of copying. Reserved pages cost address space only.
void * map_block(size_t mapped) {
    const size_t reserved = mapped > SIZE_MAX / 2 ? mapped : 2 * mapped;
    void * mapping = VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS);
    if (mapping == nullptr) {
        return nullptr;
    }
    if (VirtualAlloc(mapping, mapped, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        VirtualFree(mapping, 0, MEM_RELEASE);
        return nullptr;
    }
    *static_cast<block_header *>(mapping) = {mapped, reserved};
    return mapping;
}

void unmap_block(block_header * header) {
    VirtualFree(header, 0, MEM_RELEASE);
}

// The mapping grown to mapped bytes with its contents, or null when that
// takes a copy.
block_header * map_more(block_header * header, size_t mapped) {
    if (mapped > header->reserved || VirtualAlloc(header, mapped, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        return nullptr;
    }
    header->mapped = mapped;
    return header;
}
#else
void * map_block(size_t mapped) {
    void * mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    ask_for_huge_pages(mapping, mapped);
    *static_cast<block_header *>(mapping) = {mapped, mapped};
    return mapping;
}

void unmap_block(block_header * header) {
    munmap(header, header->mapped);
}

block_header * map_more(block_header * header, size_t mapped) {
// ThreadSanitizer does not follow mremap (its record of who wrote the old and
// the new addresses would go stale), so its builds copy.
#if defined(__linux__) && !defined(__SANITIZE_THREAD__)
    // The kernel moves page tables, not bytes.
    void * mapping = mremap(header, header->mapped, mapped, MREMAP_MAYMOVE);
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    ask_for_huge_pages(mapping, mapped);
    header = static_cast<block_header *>(mapping);
    *header = {mapped, mapped};
    return header;
#else
    (void)header;
    (void)mapped;
    return nullptr;
#endif
}
#endif

void * system_allocate(size_t size) {
    const size_t mapped = mapped_size(size);
    void * mapping = mapped == 0 ? nullptr : map_block(mapped);
    return mapping == nullptr ? nullptr : after_header(mapping);
}

void system_release(void * block) {
    if (block != nullptr) {
        unmap_block(header_of(block));
    }
}

void * system_grow(void * block, size_t size) {
    block_header * header = header_of(block);
    const size_t mapped = mapped_size(size);
    if (mapped == 0) {
        return nullptr;
    }
    if (mapped <= header->mapped) {
        return block;
    }
    block_header * remapped = map_more(header, mapped);
    if (remapped != nullptr) {
        return after_header(remapped);
    }
    void * grown = system_allocate(size);
    if (grown != nullptr) {
        memcpy(grown, block, header->mapped - k_header_size);
        system_release(block);
    }
    return grown;
}

void * heap_grow(void * block, size_t size) {
    return realloc(block, size);
}

}   // namespace

const block_allocator k_system_blocks = {system_allocate, system_grow, system_release};
const block_allocator k_heap_blocks = {malloc, heap_grow, free};

}   // namespace ktvad
