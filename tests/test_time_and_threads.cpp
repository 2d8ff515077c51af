/*
 * Checks the conversion from hundredths of a second, held as float, to whole milliseconds, and
 * from sample counts to a duration. A single time is multiplied by ten, has a half added and is
 * truncated; a segment converts both its ends this way, is then cut to the audio's duration, and
 * keeps its end at or after its start. The tests are tables of exact integers and share no state,
 * so they run in any order.
 */
#include "ktvad_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ktvad;

namespace {

struct time_case {
    float hundredths;
    int64_t ms;
};

TEST(HundredthsToMs, ConvertsWithOneRoundingAndTruncates) {
    const time_case cases[] = {
        {0.0f, 0},
        {12.0f, 120},
        {250.0f, 2500},
        {1062.0f, 10620},
        {0.04f, 0},                 // 0.9 truncates to 0
        {0.05f, 1},                 // 0.5f + 0.5 is exactly 1
        {-0.04f, 0},                // 0.1 truncates toward zero
        {-0.2f, -1},                // -1.5 truncates toward zero
        {16777215.0f, 167772144},   // float keeps 24 bits of 167772150.5
        {1e7f, 100000000},
    };
    for (const time_case & c : cases) {
        EXPECT_EQ(hundredths_to_ms(c.hundredths), c.ms) << "hundredths " << c.hundredths;
    }
}

// A float to integer cast is undefined outside the target's range, so these inputs need a defined
// result: NaN gives 0 and the rest the nearest limit. 1e30f is finite, which shows that the range
// is checked and not just infinity.
TEST(HundredthsToMs, NonFiniteAndHugeValuesAreClamped) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(hundredths_to_ms(std::nanf("")), 0);
    EXPECT_EQ(hundredths_to_ms(inf), INT64_MAX);
    EXPECT_EQ(hundredths_to_ms(-inf), INT64_MIN);
    EXPECT_EQ(hundredths_to_ms(1e30f), INT64_MAX);
}

TEST(SegmentFromHundredths, EndNeverBeforeStart) {
    struct {
        float t0, t1;
        int64_t t0_ms, t1_ms;
    } const cases[] = {
        {12.0f, 250.0f, 120, 2500}, {32.0f, 227.0f, 320, 2270},
        {50.0f, 50.0f, 500, 500},   {50.0f, 49.0f, 500, 500},   // end before start: raised to the start
        {50.0f, 50.04f, 500, 500},                              // both convert to the same millisecond
    };
    for (const auto & c : cases) {
        // INT64_MAX as the duration switches the cut off, leaving only the order of the two ends
        // under test.
        const segment_ms s = segment_from_hundredths(c.t0, c.t1, INT64_MAX);
        EXPECT_EQ(s.t0_ms, c.t0_ms) << c.t0 << "-" << c.t1;
        EXPECT_EQ(s.t1_ms, c.t1_ms) << c.t0 << "-" << c.t1;
    }
}

// The cut applies to converted milliseconds: 710 to 720 hundredths become 7100 and 7200, and both
// drop to 7000, an empty segment at the end of the audio.
TEST(SegmentFromHundredths, BothEndsAreCutToTheAudioDuration) {
    struct {
        float t0, t1;
        int64_t duration_ms, t0_ms, t1_ms;
    } const cases[] = {
        {538.0f, 701.0f, 7000, 5380, 7000},   // the end padded past the audio
        {0.0f, 48.0f, 449, 0, 449},
        {0.0f, 48.0f, 480, 0, 480},   // ends exactly at the last sample
        {0.0f, 48.0f, 481, 0, 480},
        {710.0f, 720.0f, 7000, 7000, 7000},   // starts after the audio
        {50.0f, 49.0f, 400, 400, 400},        // start cut, end raised to it
        {0.0f, 1.0f, 0, 0, 0},
    };
    for (const auto & c : cases) {
        const segment_ms s = segment_from_hundredths(c.t0, c.t1, c.duration_ms);
        EXPECT_EQ(s.t0_ms, c.t0_ms) << c.t0 << "-" << c.t1 << " in " << c.duration_ms;
        EXPECT_EQ(s.t1_ms, c.t1_ms) << c.t0 << "-" << c.t1 << " in " << c.duration_ms;
    }
}

// At 16 kHz a millisecond is 16 samples, so 7199 samples are 449.9 ms and give 449. Rounding down
// keeps a segment cut to this duration from ending after the last sample.
TEST(AudioDurationMs, WholeMillisecondsRoundedDown) {
    EXPECT_EQ(audio_duration_ms(1), 0);
    EXPECT_EQ(audio_duration_ms(15), 0);
    EXPECT_EQ(audio_duration_ms(16), 1);
    EXPECT_EQ(audio_duration_ms(7199), 449);
    EXPECT_EQ(audio_duration_ms(112000), 7000);
    EXPECT_EQ(audio_duration_ms(112015), 7000);
    EXPECT_EQ(audio_duration_ms(INT32_MAX), 134217727);
}

}   // namespace
