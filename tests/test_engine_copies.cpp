// The copies of the engine in one process, called directly: the same
// probabilities on the jfk sample, to within what FMA and another order of
// summation change (1.2e-4 seen, after 136 windows of carried LSTM state).
#include "engine/engine.h"
#include "ktvad_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

using namespace ktvad;

namespace {

struct copy_result {
    std::vector<float> probs;
    int n_segments = -1;
};

copy_result detect_with(const engine_table & e, const std::vector<float> & pcm) {
    copy_result r;
    whisper_vad_context_params params = e.whisper_vad_default_context_params();
    params.n_threads = 1;
    params.use_gpu = false;
    whisper_vad_context * vctx = e.whisper_vad_init_from_file_with_params(ktvad_test::model_path().c_str(), params);
    if (vctx == nullptr) {
        ADD_FAILURE() << e.name << ": the model did not load";
        return r;
    }
    if (e.whisper_vad_detect_speech(vctx, pcm.data(), (int)pcm.size())) {
        const float * probs = e.whisper_vad_probs(vctx);
        r.probs.assign(probs, probs + e.whisper_vad_n_probs(vctx));
        whisper_vad_segments * segments = e.whisper_vad_segments_from_probs(vctx, e.whisper_vad_default_params());
        if (segments != nullptr) {
            r.n_segments = e.whisper_vad_segments_n_segments(segments);
            e.whisper_vad_free_segments(segments);
        }
    } else {
        ADD_FAILURE() << e.name << ": detection failed";
    }
    e.whisper_vad_free(vctx);
    return r;
}

// The names of this build's copies, oldest first, skipping the first ones.
std::vector<const char *> copies_from(int first) {
    std::vector<const char *> names;
    for (int i = first; i < engine_copy_count(); ++i) {
        names.push_back(engine_copy_name(i));
    }
    return names;
}

class EngineCopies : public ::testing::TestWithParam<const char *> {};

// The oldest copy is the baseline the others are held to.
TEST_P(EngineCopies, GivesTheBaselineProbabilitiesOnJfk) {
    const engine_table * baseline = engine_table_for(engine_copy_name(0));
    const engine_table * other = engine_table_for(GetParam());
    ASSERT_NE(baseline, nullptr) << "every x86-64 CPU runs the oldest copy";
    if (other == nullptr) {
        GTEST_SKIP() << "this CPU cannot run the " << GetParam() << " copy";
    }
    const std::vector<float> pcm = ktvad_test::read_pcm16_wav_as_floats(ktvad_test::jfk_wav_path());
    ASSERT_FALSE(pcm.empty());

    const copy_result a = detect_with(*baseline, pcm);
    const copy_result b = detect_with(*other, pcm);
    ASSERT_EQ(a.probs.size(), 344u);
    ASSERT_EQ(b.probs.size(), a.probs.size());
    EXPECT_EQ(a.n_segments, 4);
    EXPECT_EQ(b.n_segments, a.n_segments);
    double largest = 0.0;
    size_t at = 0;
    for (size_t i = 0; i < a.probs.size(); ++i) {
        const double d = fabs((double)a.probs[i] - (double)b.probs[i]);
        if (d > largest) {
            largest = d;
            at = i;
        }
    }
    EXPECT_LE(largest, 2e-4) << "window " << at << ": " << a.probs[at] << " against " << b.probs[at];
    printf("largest probability difference from the baseline copy: %.3g (window %zu)\n", largest, at);
}

INSTANTIATE_TEST_SUITE_P(Copies, EngineCopies, ::testing::ValuesIn(copies_from(1)));
// A one-copy build has nothing to compare.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineCopies);

// Int16 values passed as floats (gain 32768) saturate the LSTM state to NaN
// in many windows; the output layer's ReLU turns that into 0, as ggml's does,
// so every probability is still a number.
class EngineCopyInput : public ::testing::TestWithParam<const char *> {};

TEST_P(EngineCopyInput, UnscaledSamplesGiveNumbers) {
    const engine_table * e = engine_table_for(GetParam());
    if (e == nullptr) {
        GTEST_SKIP() << "this CPU cannot run the " << GetParam() << " copy";
    }
    std::vector<float> pcm = ktvad_test::read_pcm16_wav_as_floats(ktvad_test::jfk_wav_path());
    ASSERT_FALSE(pcm.empty());
    for (float & x : pcm) {
        x *= 32768.0f;
    }
    const copy_result r = detect_with(*e, pcm);
    ASSERT_EQ(r.probs.size(), 344u);
    size_t bad = 0;
    for (size_t i = 0; i < r.probs.size(); ++i) {
        if (!(r.probs[i] >= 0.0f && r.probs[i] <= 1.0f)) {
            ADD_FAILURE_AT(__FILE__, __LINE__) << "window " << i << ": " << r.probs[i];
            if (++bad == 5) {
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, EngineCopyInput, ::testing::ValuesIn(copies_from(0)));

TEST(EngineCopyNames, UnknownNamesHaveNoTable) {
    for (const char * name : {"", "avx2", "x86-64-v5", "native", "Baseline"}) {
        EXPECT_EQ(engine_table_for(name), nullptr) << name;
        EXPECT_FALSE(engine_select_copy(name)) << name;
    }
    EXPECT_EQ(engine_table_for(nullptr), nullptr);
}

}   // namespace
