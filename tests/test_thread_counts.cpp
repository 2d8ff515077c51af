// Detection at every worker count the library can choose (1 to 8) gives the
// same probabilities, bit for bit, and the same document, on the copy of the
// engine this process picks. Each count splits the input into other batches
// and hands them to other threads; none of that may change a window's result.
#include "ktvad_internal.h"
#include "test_support.h"

#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace ktvad;
using namespace ktvad_test;

namespace {

struct detection {
    std::string document;
    std::vector<float> probs;
};

// One ktvad_segments_pcm call on a model loaded with n_threads workers, and
// the probabilities it left in the engine context.
detection detect_at(int n_threads, const std::vector<float> & pcm) {
    detection d;
    if (load_model(model_path().c_str(), n_threads) != 0) {
        ADD_FAILURE() << n_threads << " threads: " << ktvad_last_error();
        return d;
    }
    d.document = text_of(document(ktvad_segments_pcm(pcm.data(), (int)pcm.size())));
    model_lock lock;
    whisper_vad_context * engine = loaded_model(lock);
    const float * probs = whisper_vad_probs(engine);
    d.probs.assign(probs, probs + whisper_vad_n_probs(engine));
    return d;
}

// Index of the first probability whose bits differ, or -1.
long first_difference(const std::vector<float> & a, const std::vector<float> & b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        uint32_t x, y;
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        if (x != y) {
            return (long)i;
        }
    }
    return a.size() == b.size() ? -1 : (long)std::min(a.size(), b.size());
}

void expect_same_at_every_count(const char * what, const std::vector<float> & pcm) {
    const detection one = detect_at(1, pcm);
    ASSERT_EQ(one.probs.size(), (pcm.size() + 511) / 512) << what;
    ASSERT_EQ(one.document.rfind("{\"segments\":[{", 0), 0u) << what << ": " << one.document;
    for (int n_threads = 2; n_threads <= 8; ++n_threads) {
        const detection d = detect_at(n_threads, pcm);
        EXPECT_EQ(d.document, one.document) << what << ", " << n_threads << " threads";
        const long at = first_difference(d.probs, one.probs);
        const bool both = at >= 0 && (size_t)at < d.probs.size() && (size_t)at < one.probs.size();
        EXPECT_EQ(at, -1) << what << ", " << n_threads << " threads: " << d.probs.size() << " windows against "
                          << one.probs.size() << " at 1 thread; window " << at << ": " << (both ? d.probs[at] : -1.0f)
                          << " against " << (both ? one.probs[at] : -1.0f);
    }
}

class ThreadCounts : public ::testing::Test {
protected:
    void TearDown() override { ktvad_unload(); }
};

TEST_F(ThreadCounts, ShortInputGivesTheSameProbabilities) {
    expect_same_at_every_count("jfk", read_pcm16_wav_as_floats(jfk_wav_path()));
}

// About three minutes: the jfk sample 16 times, each at another gain so no two
// batches see the same samples, and 300 samples more, so the last batch is
// partial and its last window short.
TEST_F(ThreadCounts, LongInputGivesTheSameProbabilities) {
    const std::vector<float> jfk = read_pcm16_wav_as_floats(jfk_wav_path());
    ASSERT_FALSE(jfk.empty());
    std::vector<float> pcm;
    for (int k = 0; k < 16; ++k) {
        const float gain = 1.0f - 0.05f * (float)k;
        for (float s : jfk) {
            pcm.push_back(s * gain);
        }
    }
    pcm.insert(pcm.end(), jfk.begin(), jfk.begin() + 300);
    expect_same_at_every_count("jfk x16", pcm);
}

}   // namespace
