// Tests for the model file check that runs before the engine's loader.
#include "ktvad_internal.h"
#include "model_builder.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ktvad;
using namespace ktvad_test;

namespace {

// Checks a copy sized exactly, so a read past the end shows under ASan.
bool sound(const uint8_t * p, size_t n) {
    // A size of 0 still allocates one byte, so the check gets a valid pointer together with size
    // 0; a null pointer is tried on its own in NullOrEmptyBufferIsRefused.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (n) {
        memcpy(copy.get(), p, n);
    }
    return vad_model_bytes_are_sound(copy.get(), n);
}

// Goes through the copying overload because a vector may own more capacity than its size, and a
// read into that spare room could go unnoticed.
bool sound(const std::vector<uint8_t> & v) {
    return sound(v.data(), v.size());
}

// ---- well-formed images ------------------------------------------------------

TEST(ModelCheck, BuilderMatchesTheRealModelSizeAndIsAccepted) {
    // The variants, cuts and byte changes below all start from this layout. If the unmodified
    // image were refused, a refusal there would prove nothing about the change made to it.
    const model_image img = build(silero_v6_2());
    EXPECT_EQ(img.bytes.size(), 885098u);
    EXPECT_TRUE(sound(img.bytes));
}

// Variants the engine loads fine; refusing them would refuse usable models.
struct model_variant {
    // Becomes the last part of the generated test name through variant_name, so it has to be
    // unique within its suite and use only letters, digits and underscores.
    const char * name;
    // Edits the layout before build() turns it into bytes, so a case can alter a field without
    // knowing its offset in the image.
    std::function<void(model_layout &)> change;
};

// Shows the case name instead of a byte dump in failure messages.
void PrintTo(const model_variant & v, std::ostream * os) {
    *os << v.name;
}

// Without this generator googletest would number the cases 0, 1, 2 and so on, and a failing
// variant could not be told from its test name.
std::string variant_name(const ::testing::TestParamInfo<model_variant> & param_info) {
    return param_info.param.name;
}

class AcceptedVariant : public ::testing::TestWithParam<model_variant> {};

// Each case edits its own fresh layout, so changes do not add up from one case to the next.
TEST_P(AcceptedVariant, IsAccepted) {
    model_layout s = silero_v6_2();
    GetParam().change(s);
    EXPECT_TRUE(sound(build(s).bytes));
}

// The model type may be any text of 1 to 64 bytes as far as these cases go: one byte and exactly
// 64 pass here, while none and 65 are refused in the next suite.
INSTANTIATE_TEST_SUITE_P(
    ModelCheck, AcceptedVariant,
    ::testing::Values(model_variant{"TensorsInReverseOrder",
                                    [](model_layout & s) { std::reverse(s.tensors.begin(), s.tensors.end()); }},
                      model_variant{"OtherVersion",
                                    [](model_layout & s) {
                                        // Three unlike values, one of them negative, show that the
                                        // version does not decide the verdict.
                                        s.version[0] = -1;
                                        s.version[1] = 0;
                                        s.version[2] = 99;
                                    }},
                      model_variant{"OtherModelTypeText", [](model_layout & s) { s.model_type = "x"; }},
                      model_variant{"ModelTypeOf64Bytes", [](model_layout & s) { s.model_type.assign(64, 'a'); }}),
    variant_name);

// ---- damaged images --------------------------------------------------------

class RefusedVariant : public ::testing::TestWithParam<model_variant> {};

// Mirrors IsAccepted with the opposite expectation. Each case breaks one rule and keeps the rest
// of the layout as it was where it can, so a wrong acceptance points at the rule that is not
// enforced.
TEST_P(RefusedVariant, IsRefused) {
    model_layout s = silero_v6_2();
    GetParam().change(s);
    EXPECT_FALSE(sound(build(s).bytes));
}

// Tensors are looked up by name, so most cases do not depend on the order in which the layout
// lists them. The names must match the layout's spelling exactly.
const char k_weight_ih[] = "_model.decoder.rnn.weight_ih";
const char k_enc0_weight[] = "_model.encoder.0.reparam_conv.weight";
const char k_enc0_bias[] = "_model.encoder.0.reparam_conv.bias";
const char k_final_bias[] = "_model.decoder.decoder.2.bias";
const char k_stft[] = "_model.stft.forward_basis_buffer";

// Where a wrong field could also upset a size further on, a case adjusts the other fields to agree
// with it. That way the field itself has to be checked, and a later mismatch cannot refuse the
// image in its place.
INSTANTIATE_TEST_SUITE_P(
    ModelCheck, RefusedVariant,
    ::testing::Values(
        // header
        model_variant{"WrongMagic", [](model_layout & s) { s.magic = 0x6c6d6767u; }},
        model_variant{"ModelTypeLengthNegative", [](model_layout & s) { s.model_type_length = -1; }},
        model_variant{"ModelTypeLengthHuge", [](model_layout & s) { s.model_type_length = 0x7fffffff; }},
        model_variant{"ModelTypeLengthZero", [](model_layout & s) { s.model_type.clear(); }},
        model_variant{"ModelTypeOf65Bytes", [](model_layout & s) { s.model_type.assign(65, 'a'); }},
        model_variant{"EncoderLayers0", [](model_layout & s) { s.hparams[k_hp_layers] = 0; }},
        model_variant{"EncoderLayers3", [](model_layout & s) { s.hparams[k_hp_layers] = 3; }},
        model_variant{"EncoderLayers5", [](model_layout & s) { s.hparams[k_hp_layers] = 5; }},
        model_variant{"EncoderLayersNegative", [](model_layout & s) { s.hparams[k_hp_layers] = -1; }},
        model_variant{"ThreeLayersWithThreeTriples",
                      [](model_layout & s) {
                          // Unlike EncoderLayers3, which leaves the header's length alone, this
                          // also removes the three values at indexes 12 to 14. The header then
                          // agrees with its own count of 3, and only the count itself is wrong.
                          s.hparams[k_hp_layers] = 3;
                          s.hparams.erase(s.hparams.begin() + 12, s.hparams.begin() + 15);
                      }},
        model_variant{"Window256", [](model_layout & s) { s.hparams[k_hp_window] = 256; }},
        model_variant{"Context32", [](model_layout & s) { s.hparams[k_hp_context] = 32; }},
        model_variant{"Encoder0InChannels128", [](model_layout & s) { s.hparams[k_hp_enc0_in] = 128; }},
        model_variant{"Encoder3Kernel5", [](model_layout & s) { s.hparams[k_hp_enc3_kernel] = 5; }},
        model_variant{"LstmHidden64", [](model_layout & s) { s.hparams[k_hp_lstm_hidden] = 64; }},
        model_variant{"FinalConvOut2", [](model_layout & s) { s.hparams[k_hp_final_out] = 2; }},
        // tensor records
        model_variant{"NDims5",
                      [](model_layout & s) {
                          // The two added sizes of 1 leave the element count at 256 * 258 = 66048,
                          // so only the number of dimensions gives the record away.
                          tensor_record & rec = tensor_named(s, k_stft);
                          rec.n_dims = 5;
                          rec.dims = {256, 1, 258, 1, 1};
                      }},
        model_variant{"NDimsNegative", [](model_layout & s) { tensor_named(s, k_enc0_bias).n_dims = -1; }},
        model_variant{"NDimsOneLess",
                      [](model_layout & s) {
                          // The count and the list shrink together, so the record agrees with
                          // itself and has to be compared with the shape expected for this tensor.
                          tensor_record & rec = tensor_named(s, k_stft);
                          rec.n_dims = 2;
                          rec.dims = {256, 1};
                      }},
        model_variant{"NDimsOneMoreOfSize1",
                      [](model_layout & s) {
                          // A dimension of size 1 does not change the number of elements, so a
                          // check of the data size alone would let this pass.
                          tensor_record & rec = tensor_named(s, k_final_bias);
                          rec.n_dims = 1;
                          rec.dims = {1};
                      }},
        model_variant{"NameLengthNegative", [](model_layout & s) { tensor_named(s, k_enc0_bias).name_length = -5; }},
        model_variant{"NameLengthZero", [](model_layout & s) { tensor_named(s, k_enc0_bias).name_length = 0; }},
        model_variant{"NameLengthHuge",
                      [](model_layout & s) { tensor_named(s, k_enc0_bias).name_length = 0x7ffffff0; }},
        model_variant{"NameLengthOneShort",
                      [](model_layout & s) {
                          // The length field disagrees with the name by a single character, the
                          // smallest error a reader that trusts the field could make.
                          tensor_record & rec = tensor_named(s, k_enc0_bias);
                          rec.name_length = int32_t(rec.name.size()) - 1;
                      }},
        model_variant{
            "UnknownName",
            [](model_layout & s) { tensor_named(s, k_enc0_bias).name = "_model.encoder.0.reparam_conv.biaz"; }},
        model_variant{
            "NameTruncated",
            [](model_layout & s) { tensor_named(s, k_enc0_bias).name = "_model.encoder.0.reparam_conv.bia"; }},
        model_variant{"NameWithTrailingNul",
                      [](model_layout & s) { tensor_named(s, k_enc0_bias).name.push_back('\0'); }},
        model_variant{
            "DuplicateInPlaceOfAnother",
            [](model_layout & s) { s.tensors[1] = s.tensors[3]; }},   // encoder.1 bias twice, encoder.0 bias missing
        model_variant{"DuplicateExtra", [](model_layout & s) { s.tensors.push_back(s.tensors[0]); }},
        model_variant{"UnknownTypeId", [](model_layout & s) { tensor_named(s, k_enc0_bias).type = 2; }},
        model_variant{"HugeTypeId", [](model_layout & s) { tensor_named(s, k_enc0_bias).type = 1000000; }},
        model_variant{"NegativeTypeId", [](model_layout & s) { tensor_named(s, k_enc0_bias).type = -1; }},
        model_variant{"F16WeightStoredAsF32", [](model_layout & s) { tensor_named(s, k_enc0_weight).type = 0; }},
        model_variant{"F32BiasStoredAsF16", [](model_layout & s) { tensor_named(s, k_enc0_bias).type = 1; }},
        model_variant{"DimsTransposedSameCount",
                      [](model_layout & s) {
                          // Both orders hold 65536 elements, so the data size fits and only a
                          // comparison dimension by dimension can refuse it.
                          tensor_named(s, k_weight_ih).dims = {512, 128};
                      }},
        model_variant{"DimsOtherCount", [](model_layout & s) { tensor_named(s, k_enc0_bias).dims = {129}; }},
        model_variant{"DimNegative",
                      [](model_layout & s) {
                          // The signs cancel: -128 * -512 = 65536 elements, and at 4 bytes each
                          // that is the 262144 bytes set below. A check that looks only at the
                          // product would accept this record.
                          tensor_record & rec = tensor_named(s, k_weight_ih);
                          rec.dims = {-128, -512};
                          rec.data_bytes = 262144;
                      }},
        model_variant{"DimsOverflowInt32",
                      [](model_layout & s) {
                          // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and keeps the whole
                          // product at 0. The data stays at its proper 132096 bytes (66048
                          // elements of 2 bytes), so nothing after this record moves.
                          tensor_record & rec = tensor_named(s, k_stft);
                          rec.dims = {65536, 65536, 258};
                          rec.data_bytes = 132096;
                      }},
        model_variant{"DataOneByteShortThenNextTensor",
                      [](model_layout & s) { tensor_named(s, k_enc0_bias).data_bytes = 511; }},
        model_variant{"DataOneByteLongThenNextTensor",
                      [](model_layout & s) { tensor_named(s, k_enc0_bias).data_bytes = 513; }},
        model_variant{"MissingTensor", [](model_layout & s) { s.tensors.pop_back(); }},
        model_variant{"MissingFirstTensor", [](model_layout & s) { s.tensors.erase(s.tensors.begin()); }},
        model_variant{"HeaderOnly", [](model_layout & s) { s.tensors.clear(); }},
        model_variant{"OneTrailingByte", [](model_layout & s) { s.trailing = {0}; }},
        model_variant{"TwelveTrailingZeros", [](model_layout & s) { s.trailing.assign(12, 0); }}),
    variant_name);

// Runs two passes because each finds a different fault. The first tries every length but has the
// rest of the image lying behind the cut; the second has nothing behind the cut, but tries only
// chosen lengths, since copying every prefix would move some 390 GB.
TEST(ModelCheck, EveryCutIsRefused) {
    const model_image img = build(silero_v6_2());
    const std::vector<uint8_t> & b = img.bytes;

    // Every prefix, checked in place: the function may not rely on what
    // follows the given size.
    for (size_t n = 0; n < b.size(); ++n) {
        // Calls the function directly instead of sound(): the valid bytes after n stay in memory,
        // so a read past n would find good data and could lead to a wrong acceptance.
        if (vad_model_bytes_are_sound(b.data(), n)) {
            ADD_FAILURE() << "cut to " << n << " of " << b.size() << " bytes was accepted";
            // One report is enough; a check that ignored the size would otherwise fail hundreds of
            // thousands of times.
            break;
        }
    }

    // Cuts at, just before and just after each field start, and one byte
    // short of the end, on exactly sized copies.
    std::vector<size_t> cuts;
    // Field boundaries are where a reader moves from one bounds check to the next, so an error of
    // one byte shows there first.
    for (size_t start : img.field_starts) {
        cuts.push_back(start - 1);   // wraps for 0 and is skipped below
        cuts.push_back(start);
        cuts.push_back(start + 1);
    }
    cuts.push_back(b.size() - 1);
    for (size_t n : cuts) {
        // Drops the wrapped value, and also any length that is not shorter than the image, which
        // would not be a cut.
        if (n < b.size()) {
            EXPECT_FALSE(sound(b.data(), n)) << "cut to " << n << " bytes";
        }
    }
}

// Structure bytes are those the builder does not mark in free_byte. Together with
// ChangingFreeBytesIsAccepted this pins the check from both sides: the marked bytes may change,
// the others may not.
TEST(ModelCheck, ChangingAnyStructureByteIsRefused) {
    model_image img = build(silero_v6_2());
    std::vector<uint8_t> & b = img.bytes;
    for (size_t i = 0; i < b.size(); ++i) {
        if (img.free_byte[i]) {
            continue;
        }
        // The lowest bit makes the smallest change to a byte; the highest turns a number negative
        // when the byte is the top one of a little-endian integer.
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
            b[i] ^= flip;
            if (vad_model_bytes_are_sound(b.data(), b.size())) {
                ADD_FAILURE() << "byte " << i << " xor " << int(flip) << " was accepted";
            }
            // A second xor with the same bit undoes the first, so each flip is tried alone and the
            // large image need not be copied for every byte.
            b[i] ^= flip;
        }
    }
    EXPECT_TRUE(sound(b));   // restored
}

TEST(ModelCheck, ChangingFreeBytesIsAccepted) {
    model_image img = build(silero_v6_2());
    for (size_t i = 0; i < img.bytes.size(); ++i) {
        if (img.free_byte[i]) {
            // A weight filled with this byte stays finite: 0xA5A5 has half-precision exponent 9 of
            // 31, and 0xA5A5A5A5 has single-precision exponent 75 of 255. A filler with all
            // exponent bits set, such as 0xFF, would be refused as a NaN.
            img.bytes[i] = 0xA5;
        }
    }
    EXPECT_TRUE(sound(img.bytes));
}

// Each tensor with one value at its first or last element set to a NaN or an
// infinity is refused; the largest finite values and denormals are not.
TEST(ModelCheck, NonFiniteWeightsAreRefused) {
    const model_layout layout = silero_v6_2();
    const model_image img = build(layout);
    // Raw bit patterns, in the same order in both tables: plus and minus infinity, a quiet and a
    // signalling NaN, the largest finite value of each sign, and the smallest denormal. 0x7BFF and
    // 0x7C00 are neighbours, so the limit is tested on both sides.
    const struct {
        uint32_t bits;
        bool finite;
    } f16_values[] = {{0x7C00, false}, {0xFC00, false}, {0x7E00, false}, {0x7C01, false},
                      {0x7BFF, true},  {0xFBFF, true},  {0x0001, true}},
      f32_values[] = {{0x7F800000, false}, {0xFF800000, false}, {0x7FC00000, false}, {0x7F800001, false},
                      {0x7F7FFFFF, true},  {0xFF7FFFFF, true},  {0x00000001, true}};
    for (const tensor_record & t : layout.tensors) {
        const bool f16 = t.type == 1;
        const size_t elements = size_t(t.elements());
        const size_t width = size_t(t.element_size());
        const size_t data = tensor_data_offset(img.bytes, t.name);
        // Stops the test if the tensor is not found, because the writes below would otherwise land
        // far outside the image.
        ASSERT_NE(data, SIZE_MAX) << t.name;
        // Both ends are tried to catch a scan that starts late or stops early. With 128 values of
        // 4 bytes the second position is data + 508; with a single element the two positions
        // coincide.
        for (size_t at : {data, data + (elements - 1) * width}) {
            // The two tables must keep the same length. Arrays of different lengths would turn
            // into pointers in this conditional, and the loop below would no longer compile.
            const auto & values = f16 ? f16_values : f32_values;
            for (const auto & v : values) {
                std::vector<uint8_t> b = img.bytes;
                for (size_t k = 0; k < width; ++k) {
                    // Writes the low byte first, as the image stores numbers: 0x7C00 becomes 00
                    // 7C.
                    b[at + k] = uint8_t(v.bits >> (8 * k));
                }
                EXPECT_EQ(sound(b), v.finite) << t.name << " at byte " << at << ": 0x" << std::hex << v.bits;
            }
        }
    }
}

TEST(ModelCheck, NullOrEmptyBufferIsRefused) {
    EXPECT_FALSE(vad_model_bytes_are_sound(nullptr, 0));
    // With a plausible size the null pointer itself has to be noticed before the first read.
    EXPECT_FALSE(vad_model_bytes_are_sound(nullptr, 885098));
    const uint8_t one = 0;
    EXPECT_FALSE(vad_model_bytes_are_sound(&one, 0));
}

// Random garbage and random damage to a valid image; run under ASan/UBSan
// this is where an unchecked read or overflow shows.
TEST(ModelCheck, RandomDamageIsRefusedSafely) {
    const model_image img = build(silero_v6_2());
    // A fixed seed makes a failing round repeat on every run. It must not be zero, since this
    // xorshift generator would then return zero for ever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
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
        // The mask lies between 1 and 255, so the byte is certain to change.
        damaged[at] = uint8_t(was ^ (1u + next() % 255));
        // Gives a length from at + 1 up to the full size, so the damaged byte is always inside the
        // part that is checked. For the last byte the remainder is 0 and the whole image is
        // passed.
        const size_t n = at + 1 + size_t(next() % (damaged.size() - at));
        EXPECT_FALSE(sound(damaged.data(), n)) << "round " << round << ", byte " << at;
        damaged[at] = was;
    }
    for (int round = 0; round < 2000; ++round) {
        // Sizes run from 0 to 4095, so the empty buffer and ones too short for the magic number
        // come up as well.
        std::vector<uint8_t> b(size_t(next() % 4096));
        for (uint8_t & v : b) {
            v = uint8_t(next());
        }
        if (b.size() >= 4) {   // give the header a chance to parse
            // Read with the low byte first these four give 0x67676d6c, the value in the WrongMagic
            // case with its bytes reversed.
            b[0] = 0x6c;
            b[1] = 0x6d;
            b[2] = 0x67;
            b[3] = 0x67;
        }
        EXPECT_FALSE(sound(b)) << "round " << round;
    }
}

// ---- the file variant --------------------------------------------------------

// read_sound_vad_model's verdict; an accepted file comes back byte for byte.
bool file_is_sound(const char * path) {
    uint8_t * bytes = reinterpret_cast<uint8_t *>(1);   // must be overwritten
    // Starts out nonzero like the pointer, so that a failure path which forgets to reset it is
    // noticed.
    size_t size = 1;
    const bool ok = read_sound_vad_model(path, &bytes, &size);
    if (!ok) {
        // A refusal has to leave a null pointer and size 0, so the caller has nothing to release.
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(size, 0u);
        return false;
    }
    const std::vector<uint8_t> on_disk = read_file(path);
    EXPECT_EQ(on_disk.size(), size);
    // The sizes are compared first, which keeps memcmp inside both buffers when they differ.
    EXPECT_TRUE(on_disk.size() == size && memcmp(on_disk.data(), bytes, size) == 0);
    // On success the caller owns the buffer and has to give it back to k_system_blocks, not to
    // free or delete.
    k_system_blocks.release(bytes);
    return true;
}

class ModelFile : public ::testing::Test {
protected:
    std::string write(const char * name, const std::vector<uint8_t> & bytes) const { return dir_.write(name, bytes); }

    // The running test's name goes into the directory name, so tests of this fixture do not share
    // files. The test info is available because googletest builds the fixture while its test is
    // current.
    const temp_dir dir_{
        unique_name(std::string("model_check_") + ::testing::UnitTest::GetInstance()->current_test_info()->name())};
};

TEST_F(ModelFile, WellFormedFileIsAccepted) {
    EXPECT_TRUE(file_is_sound(write("good.bin", build(silero_v6_2()).bytes).c_str()));
}

TEST_F(ModelFile, DamagedOrUnreadableFilesAreRefused) {
    std::vector<uint8_t> cut = build(silero_v6_2()).bytes;
    cut.pop_back();
    model_layout no_tensors = silero_v6_2();
    no_tensors.tensors.clear();

    EXPECT_FALSE(file_is_sound(nullptr));
    EXPECT_FALSE(file_is_sound(dir_.file("missing.bin").c_str()));
    // On Linux a directory can be opened for reading and fail only at the read itself, so this
    // differs from a missing file.
    EXPECT_FALSE(file_is_sound(dir_.path().c_str())) << "a directory";
    EXPECT_FALSE(file_is_sound(write("empty.bin", {}).c_str()));
    EXPECT_FALSE(file_is_sound(write("cut.bin", cut).c_str()));
    EXPECT_FALSE(file_is_sound(write("header.bin", build(no_tensors).bytes).c_str()));
}

// Ties the built images to a real model file: if the builder and the check shared a mistake about
// the format, the tests above could pass and this one fail.
TEST(ModelCheckRealModel, IsAccepted) {
    const char * path = getenv("KTVAD_TEST_MODEL");
    if (path == nullptr || *path == '\0') {
        GTEST_SKIP() << "KTVAD_TEST_MODEL is not set";
    }
    std::vector<uint8_t> bytes;
    try {
        bytes = read_file(path);
    } catch (const std::runtime_error &) {
        // read_file throws when it cannot read the file, which counts as a missing test input and
        // not as a failure of the check.
        GTEST_SKIP() << "no model file at " << path;
    }

    EXPECT_TRUE(file_is_sound(path));
    EXPECT_TRUE(sound(bytes));
    // The same file one byte short, or with one byte more, is not.
    ASSERT_FALSE(bytes.empty());
    // The assertion above matters for this subtraction: with an empty vector, size() - 1 would
    // wrap to a huge length.
    EXPECT_FALSE(sound(bytes.data(), bytes.size() - 1));
    bytes.push_back(0);
    EXPECT_FALSE(sound(bytes));
}

}   // namespace
