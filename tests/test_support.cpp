/*
 * Gives the tests whole-file reading and writing, a small 16-bit WAV reader and the exact texts of
 * expected documents and messages. The WAV reader takes its bytes from read_file and walks the
 * chunks itself, without the library's decoder. A file that cannot be opened for reading throws,
 * while write_file reports failure by its result.
 */
#include "test_support.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ktvad_test {

const char no_model_message[] = "no VAD model loaded \xE2\x80\x94 call ktvad_load first";

const char jfk_document[] =
    "{\"segments\":[{\"t0_ms\":320,\"t1_ms\":2270},{\"t0_ms\":3270,\"t1_ms\":4410},"
    "{\"t0_ms\":5380,\"t1_ms\":7680},{\"t0_ms\":8160,\"t1_ms\":10620}]}";

std::vector<uint8_t> read_file(const std::string & path) {
    std::vector<uint8_t> bytes;
    FILE * f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw std::runtime_error("cannot open " + path);
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
    return bytes;
}

bool write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    // data() of an empty vector may be null, so fwrite is skipped for it. The fclose below comes
    // first in its expression so that the file is closed after a short write too; its result
    // counts because it flushes buffered bytes.
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

// The fmt chunk is not looked at, so the caller must know that the samples are 16-bit.
std::vector<float> read_pcm16_wav_as_floats(const std::string & path) {
    const std::vector<uint8_t> bytes = read_file(path);
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, &bytes[pos + 4], 4);
        if (std::memcmp(&bytes[pos], "data", 4) == 0) {
            std::vector<float> samples;
            const size_t end = std::min(bytes.size(), pos + 8 + size);
            for (size_t i = pos + 8; i + 1 < end; i += 2) {
                int16_t v;
                std::memcpy(&v, &bytes[i], 2);
                samples.push_back(static_cast<float>(v) / 32768.0f);
            }
            return samples;
        }
        // A chunk of odd size is followed by a pad byte: size 5 advances by 14.
        pos += 8 + size + (size & 1u);
    }
    throw std::runtime_error("no data chunk in " + path);
}

std::string error_document(const std::string & message) {
    // Quotes and backslashes (Windows paths) escaped as the library writes them.
    std::string escaped;
    for (char c : message) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return "{\"error\":\"" + escaped + "\"}";
}

std::string cut_at_whole_utf8(const std::string & text, size_t limit) {
    std::string cut = text.substr(0, limit);
    if (cut.size() < text.size()) {
        // Back to the start of the character that the cut falls in.
        size_t start = cut.size();
        // text[start] is the first byte dropped; a continuation byte there means a split
        // character. With "a" and a 3-byte character cut at 3, start goes back to 1.
        while (start > 0 && ((unsigned char)text[start] & 0xC0) == 0x80) {
            --start;
        }
        cut.resize(start);
    }
    return cut;
}

} // namespace ktvad_test
