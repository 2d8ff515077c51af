// Segmentation of sample buffers and the result documents, through the
// shared library.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace ktvad_test;

namespace {

// Shared by the argument test and the independence test, which expect this exact text both inside
// the error document and, in the former, as the last error.
const char k_pcm_message[] = "pcm is NULL or n_samples <= 0";

// The model is loaded once per suite, not per test, so a test that unloads it has to load it again
// before it ends or the later ones get the no-model error.
class SegmentsPcm : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(ktvad_load(model_path().c_str()), 0) << ktvad_last_error(); }
    static void TearDownTestSuite() { ktvad_unload(); }
};

// Its core: each path once, cheap enough for an emulated CPU and memcheck
// (run_core_tests.sh).
class SegmentsPcmCore : public SegmentsPcm {};

TEST_F(SegmentsPcm, JfkSampleGivesTheKnownSegments) {
    const std::vector<float> speech = read_pcm16_wav_as_floats(jfk_wav_path());
    // 11 seconds at 16 kHz; a wrong sample count would make the comparison with the known segments
    // meaningless.
    ASSERT_EQ(speech.size(), 176000u);
    document d(ktvad_segments_pcm(speech.data(), (int)speech.size()));
    EXPECT_EQ(text_of(d), jfk_document);
    EXPECT_STREQ(ktvad_last_error(), "no error");
}

TEST_F(SegmentsPcmCore, SilenceGivesAnEmptyList) {
    // The engine works in windows of 512 samples: less than one window, exactly one, one sample
    // into a second, and three seconds (93.75 windows, so the last is partial).
    for (int n : {1, 100, 512, 513, 16000 * 3}) {
        const std::vector<float> silence(n, 0.0f);
        document d(ktvad_segments_pcm(silence.data(), n));
        EXPECT_EQ(text_of(d), "{\"segments\":[]}") << n << " samples";
        EXPECT_STREQ(ktvad_last_error(), "no error");
    }
}

TEST_F(SegmentsPcmCore, BadArgumentsAreReportedBeforeTheModelTest) {
    const float one = 0.0f;
    const struct {
        const float * pcm;
        int n_samples;
    } cases[] = {{nullptr, 100}, {nullptr, 0}, {&one, 0}, {&one, -5}, {&one, INT32_MIN}};
    // The loaded pass comes first because the second unloads. With no model the answer must still
    // be the argument message, which shows the order of the two checks.
    for (bool loaded : {true, false}) {
        if (!loaded) {
            ktvad_unload();
        }
        for (const auto & c : cases) {
            document d(ktvad_segments_pcm(c.pcm, c.n_samples));
            EXPECT_EQ(text_of(d), error_document(k_pcm_message)) << c.n_samples;
            EXPECT_EQ(std::string(ktvad_last_error()), k_pcm_message);
        }
    }
    ASSERT_EQ(ktvad_load(model_path().c_str()), 0);
}

TEST_F(SegmentsPcmCore, NoModelDocumentCarriesTheRawEmDash) {
    ktvad_unload();
    // Valid arguments, so the call gets past the argument check and fails on the model.
    const float samples[16] = {};
    document d(ktvad_segments_pcm(samples, 16));
    ASSERT_NE(d, nullptr);
    EXPECT_NE(std::strstr(d.get(), "\xE2\x80\x94"), nullptr) << d.get();
    // A backslash and a u, the start of a JSON escape: the dash must appear as its three UTF-8
    // bytes.
    EXPECT_EQ(std::strstr(d.get(), "\\u"), nullptr) << d.get();
    EXPECT_EQ(text_of(d), error_document(no_model_message));
    EXPECT_EQ(std::string(ktvad_last_error()), no_model_message);
    ASSERT_EQ(ktvad_load(model_path().c_str()), 0);
}

TEST_F(SegmentsPcm, DocumentsAreIndependentOfEachOtherAndOfTheLastError) {
    const std::vector<float> speech = read_pcm16_wav_as_floats(jfk_wav_path());
    // Raw pointers, so that the test decides when each document is freed while the others are
    // still in use.
    char * first = ktvad_segments_pcm(speech.data(), (int)speech.size());
    char * failure = ktvad_segments_pcm(nullptr, 0);
    char * second = ktvad_segments_pcm(speech.data(), (int)speech.size());
    ASSERT_NE(first, second);
    ktvad_free_string(first);
    // Read after the first is freed: equal text must not mean shared storage.
    EXPECT_STREQ(second, jfk_document);
    ASSERT_EQ(ktvad_load(nullptr), -1);   // changes the last-error text
    EXPECT_EQ(std::string(failure), error_document(k_pcm_message));
    ktvad_free_string(second);
    ktvad_free_string(failure);
    ktvad_free_string(nullptr);
}

TEST_F(SegmentsPcm, OddSamplesGiveAValidDocument) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1e30 is finite but far outside the usual -1 to 1 range of samples.
    for (float value : {nan, inf, -inf, 1e30f}) {
        std::vector<float> samples(16000, value);
        document d(ktvad_segments_pcm(samples.data(), (int)samples.size()));
        const std::string text = text_of(d);
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test: an error document fails it, while any list of segments passes.
        EXPECT_EQ(text.rfind("{\"segments\":[", 0), 0u) << value << ": " << text;
    }
}

}   // namespace
