// WAV file images to float samples: the RIFF chunk walk, the format checks
// and the conversion. Works on bytes in memory only; 32-bit float data is
// used where it lies in the image.
#include "ktvad_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
const bool k_host_is_little_endian = false;
#else
const bool k_host_is_little_endian = true;
#endif

uint16_t read_u16(const uint8_t * p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t read_u32(const uint8_t * p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Little-endian load without per-sample branches; on a little-endian host
// it is a plain memcpy load, so the loop below vectorises.
inline int16_t load_i16(const uint8_t * p) {
    uint16_t u;
    if (k_host_is_little_endian) {
        memcpy(&u, p, 2);
    } else {
        u = read_u16(p);
    }
    int16_t v;
    memcpy(&v, &u, 2);
    return v;
}

void convert_pcm16(const uint8_t * data, float * out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        out[i] = (float)load_i16(data + 2 * i) * 0x1p-15f;
    }
}

// Moves n floats at data down to the front of image, the buffer holding
// them, so the file buffer becomes the sample buffer without a second
// allocation or copy.
float * floats_to_front(uint8_t * image, const uint8_t * data, size_t n) {
    memmove(image, data, n * sizeof(float));
    if (!k_host_is_little_endian) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t u = read_u32(image + 4 * i);
            memcpy(image + 4 * i, &u, 4);
        }
    }
    return reinterpret_cast<float *>(image);   // malloc'd, so aligned for float
}

const unsigned k_format_extensible = 0xFFFE;

// The tail shared by the PCM and IEEE-float SubFormat GUIDs, after their
// leading 32-bit format code.
const uint8_t k_guid_tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The format code an extensible fmt body (40 bytes or more) stands for: 1
// for the PCM SubFormat with 16 bits, 3 for IEEE float with 32, when the
// extension is whole (cbSize >= 22) and every bit of the container is valid.
// Anything else stays extensible and is refused as such.
unsigned extensible_format(const uint8_t * fields, unsigned bits) {
    const unsigned extension_size = read_u16(fields + 16);
    const unsigned valid_bits = read_u16(fields + 18);
    const uint8_t * guid = fields + 24;
    if (extension_size < 22 || valid_bits != bits || memcmp(guid + 4, k_guid_tail, sizeof k_guid_tail) != 0) {
        return k_format_extensible;
    }
    const uint32_t code = read_u32(guid);
    if ((code == 1 && bits == 16) || (code == 3 && bits == 32)) {
        return (unsigned)code;
    }
    return k_format_extensible;
}

bool fail(char * message, const char * text) {
    snprintf(message, KTVAD_WAV_MESSAGE_CAPACITY, "%s", text);
    return false;
}

// wav_decode's work; on failure the caller frees the image.
bool check_and_convert(uint8_t * bytes, size_t size, float ** samples, int * n_samples,
                       char * message) {
    if (size < 44 || memcmp(bytes, "RIFF", 4) != 0 || memcmp(bytes + 8, "WAVE", 4) != 0) {
        return fail(message, "not a RIFF/WAVE file");
    }

    unsigned format = 0;
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;
    bool have_data = false;
    uint64_t data_start = 0;
    uint64_t data_size = 0;

    // 64-bit offsets: a declared size of 0xFFFFFFFF must not wrap around.
    uint64_t offset = 12;
    while (offset + 8 <= size) {
        const uint8_t * header = bytes + offset;
        const uint64_t chunk_size = read_u32(header + 4);
        const uint64_t body = offset + 8;
        if (memcmp(header, "data", 4) == 0) {
            have_data = true;
            data_start = body;
            data_size = chunk_size;
            break;
        }
        // A fmt body cut by the end of the file is not taken; its declared
        // size then carries the walk past the end.
        if (memcmp(header, "fmt ", 4) == 0 && chunk_size >= 16 && body + 16 <= size) {
            const uint8_t * fields = bytes + body;
            format = read_u16(fields);
            channels = read_u16(fields + 2);
            rate = read_u32(fields + 4);
            bits = read_u16(fields + 14);
            if (format == k_format_extensible && chunk_size >= 40 && body + 40 <= size) {
                format = extensible_format(fields, bits);
            }
        }
        offset = body + chunk_size + (chunk_size & 1u);
    }

    if (!have_data) {
        return fail(message, "no data chunk in wav");
    }
    if (data_start + data_size > size) {
        return fail(message, "truncated wav data chunk");
    }
    if (channels != 1) {
        snprintf(message, KTVAD_WAV_MESSAGE_CAPACITY,
                 "expected mono wav, got %u channels (convert with ffmpeg first)", channels);
        return false;
    }
    if (rate != 16000) {
        snprintf(message, KTVAD_WAV_MESSAGE_CAPACITY,
                 "expected 16000 Hz wav, got %u Hz (resample with ffmpeg first)", rate);
        return false;
    }

    // data_size < 2^32, so n <= INT32_MAX either way.
    size_t n = 0;
    const bool pcm16 = format == 1 && bits == 16;
    if (pcm16) {
        n = (size_t)(data_size / 2);
    } else if (format == 3 && bits == 32) {
        n = (size_t)(data_size / 4);
    } else {
        snprintf(message, KTVAD_WAV_MESSAGE_CAPACITY,
                 "unsupported wav format (fmt=%u bits=%u); need PCM16 mono 16 kHz", format, bits);
        return false;
    }
    if (n == 0) {
        return fail(message, "empty wav data");
    }

    if (!pcm16) {
        *samples = floats_to_front(bytes, bytes + data_start, n);
        *n_samples = (int)n;
        return true;
    }
    float * out = nullptr;
    if (n <= SIZE_MAX / sizeof(float)) {
        out = static_cast<float *>(malloc_large(n * sizeof(float)));
    }
    if (out == nullptr) {
        return fail(message, "out of memory");
    }
    convert_pcm16(bytes + data_start, out, n);
    free(bytes);
    *samples = out;
    *n_samples = (int)n;
    return true;
}

} // namespace

bool wav_decode(uint8_t * image, size_t size, float ** samples, int * n_samples,
                char * message) {
    *samples = nullptr;
    *n_samples = 0;
    if (!check_and_convert(image, size, samples, n_samples, message)) {
        free(image);
        return false;
    }
    return true;
}
