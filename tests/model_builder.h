// The engine's Silero VAD model file format, described once for the tests:
// a layout that a test changes field by field, and the image built from it.
// tests/fuzz/make_seeds.py writes the same format in Python.
//
// Little-endian throughout: magic "lmgg", the model type's length and text,
// three version fields, 19 hyperparameters, then for each tensor its number
// of dimensions, name length, type (0 f32, 1 f16), the dimensions, the name
// and the data.
#ifndef KTVAD_MODEL_BUILDER_H
#define KTVAD_MODEL_BUILDER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ktvad_test {

struct tensor_record {
    int32_t n_dims;
    std::string name;
    int32_t type;                         // 0 f32, 1 f16, anything else as written
    std::vector<int32_t> dims;            // written in full, whatever n_dims says
    std::optional<int32_t> name_length;   // unset: the name's real length
    std::optional<int64_t> data_bytes;    // unset: elements of dims times element size

    int64_t elements() const {
        int64_t n = 1;
        for (int32_t d : dims) {
            n *= d;
        }
        return n;
    }
    int element_size() const { return type == 1 ? 2 : 4; }
};

struct model_layout {
    uint32_t magic = 0x67676d6cu;
    std::string model_type = "silero-16k";
    std::optional<int32_t> model_type_length;   // unset: the string's real length
    int32_t version[3] = {6, 2, 0};
    // clang-format off
    std::vector<int32_t> hparams = {
        512, 64, 4,
        129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3,
        128, 128, 128, 1,
    };
    // clang-format on
    std::vector<tensor_record> tensors;
    std::vector<uint8_t> trailing;
};

// Indices into model_layout::hparams.
enum {
    k_hp_window = 0,
    k_hp_context = 1,
    k_hp_layers = 2,
    k_hp_enc0_in = 3,
    k_hp_enc3_kernel = 14,
    k_hp_lstm_hidden = 16,
    k_hp_final_out = 18
};

inline tensor_record record(int32_t n_dims, const std::string & name, int32_t type, std::vector<int32_t> dims) {
    tensor_record t;
    t.n_dims = n_dims;
    t.name = name;
    t.type = type;
    t.dims = std::move(dims);
    return t;
}

// The layout of the Silero VAD v6.2 model file, tensors in the file's order.
inline model_layout silero_v6_2() {
    model_layout s;
    const int32_t in[4] = {129, 128, 64, 64};
    const int32_t out[4] = {128, 64, 64, 128};
    for (int i = 0; i < 4; ++i) {
        const std::string base = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
        s.tensors.push_back(record(3, base + "weight", 1, {3, in[i], out[i]}));
        s.tensors.push_back(record(1, base + "bias", 0, {out[i]}));
    }
    s.tensors.push_back(record(2, "_model.decoder.rnn.weight_ih", 0, {128, 512}));
    s.tensors.push_back(record(2, "_model.decoder.rnn.weight_hh", 0, {128, 512}));
    s.tensors.push_back(record(1, "_model.decoder.rnn.bias_ih", 0, {512}));
    s.tensors.push_back(record(1, "_model.decoder.rnn.bias_hh", 0, {512}));
    s.tensors.push_back(record(1, "_model.decoder.decoder.2.weight", 1, {128}));
    s.tensors.push_back(record(0, "_model.decoder.decoder.2.bias", 0, {}));
    s.tensors.push_back(record(3, "_model.stft.forward_basis_buffer", 1, {256, 1, 258}));
    return s;
}

inline tensor_record & tensor_named(model_layout & s, const std::string & name) {
    for (tensor_record & t : s.tensors) {
        if (t.name == name) {
            return t;
        }
    }
    throw std::runtime_error("no tensor " + name);
}

// Where the parts before the first tensor's data start in an image of the
// layout (the real file has the same header as silero_v6_2()).
struct model_offsets {
    size_t type_text, versions, hparams, first_tensor, first_dims, first_data;
};

inline model_offsets offsets_of(const model_layout & s) {
    model_offsets o;
    o.type_text = 8;
    o.versions = o.type_text + s.model_type.size();
    o.hparams = o.versions + 12;
    o.first_tensor = o.hparams + 4 * s.hparams.size();
    o.first_dims = o.first_tensor + 12;
    o.first_data = o.first_dims + 4 * s.tensors.at(0).dims.size() + s.tensors.at(0).name.size();
    return o;
}

// Serialized image plus, for each byte, whether its value may change freely
// (model type text, version, tensor data) or is checked structure.
struct model_image {
    std::vector<uint8_t> bytes;
    std::vector<bool> free_byte;
    std::vector<size_t> field_starts;   // every header field, name and data start

    void put(const void * p, size_t n, bool is_free) {
        field_starts.push_back(bytes.size());
        const uint8_t * b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
        free_byte.insert(free_byte.end(), n, is_free);
    }
    void put_i32(int64_t v, bool is_free = false) {
        const uint32_t u = static_cast<uint32_t>(v);
        const uint8_t le[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
        put(le, 4, is_free);
    }
};

inline model_image build(const model_layout & s) {
    model_image img;
    img.put_i32(s.magic);
    img.put_i32(s.model_type_length.value_or(int32_t(s.model_type.size())));
    img.put(s.model_type.data(), s.model_type.size(), true);
    for (int32_t v : s.version) {
        img.put_i32(v, true);
    }
    for (int32_t v : s.hparams) {
        img.put_i32(v);
    }
    for (const tensor_record & t : s.tensors) {
        img.put_i32(t.n_dims);
        img.put_i32(t.name_length.value_or(int32_t(t.name.size())));
        img.put_i32(t.type);
        for (int32_t d : t.dims) {
            img.put_i32(d);
        }
        img.put(t.name.data(), t.name.size(), false);
        const int64_t n = t.data_bytes.value_or(t.elements() * t.element_size());
        img.put(std::vector<uint8_t>(size_t(n), 0).data(), size_t(n), true);
    }
    if (!s.trailing.empty()) {
        img.put(s.trailing.data(), s.trailing.size(), false);
    }
    return img;
}

// Offset of the named tensor's first data byte in a model image (built here
// or read from a file): the name is the last part of the tensor's record.
// SIZE_MAX when no tensor has that name.
inline size_t tensor_data_offset(const std::vector<uint8_t> & image, const std::string & name) {
    const auto at = std::search(image.begin(), image.end(), name.begin(), name.end());
    return at == image.end() ? SIZE_MAX : size_t(at - image.begin()) + name.size();
}

}   // namespace ktvad_test

#endif
