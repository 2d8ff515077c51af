// Tests for the model file check that runs before the engine's loader.
#include "ktvad_internal.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <direct.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// ---- model image builder ---------------------------------------------------

struct TensorRecord {
    int32_t n_dims;
    std::string name;
    int32_t type;                 // 0 f32, 1 f16, anything else as written
    std::vector<int32_t> dims;    // written in full, whatever n_dims says
    std::optional<int32_t> name_length;   // unset: the name's real length
    std::optional<int64_t> data_bytes;    // unset: elements of dims times element size
};

struct ModelLayout {
    uint32_t magic = 0x67676d6cu;
    std::string model_type = "silero-16k";
    std::optional<int32_t> model_type_length;   // unset: the string's real length
    int32_t version[3] = {5, 1, 2};
    std::vector<int32_t> hparams = {
        512, 64, 4,
        129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3,
        128, 128, 128, 1,
    };
    std::vector<TensorRecord> tensors;
    std::vector<uint8_t> trailing;
};

enum { HP_WINDOW = 0, HP_CONTEXT = 1, HP_LAYERS = 2, HP_ENC0_IN = 3, HP_ENC3_KERNEL = 14,
       HP_LSTM_HIDDEN = 16, HP_FINAL_OUT = 18 };

TensorRecord record(int32_t n_dims, const std::string & name, int32_t type, std::vector<int32_t> dims) {
    TensorRecord t;
    t.n_dims = n_dims;
    t.name = name;
    t.type = type;
    t.dims = std::move(dims);
    return t;
}

ModelLayout silero_v5() {
    ModelLayout s;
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

TensorRecord & tensor_named(ModelLayout & s, const std::string & name) {
    for (TensorRecord & t : s.tensors) {
        if (t.name == name) {
            return t;
        }
    }
    throw std::runtime_error("no tensor " + name);
}

// Serialized image plus, for each byte, whether its value may change freely
// (model type text, version, tensor data) or is checked structure.
struct Image {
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

Image build(const ModelLayout & s) {
    Image img;
    img.put_i32(s.magic);
    img.put_i32(s.model_type_length.value_or(int32_t(s.model_type.size())));
    img.put(s.model_type.data(), s.model_type.size(), true);
    for (int32_t v : s.version) {
        img.put_i32(v, true);
    }
    for (int32_t v : s.hparams) {
        img.put_i32(v);
    }
    for (const TensorRecord & t : s.tensors) {
        img.put_i32(t.n_dims);
        img.put_i32(t.name_length.value_or(int32_t(t.name.size())));
        img.put_i32(t.type);
        int64_t elements = 1;
        for (int32_t d : t.dims) {
            img.put_i32(d);
            elements *= d;
        }
        img.put(t.name.data(), t.name.size(), false);
        const int64_t n = t.data_bytes.value_or(elements * (t.type == 1 ? 2 : 4));
        img.put(std::vector<uint8_t>(size_t(n), 0).data(), size_t(n), true);
    }
    if (!s.trailing.empty()) {
        img.put(s.trailing.data(), s.trailing.size(), false);
    }
    return img;
}

// Checks a copy sized exactly, so a read past the end shows under ASan.
bool sound(const uint8_t * p, size_t n) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    if (n) {
        memcpy(copy.get(), p, n);
    }
    return vad_model_bytes_are_sound(copy.get(), n);
}

bool sound(const std::vector<uint8_t> & v) { return sound(v.data(), v.size()); }

// ---- well-formed images ------------------------------------------------------

TEST(ModelCheck, BuilderMatchesTheRealModelSizeAndIsAccepted) {
    const Image img = build(silero_v5());
    EXPECT_EQ(img.bytes.size(), 885098u);
    EXPECT_TRUE(sound(img.bytes));
}

// Variants the engine loads fine; refusing them would refuse usable models.
struct Variant {
    const char * name;
    std::function<void(ModelLayout &)> change;
};

// Shows the case name instead of a byte dump in failure messages.
void PrintTo(const Variant & v, std::ostream * os) { *os << v.name; }

std::string variant_name(const ::testing::TestParamInfo<Variant> & param_info) {
    return param_info.param.name;
}

class AcceptedVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(AcceptedVariant, IsAccepted) {
    ModelLayout s = silero_v5();
    GetParam().change(s);
    EXPECT_TRUE(sound(build(s).bytes));
}

INSTANTIATE_TEST_SUITE_P(
    ModelCheck, AcceptedVariant,
    ::testing::Values(
        Variant{"TensorsInReverseOrder", [](ModelLayout & s) {
            std::reverse(s.tensors.begin(), s.tensors.end()); }},
        Variant{"OtherVersion", [](ModelLayout & s) {
            s.version[0] = -1; s.version[1] = 0; s.version[2] = 99; }},
        Variant{"OtherModelTypeText", [](ModelLayout & s) { s.model_type = "x"; }},
        Variant{"ModelTypeOf64Bytes", [](ModelLayout & s) { s.model_type.assign(64, 'a'); }}),
    variant_name);

// ---- damaged images --------------------------------------------------------

class RefusedVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(RefusedVariant, IsRefused) {
    ModelLayout s = silero_v5();
    GetParam().change(s);
    EXPECT_FALSE(sound(build(s).bytes));
}

const char kWeightIh[] = "_model.decoder.rnn.weight_ih";
const char kEnc0Weight[] = "_model.encoder.0.reparam_conv.weight";
const char kEnc0Bias[] = "_model.encoder.0.reparam_conv.bias";
const char kFinalBias[] = "_model.decoder.decoder.2.bias";
const char kStft[] = "_model.stft.forward_basis_buffer";

INSTANTIATE_TEST_SUITE_P(
    ModelCheck, RefusedVariant,
    ::testing::Values(
        // header
        Variant{"WrongMagic", [](ModelLayout & s) { s.magic = 0x6c6d6767u; }},
        Variant{"ModelTypeLengthNegative", [](ModelLayout & s) { s.model_type_length = -1; }},
        Variant{"ModelTypeLengthHuge", [](ModelLayout & s) { s.model_type_length = 0x7fffffff; }},
        Variant{"ModelTypeLengthZero", [](ModelLayout & s) { s.model_type.clear(); }},
        Variant{"ModelTypeOf65Bytes", [](ModelLayout & s) { s.model_type.assign(65, 'a'); }},
        Variant{"EncoderLayers0", [](ModelLayout & s) { s.hparams[HP_LAYERS] = 0; }},
        Variant{"EncoderLayers3", [](ModelLayout & s) { s.hparams[HP_LAYERS] = 3; }},
        Variant{"EncoderLayers5", [](ModelLayout & s) { s.hparams[HP_LAYERS] = 5; }},
        Variant{"EncoderLayersNegative", [](ModelLayout & s) { s.hparams[HP_LAYERS] = -1; }},
        Variant{"ThreeLayersWithThreeTriples", [](ModelLayout & s) {
            s.hparams[HP_LAYERS] = 3;
            s.hparams.erase(s.hparams.begin() + 12, s.hparams.begin() + 15); }},
        Variant{"Window256", [](ModelLayout & s) { s.hparams[HP_WINDOW] = 256; }},
        Variant{"Context32", [](ModelLayout & s) { s.hparams[HP_CONTEXT] = 32; }},
        Variant{"Encoder0InChannels128", [](ModelLayout & s) { s.hparams[HP_ENC0_IN] = 128; }},
        Variant{"Encoder3Kernel5", [](ModelLayout & s) { s.hparams[HP_ENC3_KERNEL] = 5; }},
        Variant{"LstmHidden64", [](ModelLayout & s) { s.hparams[HP_LSTM_HIDDEN] = 64; }},
        Variant{"FinalConvOut2", [](ModelLayout & s) { s.hparams[HP_FINAL_OUT] = 2; }},
        // tensor records
        Variant{"NDims5", [](ModelLayout & s) {
            TensorRecord & rec = tensor_named(s, kStft); rec.n_dims = 5; rec.dims = {256, 1, 258, 1, 1}; }},
        Variant{"NDimsNegative", [](ModelLayout & s) { tensor_named(s, kEnc0Bias).n_dims = -1; }},
        Variant{"NDimsOneLess", [](ModelLayout & s) {
            TensorRecord & rec = tensor_named(s, kStft); rec.n_dims = 2; rec.dims = {256, 1}; }},
        Variant{"NDimsOneMoreOfSize1", [](ModelLayout & s) {
            TensorRecord & rec = tensor_named(s, kFinalBias); rec.n_dims = 1; rec.dims = {1}; }},
        Variant{"NameLengthNegative", [](ModelLayout & s) { tensor_named(s, kEnc0Bias).name_length = -5; }},
        Variant{"NameLengthZero", [](ModelLayout & s) { tensor_named(s, kEnc0Bias).name_length = 0; }},
        Variant{"NameLengthHuge", [](ModelLayout & s) { tensor_named(s, kEnc0Bias).name_length = 0x7ffffff0; }},
        Variant{"NameLengthOneShort", [](ModelLayout & s) {
            TensorRecord & rec = tensor_named(s, kEnc0Bias); rec.name_length = int32_t(rec.name.size()) - 1; }},
        Variant{"UnknownName", [](ModelLayout & s) { tensor_named(s, kEnc0Bias).name = "_model.encoder.0.reparam_conv.biaz"; }},
        Variant{"NameTruncated", [](ModelLayout & s) {
            tensor_named(s, kEnc0Bias).name = "_model.encoder.0.reparam_conv.bia"; }},
        Variant{"NameWithTrailingNul", [](ModelLayout & s) {
            tensor_named(s, kEnc0Bias).name.push_back('\0'); }},
        Variant{"DuplicateInPlaceOfAnother", [](ModelLayout & s) {
            s.tensors[1] = s.tensors[3]; }},   // encoder.1 bias twice, encoder.0 bias missing
        Variant{"DuplicateExtra", [](ModelLayout & s) { s.tensors.push_back(s.tensors[0]); }},
        Variant{"UnknownTypeId", [](ModelLayout & s) { tensor_named(s, kEnc0Bias).type = 2; }},
        Variant{"HugeTypeId", [](ModelLayout & s) { tensor_named(s, kEnc0Bias).type = 1000000; }},
        Variant{"NegativeTypeId", [](ModelLayout & s) { tensor_named(s, kEnc0Bias).type = -1; }},
        Variant{"F16WeightStoredAsF32", [](ModelLayout & s) { tensor_named(s, kEnc0Weight).type = 0; }},
        Variant{"F32BiasStoredAsF16", [](ModelLayout & s) { tensor_named(s, kEnc0Bias).type = 1; }},
        Variant{"DimsTransposedSameCount", [](ModelLayout & s) {
            tensor_named(s, kWeightIh).dims = {512, 128}; }},
        Variant{"DimsOtherCount", [](ModelLayout & s) { tensor_named(s, kEnc0Bias).dims = {129}; }},
        Variant{"DimNegative", [](ModelLayout & s) {
            TensorRecord & rec = tensor_named(s, kWeightIh); rec.dims = {-128, -512}; rec.data_bytes = 262144; }},
        Variant{"DimsOverflowInt32", [](ModelLayout & s) {
            TensorRecord & rec = tensor_named(s, kStft);
            rec.dims = {65536, 65536, 258}; rec.data_bytes = 132096; }},
        Variant{"DataOneByteShortThenNextTensor", [](ModelLayout & s) {
            tensor_named(s, kEnc0Bias).data_bytes = 511; }},
        Variant{"DataOneByteLongThenNextTensor", [](ModelLayout & s) {
            tensor_named(s, kEnc0Bias).data_bytes = 513; }},
        Variant{"MissingTensor", [](ModelLayout & s) { s.tensors.pop_back(); }},
        Variant{"MissingFirstTensor", [](ModelLayout & s) { s.tensors.erase(s.tensors.begin()); }},
        Variant{"HeaderOnly", [](ModelLayout & s) { s.tensors.clear(); }},
        Variant{"OneTrailingByte", [](ModelLayout & s) { s.trailing = {0}; }},
        Variant{"TwelveTrailingZeros", [](ModelLayout & s) { s.trailing.assign(12, 0); }}),
    variant_name);

TEST(ModelCheck, EveryCutIsRefused) {
    const Image img = build(silero_v5());
    const std::vector<uint8_t> & b = img.bytes;

    // Every prefix, checked in place: the function may not rely on what
    // follows the given size.
    for (size_t n = 0; n < b.size(); ++n) {
        if (vad_model_bytes_are_sound(b.data(), n)) {
            ADD_FAILURE() << "cut to " << n << " of " << b.size() << " bytes was accepted";
            break;
        }
    }

    // Cuts at, just before and just after each field start, and one byte
    // short of the end, on exactly sized copies.
    std::vector<size_t> cuts;
    for (size_t start : img.field_starts) {
        cuts.push_back(start - 1);   // wraps for 0 and is skipped below
        cuts.push_back(start);
        cuts.push_back(start + 1);
    }
    cuts.push_back(b.size() - 1);
    for (size_t n : cuts) {
        if (n < b.size()) {
            EXPECT_FALSE(sound(b.data(), n)) << "cut to " << n << " bytes";
        }
    }
}

TEST(ModelCheck, ChangingAnyStructureByteIsRefused) {
    Image img = build(silero_v5());
    std::vector<uint8_t> & b = img.bytes;
    for (size_t i = 0; i < b.size(); ++i) {
        if (img.free_byte[i]) {
            continue;
        }
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
            b[i] ^= flip;
            if (vad_model_bytes_are_sound(b.data(), b.size())) {
                ADD_FAILURE() << "byte " << i << " xor " << int(flip) << " was accepted";
            }
            b[i] ^= flip;
        }
    }
    EXPECT_TRUE(sound(b));   // restored
}

TEST(ModelCheck, ChangingFreeBytesIsAccepted) {
    Image img = build(silero_v5());
    for (size_t i = 0; i < img.bytes.size(); ++i) {
        if (img.free_byte[i]) {
            img.bytes[i] = 0xA5;
        }
    }
    EXPECT_TRUE(sound(img.bytes));
}

// Each tensor with one value at its first or last element set to a NaN or an
// infinity is refused; the largest finite values and denormals are not.
TEST(ModelCheck, NonFiniteWeightsAreRefused) {
    const ModelLayout layout = silero_v5();
    const Image img = build(layout);
    const struct {
        uint32_t bits;
        bool finite;
    } f16_values[] = {{0x7C00, false}, {0xFC00, false}, {0x7E00, false}, {0x7C01, false},
                      {0x7BFF, true}, {0xFBFF, true}, {0x0001, true}},
      f32_values[] = {{0x7F800000, false}, {0xFF800000, false}, {0x7FC00000, false},
                      {0x7F800001, false}, {0x7F7FFFFF, true}, {0xFF7FFFFF, true}, {0x00000001, true}};
    for (const TensorRecord & t : layout.tensors) {
        const bool f16 = t.type == 1;
        size_t elements = 1;
        for (int32_t d : t.dims) {
            elements *= size_t(d);
        }
        const size_t width = f16 ? 2 : 4;
        const auto name_at = std::search(img.bytes.begin(), img.bytes.end(), t.name.begin(), t.name.end());
        ASSERT_NE(name_at, img.bytes.end()) << t.name;
        const size_t data = size_t(name_at - img.bytes.begin()) + t.name.size();
        for (size_t at : {data, data + (elements - 1) * width}) {
            const auto & values = f16 ? f16_values : f32_values;
            for (const auto & v : values) {
                std::vector<uint8_t> b = img.bytes;
                for (size_t k = 0; k < width; ++k) {
                    b[at + k] = uint8_t(v.bits >> (8 * k));
                }
                EXPECT_EQ(sound(b), v.finite) << t.name << " at byte " << at << ": 0x" << std::hex << v.bits;
            }
        }
    }
}

TEST(ModelCheck, NullOrEmptyBufferIsRefused) {
    EXPECT_FALSE(vad_model_bytes_are_sound(nullptr, 0));
    EXPECT_FALSE(vad_model_bytes_are_sound(nullptr, 885098));
    const uint8_t one = 0;
    EXPECT_FALSE(vad_model_bytes_are_sound(&one, 0));
}

// Random garbage and random damage to a valid image; run under ASan/UBSan
// this is where an unchecked read or overflow shows.
TEST(ModelCheck, RandomDamageIsRefusedSafely) {
    const Image img = build(silero_v5());
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state]() {
        state ^= state << 13; state ^= state >> 7; state ^= state << 17;
        return state;
    };
    std::vector<uint8_t> damaged = img.bytes;
    for (int round = 0; round < 300; ++round) {
        // Damage a structure byte, then cut somewhere past it.
        size_t at;
        do {
            at = size_t(next() % damaged.size());
        } while (img.free_byte[at]);
        const uint8_t was = damaged[at];
        damaged[at] = uint8_t(was ^ (1u + next() % 255));
        const size_t n = at + 1 + size_t(next() % (damaged.size() - at));
        EXPECT_FALSE(sound(damaged.data(), n)) << "round " << round << ", byte " << at;
        damaged[at] = was;
    }
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> b(size_t(next() % 4096));
        for (uint8_t & v : b) {
            v = uint8_t(next());
        }
        if (b.size() >= 4) {   // give the header a chance to parse
            b[0] = 0x6c; b[1] = 0x6d; b[2] = 0x67; b[3] = 0x67;
        }
        EXPECT_FALSE(sound(b)) << "round " << round;
    }
}

// ---- the file variant --------------------------------------------------------

// read_sound_vad_model's verdict; an accepted file comes back byte for byte.
bool file_is_sound(const char * path) {
    uint8_t * bytes = reinterpret_cast<uint8_t *>(1);   // must be overwritten
    size_t size = 1;
    const bool ok = read_sound_vad_model(path, &bytes, &size);
    if (!ok) {
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(size, 0u);
        return false;
    }
    FILE * f = fopen(path, "rb");
    std::vector<uint8_t> on_disk(size + 1);
    const size_t n = f != nullptr ? fread(on_disk.data(), 1, on_disk.size(), f) : 0;
    if (f != nullptr) {
        fclose(f);
    }
    EXPECT_EQ(n, size);
    EXPECT_EQ(memcmp(on_disk.data(), bytes, size), 0);
    free(bytes);
    return true;
}

class ModelFile : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo * info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = ::testing::TempDir() + "ktvad_model_check_" + info->name();
#if defined(_WIN32)
        _mkdir(dir_.c_str());
#else
        mkdir(dir_.c_str(), 0700);
#endif
    }
    void TearDown() override {
        for (const std::string & p : written_) {
            remove(p.c_str());
        }
#if defined(_WIN32)
        _rmdir(dir_.c_str());
#else
        rmdir(dir_.c_str());
#endif
    }
    std::string write(const char * name, const std::vector<uint8_t> & bytes) {
        const std::string path = dir_ + "/" + name;
        FILE * f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        if (f && !bytes.empty()) {
            EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        if (f) {
            fclose(f);
        }
        written_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> written_;
};

TEST_F(ModelFile, WellFormedFileIsAccepted) {
    EXPECT_TRUE(file_is_sound(write("good.bin", build(silero_v5()).bytes).c_str()));
}

TEST_F(ModelFile, DamagedOrUnreadableFilesAreRefused) {
    std::vector<uint8_t> cut = build(silero_v5()).bytes;
    cut.pop_back();
    ModelLayout no_tensors = silero_v5();
    no_tensors.tensors.clear();

    EXPECT_FALSE(file_is_sound(nullptr));
    EXPECT_FALSE(file_is_sound((dir_ + "/missing.bin").c_str()));
    EXPECT_FALSE(file_is_sound(dir_.c_str())) << "a directory";
    EXPECT_FALSE(file_is_sound(write("empty.bin", {}).c_str()));
    EXPECT_FALSE(file_is_sound(write("cut.bin", cut).c_str()));
    EXPECT_FALSE(file_is_sound(write("header.bin", build(no_tensors).bytes).c_str()));
}

TEST(ModelCheckRealModel, IsAccepted) {
    const char * path = getenv("KTVAD_TEST_MODEL");
    if (path == nullptr || *path == '\0') {
        GTEST_SKIP() << "KTVAD_TEST_MODEL is not set";
    }
    FILE * f = fopen(path, "rb");
    if (f == nullptr) {
        GTEST_SKIP() << "no model file at " << path;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    fclose(f);

    EXPECT_TRUE(file_is_sound(path));
    EXPECT_TRUE(sound(bytes));
    // The same file one byte short, or with one byte more, is not.
    ASSERT_FALSE(bytes.empty());
    EXPECT_FALSE(sound(bytes.data(), bytes.size() - 1));
    bytes.push_back(0);
    EXPECT_FALSE(sound(bytes));
}

}  // namespace
