// Structural check of a Silero VAD model file before the engine reads it.
// The engine's loader trusts lengths, counts and type ids from the file, so a
// damaged file can abort the process or be accepted half-read.
#include "ktvad_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace ktvad {

namespace {

const uint32_t k_magic = 0x67676d6cu;
const int32_t k_max_model_type_length = 64;
const int32_t k_max_name_length = 256;
const int64_t k_max_file_size = 64ll * 1024 * 1024;

enum { k_type_f32 = 0, k_type_f16 = 1 };

// Hyperparameters after the version fields, in file order. The engine's graph
// is built for exactly these.
// clang-format off
const int32_t k_hyperparameters[] = {
    512, 64,              // n_window, n_context
    4,                    // n_encoder_layers
    129, 128, 3,          // encoder layer 0: in, out, kernel
    128, 64, 3,
    64, 64, 3,
    64, 128, 3,
    128, 128,             // lstm input, hidden
    128, 1,               // final conv in, out
};

struct expected_tensor {
    const char * name;
    int32_t type;
    int32_t n_dims;
    int32_t ne[3];
};

const expected_tensor k_tensors[] = {
    {"_model.encoder.0.reparam_conv.weight", k_type_f16, 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias",   k_type_f32, 1, {128, 0, 0}},
    {"_model.encoder.1.reparam_conv.weight", k_type_f16, 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias",   k_type_f32, 1, {64, 0, 0}},
    {"_model.encoder.2.reparam_conv.weight", k_type_f16, 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias",   k_type_f32, 1, {64, 0, 0}},
    {"_model.encoder.3.reparam_conv.weight", k_type_f16, 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias",   k_type_f32, 1, {128, 0, 0}},
    {"_model.decoder.rnn.weight_ih",         k_type_f32, 2, {128, 512, 0}},
    {"_model.decoder.rnn.weight_hh",         k_type_f32, 2, {128, 512, 0}},
    {"_model.decoder.rnn.bias_ih",           k_type_f32, 1, {512, 0, 0}},
    {"_model.decoder.rnn.bias_hh",           k_type_f32, 1, {512, 0, 0}},
    {"_model.decoder.decoder.2.weight",      k_type_f16, 1, {128, 0, 0}},
    {"_model.decoder.decoder.2.bias",        k_type_f32, 0, {0, 0, 0}},
    {"_model.stft.forward_basis_buffer",     k_type_f16, 3, {256, 1, 258}},
};
// clang-format on

const size_t k_tensor_count = sizeof(k_tensors) / sizeof(k_tensors[0]);

// Sequential little-endian reader; every read checks the remaining length.
struct field_reader {
    const uint8_t * data;
    size_t size;
    size_t pos;

    size_t remaining() const { return size - pos; }

    bool read_u32(uint32_t * out) {
        if (remaining() < 4) {
            return false;
        }
        *out = read_le32(data + pos);
        pos += 4;
        return true;
    }

    bool read_i32(int32_t * out) {
        uint32_t u;
        if (!read_u32(&u)) {
            return false;
        }
        memcpy(out, &u, sizeof(u));
        return true;
    }

    bool expect_i32(int32_t want) {
        int32_t got;
        return read_i32(&got) && got == want;
    }

    // Skips n bytes, or fails when fewer remain.
    bool skip(uint64_t n) {
        if (n > (uint64_t)remaining()) {
            return false;
        }
        pos += (size_t)n;
        return true;
    }
};

bool check_header(field_reader & r) {
    uint32_t magic;
    if (!r.read_u32(&magic) || magic != k_magic) {
        return false;
    }

    int32_t type_length;
    if (!r.read_i32(&type_length) || type_length < 1 || type_length > k_max_model_type_length) {
        return false;
    }
    if (!r.skip((uint64_t)type_length)) {
        return false;
    }

    // Version major, minor, patch: only informational.
    if (!r.skip(3 * 4)) {
        return false;
    }

    for (size_t i = 0; i < sizeof(k_hyperparameters) / sizeof(k_hyperparameters[0]); ++i) {
        if (!r.expect_i32(k_hyperparameters[i])) {
            return false;
        }
    }
    return true;
}

// Index into k_tensors of the name, or k_tensor_count when it is none of them.
size_t find_tensor(const uint8_t * name, size_t length) {
    for (size_t i = 0; i < k_tensor_count; ++i) {
        if (strlen(k_tensors[i].name) == length && memcmp(k_tensors[i].name, name, length) == 0) {
            return i;
        }
    }
    return k_tensor_count;
}

// True when no value is a NaN or an infinity: an all-ones exponent field.
bool values_are_finite(const uint8_t * data, uint64_t n_bytes, int32_t type) {
    if (type == k_type_f16) {
        for (uint64_t i = 0; i + 2 <= n_bytes; i += 2) {
            if ((data[i + 1] & 0x7C) == 0x7C) {
                return false;
            }
        }
        return true;
    }
    for (uint64_t i = 0; i + 4 <= n_bytes; i += 4) {
        if ((data[i + 3] & 0x7F) == 0x7F && (data[i + 2] & 0x80) == 0x80) {
            return false;
        }
    }
    return true;
}

struct tensor_data {
    const uint8_t * values;
    uint64_t n_bytes;
};

// Reads one tensor record, marks it in seen and notes where its data lies;
// false on any mismatch.
bool check_tensor(field_reader & r, bool * seen, tensor_data * data) {
    int32_t n_dims, name_length, type;
    if (!r.read_i32(&n_dims) || !r.read_i32(&name_length) || !r.read_i32(&type)) {
        return false;
    }
    if (n_dims < 0 || n_dims > 3 || name_length < 1 || name_length > k_max_name_length) {
        return false;
    }

    int32_t ne[3] = {0, 0, 0};
    for (int32_t i = 0; i < n_dims; ++i) {
        if (!r.read_i32(&ne[i])) {
            return false;
        }
    }

    if ((uint64_t)name_length > (uint64_t)r.remaining()) {
        return false;
    }
    const size_t index = find_tensor(r.data + r.pos, (size_t)name_length);
    r.pos += (size_t)name_length;
    if (index == k_tensor_count || seen[index]) {
        return false;
    }

    const expected_tensor & want = k_tensors[index];
    if (type != want.type || n_dims != want.n_dims) {
        return false;
    }
    uint64_t n_bytes = want.type == k_type_f16 ? 2 : 4;
    for (int32_t i = 0; i < n_dims; ++i) {
        if (ne[i] != want.ne[i]) {
            return false;
        }
        n_bytes *= (uint64_t)want.ne[i];   // expected values are small and positive
    }
    data[index].values = r.data + r.pos;
    data[index].n_bytes = n_bytes;
    if (!r.skip(n_bytes)) {
        return false;
    }
    seen[index] = true;
    return true;
}

}   // namespace

bool vad_model_bytes_are_sound(const uint8_t * bytes, size_t size) {
    if (bytes == nullptr) {
        return false;
    }
    field_reader r = {bytes, size, 0};
    if (!check_header(r)) {
        return false;
    }

    // Records run to the end of the buffer; bytes after the fifteenth fail
    // as a damaged record or a duplicate.
    bool seen[k_tensor_count] = {};
    tensor_data data[k_tensor_count] = {};
    size_t n_seen = 0;
    while (r.remaining() > 0) {
        if (!check_tensor(r, seen, data)) {
            return false;
        }
        ++n_seen;
    }
    if (n_seen != k_tensor_count) {
        return false;
    }
    // Values last, once the structure holds: one pass over the whole file.
    for (size_t i = 0; i < k_tensor_count; ++i) {
        if (!values_are_finite(data[i].values, data[i].n_bytes, k_tensors[i].type)) {
            return false;
        }
    }
    return true;
}

bool read_sound_vad_model(const char * path, uint8_t ** bytes, size_t * size) {
    *bytes = nullptr;
    *size = 0;
    if (path == nullptr) {
        return false;
    }
    uint8_t * buffer = nullptr;
    size_t length = 0;
    if (read_whole_file(path, k_max_file_size, nullptr, k_system_blocks, &buffer, &length) != file_read::ok) {
        return false;
    }
    if (!vad_model_bytes_are_sound(buffer, length)) {
        k_system_blocks.release(buffer);
        return false;
    }
    *bytes = buffer;
    *size = length;
    return true;
}

}   // namespace ktvad
