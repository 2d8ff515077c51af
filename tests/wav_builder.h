// Builds WAV file images byte by byte, so a test can lay out any chunk
// sequence, including wrong sizes and marks.
#ifndef KTVAD_WAV_BUILDER_H
#define KTVAD_WAV_BUILDER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ktvad_test {

using bytes_t = std::vector<uint8_t>;

inline void put_u16(bytes_t & out, uint16_t v) {
    out.push_back((uint8_t)(v & 0xFF));
    out.push_back((uint8_t)(v >> 8));
}

inline void put_u32(bytes_t & out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back((uint8_t)((v >> shift) & 0xFF));
    }
}

inline void put_tag(bytes_t & out, const char * tag) {
    for (int i = 0; i < 4; ++i) {
        out.push_back((uint8_t)tag[i]);
    }
}

// The 16-byte body of a "fmt " chunk.
inline bytes_t fmt_body(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    bytes_t b;
    put_u16(b, format);
    put_u16(b, channels);
    put_u32(b, rate);
    const uint16_t block_align = (uint16_t)(channels * (bits / 8));
    put_u32(b, rate * block_align);
    put_u16(b, block_align);
    put_u16(b, bits);
    return b;
}

// The 40-byte body of a WAVE_FORMAT_EXTENSIBLE "fmt " chunk, as ffmpeg writes
// it for mono: cbSize, valid bits, channel mask, then the SubFormat GUID, whose
// first four bytes are the format code it stands for.
inline bytes_t extensible_fmt_body(uint32_t sub_format, uint16_t bits, uint16_t valid_bits,
                                   uint16_t extension_size = 22) {
    bytes_t b = fmt_body(0xFFFE, 1, 16000, bits);
    put_u16(b, extension_size);
    put_u16(b, valid_bits);
    put_u32(b, 4);   // front centre
    put_u32(b, sub_format);
    const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail, tail + 12);
    return b;
}

inline bytes_t pcm16_bytes(const std::vector<int16_t> & samples) {
    bytes_t b;
    for (int16_t s : samples) {
        put_u16(b, (uint16_t)s);
    }
    return b;
}

inline bytes_t float_bytes(const std::vector<float> & samples) {
    bytes_t b;
    for (float s : samples) {
        uint32_t u;
        std::memcpy(&u, &s, 4);
        put_u32(b, u);
    }
    return b;
}

class wav_builder {
public:
    // Starts with "RIFF", a size filled in by bytes(), and "WAVE".
    wav_builder() {
        put_tag(out_, "RIFF");
        put_u32(out_, 0);
        put_tag(out_, "WAVE");
    }

    // A chunk whose size field is the body's length, padded to even.
    wav_builder & chunk(const char * id, const bytes_t & body) {
        return chunk_sized(id, (uint32_t)body.size(), body, body.size() % 2 != 0);
    }

    // A chunk with any declared size; the body is written as given.
    wav_builder & chunk_sized(const char * id, uint32_t declared, const bytes_t & body,
                              bool pad = false) {
        put_tag(out_, id);
        put_u32(out_, declared);
        out_.insert(out_.end(), body.begin(), body.end());
        if (pad) {
            out_.push_back(0);
        }
        return *this;
    }

    wav_builder & fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
        return chunk("fmt ", fmt_body(format, channels, rate, bits));
    }

    wav_builder & data(const bytes_t & body) { return chunk("data", body); }

    // Offset of the next byte to be written.
    size_t size() const { return out_.size(); }

    bytes_t bytes() const {
        bytes_t b = out_;
        const uint32_t riff_size = (uint32_t)(b.size() - 8);
        for (int i = 0; i < 4; ++i) {
            b[4 + i] = (uint8_t)(riff_size >> (8 * i));
        }
        return b;
    }

private:
    bytes_t out_;
};

// The canonical 44-byte header and the data.
inline bytes_t simple_wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                          const bytes_t & data) {
    return wav_builder().fmt(format, channels, rate, bits).data(data).bytes();
}

inline bytes_t pcm16_wav(const std::vector<int16_t> & samples) {
    return simple_wav(1, 1, 16000, 16, pcm16_bytes(samples));
}

inline bytes_t float_wav(const std::vector<float> & samples) {
    return simple_wav(3, 1, 16000, 32, float_bytes(samples));
}

} // namespace ktvad_test

#endif
