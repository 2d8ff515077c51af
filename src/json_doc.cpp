// The result documents. Text is returned on the standard heap so that
// ktvad_free_string can release it with free().
//
// Written by hand in two passes, measure then write, into one block: the
// writer never throws and cannot fail halfway, and a failed allocation is
// an ordinary null result.
#include "json_text.h"
#include "ktvad_internal.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace ktvad {

namespace {

std::atomic<void * (*)(size_t)> document_allocator{malloc};

// Appends to a block measured beforehand. With a null block it only counts,
// so one function serves both passes.
class writer {
public:
    explicit writer(char * block) : out_(block) {}

    size_t length() const { return length_; }

    void put(char c) {
        if (out_ != nullptr) {
            out_[length_] = c;
        }
        ++length_;
    }

    void put(const char * text) {
        for (; *text != '\0'; ++text) {
            put(*text);
        }
    }

    void put_integer(int64_t value) {
        // The magnitude as unsigned, so INT64_MIN needs no special case.
        uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
        char digits[20];
        size_t n = 0;
        do {
            digits[n++] = (char)('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            put('-');
        }
        while (n > 0) {
            put(digits[--n]);
        }
    }

    // A JSON string; false when text is not valid UTF-8.
    bool put_string(const char * text) {
        const unsigned char * p = reinterpret_cast<const unsigned char *>(text);
        put('"');
        while (*p != '\0') {
            const size_t n = json_utf8_sequence_length(p);
            if (n == 0) {
                return false;
            }
            if (json_needs_escape(*p)) {
                char escape[6];
                json_escape(*p, escape);
                put('\\');
                put(escape);
            } else {
                for (size_t i = 0; i < n; ++i) {
                    put((char)p[i]);
                }
            }
            p += n;
        }
        put('"');
        return true;
    }

private:
    char * out_;
    size_t length_ = 0;
};

void write_segments(writer & w, const segment_ms * segments, size_t n_segments) {
    w.put("{\"segments\":[");
    for (size_t i = 0; i < n_segments; ++i) {
        w.put(i == 0 ? "{\"t0_ms\":" : ",{\"t0_ms\":");
        w.put_integer(segments[i].t0_ms);
        w.put(",\"t1_ms\":");
        w.put_integer(segments[i].t1_ms);
        w.put('}');
    }
    w.put("]}");
}

bool write_error(writer & w, const char * message) {
    w.put("{\"error\":");
    if (!w.put_string(message)) {
        return false;
    }
    w.put('}');
    return true;
}

// Measures with write, allocates, writes; null when write refuses the
// content or the block cannot be had.
template <typename Write>
char * build_document(Write write) {
    writer measure(nullptr);
    if (!write(measure)) {
        return nullptr;
    }
    char * block = static_cast<char *>(document_allocator.load()(measure.length() + 1));
    if (block == nullptr) {
        return nullptr;
    }
    writer fill(block);
    write(fill);
    block[fill.length()] = '\0';
    return block;
}

}   // namespace

void set_document_allocator(void * (*allocate)(size_t)) {
    document_allocator.store(allocate != nullptr ? allocate : malloc);
}

char * json_result_segments(const segment_ms * segments, size_t n_segments) {
    return build_document([&](writer & w) {
        write_segments(w, segments, n_segments);
        return true;
    });
}

char * json_result_error(const char * message) {
    return build_document([&](writer & w) { return write_error(w, message != nullptr ? message : ""); });
}

char * fail_with_message(const char * message) {
    set_errorf("%s", message);
    return json_result_error(message);
}

}   // namespace ktvad
