// The processors this process may run on, which set a load's worker count.
// Read with open and read only: no allocation, no stdio stream that exit()
// on another thread could flush under this one.
#include "ktvad_internal.h"

#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

namespace ktvad {

namespace {

// Room for a cgroup's path or a mount point; a longer one is not followed.
const size_t k_path_capacity = 1024;

}   // namespace

int vad_thread_count(int32_t usable_processors) {
    if (usable_processors <= 0) {
        return 4;
    }
    return usable_processors < 8 ? usable_processors : 8;
}

int32_t cpu_max_limit(const char * text) {
    // "$MAX $PERIOD": the quota in microseconds per period, or "max".
    char * end = nullptr;
    if (text == nullptr || text[0] < '0' || text[0] > '9') {
        return -1;
    }
    const unsigned long long quota = strtoull(text, &end, 10);
    if (end == text || *end != ' ' || end[1] < '0' || end[1] > '9') {
        return -1;
    }
    const char * period_text = end + 1;
    const unsigned long long period = strtoull(period_text, &end, 10);
    if (end == period_text || (*end != '\0' && *end != '\n') || quota == 0 || period == 0) {
        return -1;
    }
    const unsigned long long processors = quota / period + (quota % period != 0);
    return processors > INT32_MAX ? INT32_MAX : (int32_t)processors;
}

#if !defined(_WIN32)

namespace {

// The whole of a small file at path into buffer[capacity] as a terminated
// text; false if it cannot be read or does not fit.
bool read_small_file(const char * path, char * buffer, size_t capacity) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t used = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer + used, capacity - 1 - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            close(fd);
            buffer[used] = '\0';
            return n == 0 && used < capacity - 1;
        }
        used += (size_t)n;
        if (used == capacity - 1) {
            // Full: a read of nothing more still says whether it all fitted.
            char extra = 0;
            ssize_t more;
            while ((more = read(fd, &extra, 1)) < 0 && errno == EINTR) {
            }
            close(fd);
            buffer[used] = '\0';
            return more == 0;
        }
    }
}

// Calls line(text) for each line of the file at path (without its newline)
// until it returns true; lines of 4 KiB or more are skipped. True if a call
// returned true.
template <typename F>
bool find_line(const char * path, F line) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[4096];
    size_t used = 0;
    bool too_long = false, found = false;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n && !found; ++i) {
            if (chunk[i] != '\n') {
                if (used + 1 < sizeof text) {
                    text[used++] = chunk[i];
                } else {
                    too_long = true;
                }
                continue;
            }
            text[used] = '\0';
            found = !too_long && line(text);
            used = 0;
            too_long = false;
        }
        if (found) {
            break;
        }
    }
    close(fd);
    return found;
}

// Processors in this thread's affinity mask (on Linux, what a process may
// run on is its threads' masks), or the online count if it cannot be read.
int32_t affinity_processor_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return (int32_t)CPU_COUNT(&set);
    }
    // More processors than a cpu_set_t holds: at least that many.
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

}   // namespace

namespace {

// Copies the mountinfo field at *p (spaces, tabs, newlines and backslashes
// written as octal escapes) into out[capacity] and moves *p past it.
bool copy_mount_field(const char ** p, char * out, size_t capacity) {
    const char * s = *p;
    size_t used = 0;
    while (*s != ' ' && *s != '\0') {
        char c = *s++;
        if (c == '\\' && s[0] >= '0' && s[0] <= '3' && s[1] >= '0' && s[1] <= '7' && s[2] >= '0' && s[2] <= '7') {
            c = (char)((s[0] - '0') * 64 + (s[1] - '0') * 8 + (s[2] - '0'));
            s += 3;
        }
        if (used + 1 >= capacity) {
            return false;
        }
        out[used++] = c;
    }
    out[used] = '\0';
    *p = *s == ' ' ? s + 1 : s;
    return used > 0 && out[0] == '/';
}

}   // namespace

bool parse_cgroup2_mount(const char * line, char * root, char * mount_point, size_t capacity) {
    // "ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS... - TYPE SOURCE SUPER".
    const char * separator = strstr(line, " - ");
    if (separator == nullptr || strncmp(separator + 3, "cgroup2 ", 8) != 0) {
        return false;
    }
    const char * field = line;
    for (int i = 0; i < 3; ++i) {
        field = strchr(field, ' ');
        if (field == nullptr) {
            return false;
        }
        ++field;
    }
    return copy_mount_field(&field, root, capacity) && copy_mount_field(&field, mount_point, capacity);
}

int32_t cgroup_cpu_limit(const char * mount_point, const char * cgroup_path) {
    // The quota of the process's group and of each group above it, up to
    // the mount point: the least of them binds.
    char path[2 * k_path_capacity + sizeof "/cpu.max"];
    const size_t mount_length = strlen(mount_point);
    if (cgroup_path[0] != '/' || mount_length + strlen(cgroup_path) + sizeof "/cpu.max" > sizeof path) {
        return -1;
    }
    memcpy(path, mount_point, mount_length);
    strcpy(path + mount_length, cgroup_path);
    size_t length = strlen(path);
    while (length > mount_length && path[length - 1] == '/') {
        --length;
    }
    int32_t limit = -1;
    for (;;) {
        memcpy(path + length, "/cpu.max", sizeof "/cpu.max");
        char text[64];
        if (read_small_file(path, text, sizeof text)) {
            const int32_t n = cpu_max_limit(text);
            if (n > 0 && (limit < 0 || n < limit)) {
                limit = n;
            }
        }
        if (length <= mount_length) {
            return limit;
        }
        while (length > mount_length && path[length - 1] != '/') {
            --length;
        }
        while (length > mount_length && path[length - 1] == '/') {
            --length;
        }
    }
}

int32_t usable_processor_count(void) {
    int32_t n = affinity_processor_count();
    // The process's group in the unified hierarchy: the line "0::PATH".
    char group[k_path_capacity];
    const bool have_group = find_line("/proc/self/cgroup", [&](const char * line) {
        if (strncmp(line, "0::", 3) != 0 || strlen(line + 3) >= sizeof group) {
            return false;
        }
        strcpy(group, line + 3);
        return true;
    });
    char root[k_path_capacity], mount_point[k_path_capacity];
    if (have_group && find_line("/proc/self/mountinfo", [&](const char * line) {
            return parse_cgroup2_mount(line, root, mount_point, sizeof mount_point);
        })) {
        // A mount of part of the hierarchy (root other than "/") holds the
        // group under the mount point without that part.
        const size_t root_length = strcmp(root, "/") == 0 ? 0 : strlen(root);
        const char * below = group + root_length;
        if (strncmp(group, root, root_length) == 0 && (*below == '/' || *below == '\0')) {
            const int32_t limit = cgroup_cpu_limit(mount_point, *below == '\0' ? "/" : below);
            if (limit > 0 && limit < n) {
                n = limit;
            }
        }
    }
    return n;
}

#else

int32_t usable_processor_count(void) {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        int32_t n = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1) {
            ++n;
        }
        return n;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return (int32_t)info.dwNumberOfProcessors;
}

#endif

}   // namespace ktvad
