// The result documents. Text is returned on the standard heap so that
// ktvad_free_string can release it with free().
#include "ktvad_internal.h"

#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <string.h>

#include <string>

namespace ktvad {

namespace {

using json = nlohmann::ordered_json;

// Writes compactly (no spaces, no trailing newline); throws on text that is
// not valid UTF-8.
char * write_document(const json & document) {
    const std::string text = document.dump();
    char * out = static_cast<char *>(malloc(text.size() + 1));
    if (out != nullptr) {
        memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

}   // namespace

char * json_result_segments(const segment_ms * segments, size_t n_segments) {
    try {
        json list = json::array();
        for (size_t i = 0; i < n_segments; ++i) {
            json segment = json::object();
            segment["t0_ms"] = segments[i].t0_ms;
            segment["t1_ms"] = segments[i].t1_ms;
            list.push_back(std::move(segment));
        }
        json document = json::object();
        document["segments"] = std::move(list);
        return write_document(document);
    } catch (...) {
        return nullptr;
    }
}

char * json_result_error(const char * message) {
    try {
        json document = json::object();
        document["error"] = message != nullptr ? message : "";
        return write_document(document);
    } catch (...) {
        return nullptr;
    }
}

}   // namespace ktvad
