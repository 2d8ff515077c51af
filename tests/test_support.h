// Helpers shared by the tests that use the public interface.
#ifndef KTVAD_TEST_SUPPORT_H
#define KTVAD_TEST_SUPPORT_H

#include "ktvad.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace ktvad_test {

// A result document, released with ktvad_free_string.
struct document_deleter {
    void operator()(char * s) const { ktvad_free_string(s); }
};
using document = std::unique_ptr<char, document_deleter>;

inline std::string text_of(const document & d) { return d ? std::string(d.get()) : std::string("<null>"); }

// Path from the environment (set by CTest), or "" when unset.
inline std::string env_path(const char * name) {
    const char * value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline std::string model_path() { return env_path("KTVAD_TEST_MODEL"); }
inline std::string jfk_wav_path() { return env_path("KTVAD_TEST_JFK_WAV"); }

std::vector<uint8_t> read_file(const std::string & path);

// Creates or replaces the file; false unless every byte was written.
bool write_file(const std::string & path, const std::vector<uint8_t> & bytes);

// The 16-bit samples of a canonical PCM WAV file as value / 32768.
std::vector<float> read_pcm16_wav_as_floats(const std::string & path);

std::string error_document(const std::string & message);

// text cut to at most limit bytes without splitting a UTF-8 character.
std::string cut_at_whole_utf8(const std::string & text, size_t limit);

extern const char no_model_message[];
extern const char jfk_document[];

} // namespace ktvad_test

#endif
