// WAV file images to float samples: the RIFF chunk walk, the format checks
// and the conversion. Works on bytes in memory only; 32-bit float data is
// used where it lies in the image, and 16-bit data is widened in its block.
#include "ktvad_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace ktvad {

namespace {

uint16_t read_le16(const uint8_t * p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
const bool k_host_is_little_endian = false;
#else
const bool k_host_is_little_endian = true;
#endif

// Format codes of the fmt chunk.
const unsigned k_format_pcm = 1;
const unsigned k_format_ieee_float = 3;
const unsigned k_format_extensible = 0xFFFE;

// What the library takes: mono 16 kHz, PCM in 16 bits or IEEE float in 32.
const unsigned k_channels = 1;
const unsigned k_rate_hz = 16000;
const unsigned k_pcm_bits = 16;
const unsigned k_float_bits = 32;

// File layout: "RIFF", size, "WAVE", then chunks of an 8-byte header (id,
// size) and a body padded to an even length. No file shorter than the
// canonical 44-byte header is read.
const size_t k_min_file_size = 44;
const size_t k_riff_id_offset = 0;
const size_t k_wave_id_offset = 8;
const uint64_t k_first_chunk_offset = 12;
const uint64_t k_chunk_header_size = 8;
const size_t k_chunk_size_offset = 4;
// A data size that a writer on a pipe leaves unfilled: the data runs to the
// end of the file.
const uint64_t k_data_size_unknown = 0xFFFFFFFF;

// fmt chunk fields, from the start of its body.
const uint64_t k_fmt_size = 16;
const size_t k_fmt_channels = 2;
const size_t k_fmt_rate_hz = 4;
const size_t k_fmt_bits = 14;
// The extensible form's extension, after the 16 bytes above.
const uint64_t k_fmt_extensible_size = 40;
const size_t k_fmt_extension_size = 16;
const size_t k_fmt_valid_bits = 18;
const size_t k_fmt_sub_format = 24;
const unsigned k_min_extension_size = 22;

// The tail shared by the PCM and IEEE-float SubFormat GUIDs, after their
// leading 32-bit format code.
const uint8_t k_guid_tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Little-endian load without per-sample branches; on a little-endian host
// it is a plain memcpy load, so the loop below vectorises.
inline int16_t load_i16(const uint8_t * p) {
    uint16_t u;
    if (k_host_is_little_endian) {
        memcpy(&u, p, 2);
    } else {
        u = read_le16(p);
    }
    int16_t v;
    memcpy(&v, &u, 2);
    return v;
}

float pcm16_value(const uint8_t * p) {
    return (float)load_i16(p) * 0x1p-15f;
}

// data and out do not overlap.
void convert_pcm16(const uint8_t * __restrict data, float * __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i] = pcm16_value(data + 2 * i);
    }
}

// Widens the n 16-bit samples at block + top (top >= 2 n) to floats at the
// block's front. Float i ends at 4 (i + 1), at or below where sample i + 1
// starts, so each float overwrites only samples already read. Runs of
// samples are widened while no float of the run reaches a sample of it (a
// run from i holds at most (top - 2 i) / 4 samples, half of what remains),
// so each run vectorises; the last sample can overlap its own float and is
// read before it is written.
void widen_pcm16_in_place(uint8_t * block, size_t top, size_t n) {
    size_t i = 0;
    while (i < n) {
        size_t run = (top - 2 * i) / 4;
        if (run == 0) {
            const float value = pcm16_value(block + top + 2 * i);
            memcpy(block + 4 * i, &value, sizeof value);
            ++i;
            continue;
        }
        if (run > n - i) {
            run = n - i;
        }
        convert_pcm16(block + top + 2 * i, reinterpret_cast<float *>(block + 4 * i), run);
        i += run;
    }
}

// The n floats at data, inside image (a block aligned for float), as a
// sample buffer without a second allocation: where they lie when aligned for
// float, otherwise moved down to the front of the block.
float * floats_in_place(uint8_t * image, uint8_t * data, size_t n) {
    if (k_host_is_little_endian && (size_t)(data - image) % alignof(float) == 0) {
        return reinterpret_cast<float *>(data);   // the block is aligned for float
    }
    memmove(image, data, n * sizeof(float));
    if (!k_host_is_little_endian) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t u = read_le32(image + 4 * i);
            memcpy(image + 4 * i, &u, 4);
        }
    }
    return reinterpret_cast<float *>(image);
}

// The format code an extensible fmt body (40 bytes or more) stands for: PCM
// for the PCM SubFormat with 16 bits, IEEE float for IEEE float with 32, when
// the extension is whole and every bit of the container is valid. Anything
// else stays extensible and is refused as such.
unsigned extensible_format(const uint8_t * fields, unsigned bits) {
    const unsigned extension_size = read_le16(fields + k_fmt_extension_size);
    const unsigned valid_bits = read_le16(fields + k_fmt_valid_bits);
    const uint8_t * guid = fields + k_fmt_sub_format;
    if (extension_size < k_min_extension_size || valid_bits != bits ||
        memcmp(guid + 4, k_guid_tail, sizeof k_guid_tail) != 0) {
        return k_format_extensible;
    }
    const uint32_t code = read_le32(guid);
    if ((code == k_format_pcm && bits == k_pcm_bits) || (code == k_format_ieee_float && bits == k_float_bits)) {
        return (unsigned)code;
    }
    return k_format_extensible;
}

// What the chunk walk found: the last whole fmt chunk before the data chunk,
// and where the data chunk's body starts and how long it says it is.
struct wav_layout {
    unsigned format = 0;
    unsigned channels = 0;
    unsigned rate_hz = 0;
    unsigned bits = 0;
    bool have_data = false;
    uint64_t data_start = 0;
    uint64_t data_size = 0;
};

// The RIFF and WAVE marks among a file's first bytes, in a file of at least
// the smallest size.
bool has_riff_wave_marks(const uint8_t * head, size_t head_size, int64_t file_size) {
    return file_size >= (int64_t)k_min_file_size && head_size >= k_first_chunk_offset &&
        memcmp(head + k_riff_id_offset, "RIFF", 4) == 0 && memcmp(head + k_wave_id_offset, "WAVE", 4) == 0;
}

// Walks the chunks up to the first data chunk. The caller has checked the
// RIFF/WAVE header.
wav_layout walk_chunks(const uint8_t * bytes, size_t size) {
    wav_layout layout;
    // 64-bit offsets: a declared size of 0xFFFFFFFF must not wrap around.
    uint64_t offset = k_first_chunk_offset;
    while (offset + k_chunk_header_size <= size) {
        const uint8_t * header = bytes + offset;
        const uint64_t chunk_size = read_le32(header + k_chunk_size_offset);
        const uint64_t body = offset + k_chunk_header_size;
        if (memcmp(header, "data", 4) == 0) {
            layout.have_data = true;
            layout.data_start = body;
            layout.data_size = chunk_size;
            if (chunk_size == k_data_size_unknown) {
                // Below 2^32 still, so the sample count fits an int.
                layout.data_size = size - body < k_data_size_unknown ? size - body : k_data_size_unknown - 1;
            }
            break;
        }
        // A fmt body cut by the end of the file is not taken; its declared
        // size then carries the walk past the end.
        if (memcmp(header, "fmt ", 4) == 0 && chunk_size >= k_fmt_size && body + k_fmt_size <= size) {
            const uint8_t * fields = bytes + body;
            layout.format = read_le16(fields);
            layout.channels = read_le16(fields + k_fmt_channels);
            layout.rate_hz = read_le32(fields + k_fmt_rate_hz);
            layout.bits = read_le16(fields + k_fmt_bits);
            if (layout.format == k_format_extensible && chunk_size >= k_fmt_extensible_size &&
                body + k_fmt_extensible_size <= size) {
                layout.format = extensible_format(fields, layout.bits);
            }
        }
        offset = body + chunk_size + (chunk_size & 1u);
    }
    return layout;
}

bool fail(char * message, const char * text) {
    snprintf(message, k_wav_message_capacity, "%s", text);
    return false;
}

// Checks the layout against the file and what the library takes; on success
// *n_samples is the data chunk's sample count (above zero).
bool check_layout(const wav_layout & layout, size_t size, size_t * n_samples, char * message) {
    if (!layout.have_data) {
        return fail(message, "no data chunk in wav");
    }
    if (layout.data_start + layout.data_size > size) {
        return fail(message, "truncated wav data chunk");
    }
    if (layout.channels != k_channels) {
        snprintf(message, k_wav_message_capacity,
                 KTVAD_MESSAGE_NOT_MONO ", got %u channels (convert with ffmpeg first)", layout.channels);
        return false;
    }
    if (layout.rate_hz != k_rate_hz) {
        snprintf(message, k_wav_message_capacity, KTVAD_MESSAGE_NOT_16000_HZ ", got %u Hz (resample with ffmpeg first)",
                 layout.rate_hz);
        return false;
    }
    // data_size < 2^32, so the count is at most INT32_MAX either way.
    if (layout.format == k_format_pcm && layout.bits == k_pcm_bits) {
        *n_samples = (size_t)(layout.data_size / 2);
    } else if (layout.format == k_format_ieee_float && layout.bits == k_float_bits) {
        *n_samples = (size_t)(layout.data_size / 4);
    } else {
        snprintf(message, k_wav_message_capacity,
                 KTVAD_MESSAGE_UNSUPPORTED_FORMAT " (fmt=%u bits=%u); need PCM16 mono 16 kHz", layout.format,
                 layout.bits);
        return false;
    }
    if (*n_samples == 0) {
        return fail(message, "empty wav data");
    }
    return true;
}

}   // namespace

static_assert(k_file_head_size >= k_first_chunk_offset, "the head check sees both marks");

bool wav_head_is_riff_wave(const uint8_t * head, size_t head_size, int64_t file_size) {
    return has_riff_wave_marks(head, head_size, file_size);
}

namespace {

// wav_decode's work; on failure the caller releases *image, which may have
// been grown.
bool check_and_convert(uint8_t ** image, size_t size, const block_allocator & blocks, wav_samples * out,
                       char * message) {
    uint8_t * bytes = *image;
    if (!has_riff_wave_marks(bytes, size, (int64_t)size)) {
        return fail(message, KTVAD_MESSAGE_NOT_RIFF_WAVE);
    }
    const wav_layout layout = walk_chunks(bytes, size);
    size_t n = 0;
    if (!check_layout(layout, size, &n, message)) {
        return false;
    }

    if (layout.format == k_format_ieee_float) {
        *out = {floats_in_place(bytes, bytes + layout.data_start, n), (int)n, bytes};
        return true;
    }
    // 16-bit samples become floats in the block that holds them: grown to
    // the floats' size (when the image is smaller), the samples moved to its
    // top, then widened from the front.
    if (n > SIZE_MAX / sizeof(float)) {
        return fail(message, "out of memory");
    }
    const size_t total = size > n * sizeof(float) ? size : n * sizeof(float);
    if (total > size) {
        uint8_t * grown = static_cast<uint8_t *>(blocks.grow(bytes, total));
        if (grown == nullptr) {
            return fail(message, "out of memory");
        }
        *image = bytes = grown;
    }
    const size_t top = total - 2 * n;
    memmove(bytes + top, bytes + layout.data_start, 2 * n);
    widen_pcm16_in_place(bytes, top, n);
    *out = {reinterpret_cast<float *>(bytes), (int)n, bytes};
    return true;
}

}   // namespace

bool wav_decode(uint8_t * image, size_t size, const block_allocator & blocks, wav_samples * out, char * message) {
    *out = {nullptr, 0, nullptr};
    if (!check_and_convert(&image, size, blocks, out, message)) {
        blocks.release(image);
        return false;
    }
    return true;
}

}   // namespace ktvad
