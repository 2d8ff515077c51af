// Damaged model files through ktvad_load, and odd audio through both
// segmentation calls, as a host sees them. The model check itself is tested
// byte by byte in test_model_check.cpp; here only what the host gets.
#include "model_builder.h"
#include "test_support.h"
#include "wav_builder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace ktvad_test;

namespace {

// Overwrites four bytes already in b, lowest byte first, as the model format stores its integers:
// 0x67676d6d becomes 6d 6d 67 67. It never grows b, so offset + 4 must not exceed b.size().
void put_i32_at(bytes_t & b, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[offset + i] = (uint8_t)(v >> (8 * i));
    }
}

class DamagedModel : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so a model loaded by one test does not stay loaded for the
    // next.
    void TearDown() override { ktvad_unload(); }
};

TEST_F(DamagedModel, IsRefusedAndLeavesNoModel) {
    const bytes_t model = read_file(model_path());
    // The cuts and patches below index into the file without checking its size; the furthest
    // reaches byte 1166.
    ASSERT_GT(model.size(), 100000u);
    const model_offsets o = offsets_of(silero_v6_2());
    // 8 bytes of magic and length, 10 of "silero-16k", 12 of versions and 76 of hyperparameters
    // put the first tensor at 106. Its three leading fields take 12 bytes, its three dimensions 12
    // and its name 36, which gives 166.
    ASSERT_EQ(o.first_data, 166u) << "layout of the real model changed";
    // The offsets are the real file's: its header is the one the builder writes.
    const bytes_t header = build(silero_v6_2()).bytes;
    ASSERT_TRUE(std::equal(header.begin(), header.begin() + (long)o.first_data, model.begin()))
        << "the real model's header is not silero_v6_2()'s";

    // Keeps the first n bytes. With the offsets above the cuts fall at 4, 8, 18, 30, 106, 166 and
    // 1166, so each but the last ends exactly where a part of the format ends.
    const auto cut = [&](size_t n) { return bytes_t(model.begin(), model.begin() + (long)n); };
    // Works on a copy, so each case carries a single damaged field and the rest of the file stays
    // as it was.
    const auto patched = [&](size_t offset, uint32_t v) {
        bytes_t b = model;
        put_i32_at(b, offset, v);
        return b;
    };
    // The two dims cases hit different dimensions of the first tensor: the huge value replaces the
    // 3 at byte 118, and 0xffffffff, which reads as -1, replaces the 129 at byte 122.
    const struct {
        const char * name;
        bytes_t bytes;
    } cases[] = {
        {"empty", {}},
        {"magic_only", cut(4)},
        {"cut_after_type_length", cut(o.type_text)},
        {"cut_after_type_text", cut(o.versions)},
        {"cut_after_versions", cut(o.hparams)},
        {"cut_after_hparams", cut(o.first_tensor)},
        {"cut_after_tensor_record", cut(o.first_data)},
        {"cut_inside_tensor_data", cut(o.first_data + 1000)},
        {"wrong_magic", patched(0, 0x67676d6du)},
        {"type_length_huge", patched(4, 0x7fffffffu)},
        {"dims_huge", patched(o.first_dims, 0x7fffffffu)},
        {"dims_negative", patched(o.first_dims + 4, 0xffffffffu)},
        {"wav_as_model", read_file(jfk_wav_path())},
    };
    const temp_dir dir(unique_name("damaged_models"));
    std::vector<std::string> paths;
    for (const auto & c : cases) {
        // The case's name is also its file name, so the path in a failure message tells which case
        // failed.
        paths.push_back(dir.file(c.name));
        ASSERT_TRUE(write_file(paths.back(), c.bytes)) << paths.back();
    }
    paths.push_back(::testing::TempDir());   // a directory

    const float silence[1024] = {};
    for (const std::string & path : paths) {
        // A good model goes in before every bad one. Without it the last check would pass even if
        // a refused load left the earlier model in place.
        ASSERT_EQ(ktvad_load(model_path().c_str()), 0) << ktvad_last_error();
        EXPECT_EQ(ktvad_load(path.c_str()), -1) << path;
        EXPECT_EQ(std::string(ktvad_last_error()), "failed to load VAD model: " + path);
        document d(ktvad_segments_pcm(silence, 1024));
        EXPECT_EQ(text_of(d), error_document(no_model_message)) << "the model loaded before is released: " << path;
    }
}

// ---- odd audio -------------------------------------------------------------

// A {"segments":[...]} document whose segments are ordered, do not overlap
// and lie inside the audio; returns the segment count, or -1 after failing.
int check_segments(const std::string & text, size_t n_samples) {
    // With false as the third argument a syntax error gives a discarded value instead of an
    // exception, so bad text fails the test with its content shown.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || doc.size() != 1 || !doc.contains("segments") ||
        !doc["segments"].is_array()) {
        ADD_FAILURE() << "not a segments document: " << text;
        return -1;
    }
    // 16 samples make a millisecond at 16 kHz, and the division rounds down: 48000 samples give
    // 3000 ms, 513 give 32, and a single one gives 0.
    const int64_t duration_ms = (int64_t)(n_samples / 16);
    int64_t previous_end = 0;
    for (const nlohmann::json & s : doc["segments"]) {
        if (!s.is_object() || s.size() != 2 || !s["t0_ms"].is_number_integer() || !s["t1_ms"].is_number_integer()) {
            ADD_FAILURE() << "malformed segment in " << text;
            return -1;
        }
        const int64_t t0 = s["t0_ms"], t1 = s["t1_ms"];
        // Starting previous_end at 0 also rejects a negative first t0. Segments that touch, and
        // segments of zero length, pass.
        if (t0 < previous_end || t1 < t0 || t1 > duration_ms) {
            ADD_FAILURE() << "segment " << t0 << "-" << t1 << " out of order or past " << duration_ms << " ms in "
                          << text;
            return -1;
        }
        previous_end = t1;
    }
    return (int)doc["segments"].size();
}

class OddAudio : public ::testing::Test {
protected:
    // One load serves the whole suite, so the tests here must not unload or replace the model.
    static void SetUpTestSuite() { ASSERT_EQ(ktvad_load(model_path().c_str()), 0) << ktvad_last_error(); }
    static void TearDownTestSuite() { ktvad_unload(); }

    static std::string pcm(const std::vector<float> & s) {
        return text_of(document(ktvad_segments_pcm(s.data(), (int)s.size())));
    }

    // The framework builds a new fixture object for each test, so each test gets its own temp_dir.
    const temp_dir dir{unique_name("odd_audio")};
};

TEST_F(OddAudio, NonFiniteSamplesInsideSpeechGiveAValidDocument) {
    // 3 s of the jfk sample with speech in it; detection is slow under ASan.
    const std::vector<float> jfk = read_pcm16_wav_as_floats(jfk_wav_path());
    // Samples 4800 to 52799, which is 0.3 s to 3.3 s of the recording.
    const std::vector<float> speech(jfk.begin() + 4800, jfk.begin() + 4800 + 48000);
    const std::string clean = pcm(speech);
    // Proves that the undamaged audio has speech for the bad samples to fall into; its document is
    // also the reference for the check that ends each case.
    ASSERT_GT(check_segments(clean, speech.size()), 0) << clean;

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each case must keep first + (count - 1) * step below 48000. The last indices written are
    // 47000, 23999 and 47999.
    const struct {
        const char * name;
        float value;
        size_t first, count, step;
    } cases[] = {
        {"NaN every 1000 samples", nan, 0, 48, 1000},
        {"burst of -inf", -inf, 20000, 4000, 1},
        {"huge values and a last +inf", 3e38f, 30000, 18000, 1},
    };
    for (const auto & c : cases) {
        std::vector<float> samples = speech;
        for (size_t i = 0; i < c.count; ++i) {
            samples[c.first + i * c.step] = c.value;
        }
        // Only the third case matches, and the comparison is exact because both sides are the same
        // float literal. 3e38 is still finite, so this puts one real infinity after the run of
        // huge values.
        samples.back() = c.value == 3e38f ? inf : samples.back();
        // The count is ignored on purpose: bad samples may change which segments are found, but
        // the document must stay well formed and within the audio.
        check_segments(pcm(samples), samples.size());
        EXPECT_STREQ(ktvad_last_error(), "no error") << c.name;

        // The same through a float WAV file.
        const std::string path = dir.file("odd.wav");
        ASSERT_TRUE(write_file(path, float_wav(samples))) << path;
        check_segments(text_of(document(ktvad_segments_file(path.c_str()))), samples.size());

        // Nothing carries over into the next call.
        EXPECT_EQ(pcm(speech), clean) << "after " << c.name;
    }
}

TEST_F(OddAudio, FilesShorterThanOneWindow) {
    // The engine looks at 512-sample windows; shorter files still decode.
    for (size_t n : {1u, 2u, 511u, 512u, 513u}) {
        std::vector<float> loud(n);
        for (size_t i = 0; i < n; ++i) {
            // Flips sign at every sample, so the input is loud without being speech.
            loud[i] = (i % 2 != 0) ? 0.6f : -0.6f;
        }
        const std::string p16 = dir.file("short16.wav"), p32 = dir.file("short32.wav");
        ASSERT_TRUE(write_file(p16, pcm16_wav(std::vector<int16_t>(n, 0)))) << p16;
        ASSERT_TRUE(write_file(p32, float_wav(loud))) << p32;
        // Silence must give exactly the empty list, while the loud file only has to give a valid
        // document, whatever is found in it.
        EXPECT_EQ(text_of(document(ktvad_segments_file(p16.c_str()))), "{\"segments\":[]}") << n;
        check_segments(text_of(document(ktvad_segments_file(p32.c_str()))), n);
        EXPECT_STREQ(ktvad_last_error(), "no error") << n;
    }
}

TEST_F(OddAudio, SingleNonFiniteSample) {
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const std::vector<float> one(1, v);
        EXPECT_EQ(pcm(one), "{\"segments\":[]}") << v;
    }
}

}   // namespace
