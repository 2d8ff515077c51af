// Helpers shared by the tests: paths from the environment, files, documents,
// and temporary files and folders that remove themselves.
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

inline std::string text_of(const document & d) {
    return d ? std::string(d.get()) : std::string("<null>");
}

// Path from the environment (set by CTest), or "" when unset.
inline std::string env_path(const char * name) {
    const char * value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline std::string model_path() {
    return env_path("KTVAD_TEST_MODEL");
}
inline std::string jfk_wav_path() {
    return env_path("KTVAD_TEST_JFK_WAV");
}

// The whole file; throws std::runtime_error when it cannot be opened.
std::vector<uint8_t> read_file(const std::string & path);

// Creates or replaces the file; false unless every byte was written.
bool write_file(const std::string & path, const std::vector<uint8_t> & bytes);

// The 16-bit samples of a canonical PCM WAV file as value / 32768.
std::vector<float> read_pcm16_wav_as_floats(const std::string & path);

std::string error_document(const std::string & message);

// text cut to at most limit bytes without splitting a UTF-8 character.
std::string cut_at_whole_utf8(const std::string & text, size_t limit);

// name with this process's id and a count in front, so concurrent runs and
// repeated calls do not meet.
std::string unique_name(const std::string & name);

// A file in the test temporary folder under unique_name(name), written on
// construction and removed when the object goes, also when an assertion
// ends the test early.
class temp_file {
public:
    explicit temp_file(const std::string & name, const std::vector<uint8_t> & contents = {});
    ~temp_file();
    temp_file(const temp_file &) = delete;
    temp_file & operator=(const temp_file &) = delete;

    const std::string & path() const { return path_; }
    const char * c_str() const { return path_.c_str(); }

private:
    std::string path_;
};

// The folder name in the test temporary folder, made on construction and
// removed with everything in it when the object goes.
class temp_dir {
public:
    explicit temp_dir(const std::string & name);
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir & operator=(const temp_dir &) = delete;

    const std::string & path() const { return path_; }

    // Path of name inside the folder.
    std::string file(const std::string & name) const { return path_ + "/" + name; }

    // Writes bytes to name inside the folder and returns its path; a failed
    // write fails the test.
    std::string write(const std::string & name, const std::vector<uint8_t> & bytes) const;

private:
    std::string path_;
};

extern const char no_model_message[];
extern const char jfk_document[];

}   // namespace ktvad_test

#endif
