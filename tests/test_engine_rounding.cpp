// The engine's rounding to f16 precision on CPUs without F16C
// (whisper_vad_round_f16) against the compiler's conversion to _Float16 and
// back: edge cases, then every sign and exponent of f32 with every pattern of
// the mantissa bits that decide the rounding.
#include "whisper-vad-host.h"

#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <cmath>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

float from_bits(uint32_t bits) {
    float x;
    memcpy(&x, &bits, sizeof x);
    return x;
}

uint32_t to_bits(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

// The conversion: F16C's where the CPU has it (fast), else the compiler's
// own, in software.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("f16c"))) float hardware_conversion(float x) {
    return _cvtsh_ss(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}
#endif

float software_conversion(float x) {
    return (float)(_Float16)x;
}

float (*pick_reference())(float) {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("f16c")) {
        return hardware_conversion;
    }
#endif
    return software_conversion;
}

// The engine rounds whole rows in a loop like this one, which the compiler
// vectorises; not inlined, so that it is compiled as a loop of its own.
__attribute__((noinline)) void round_row(float * y, const float * x, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        y[i] = whisper_vad_round_f16(x[i]);
    }
}

TEST(EngineRounding, EdgesOfTheF16Range) {
    const float two_m24 = std::ldexp(1.0f, -24);
    const struct {
        const char * what;
        float x;
        float expected;
    } cases[] = {
        {"zero", 0.0f, 0.0f},
        {"negative zero", -0.0f, -0.0f},
        {"smallest f16 subnormal", two_m24, two_m24},
        {"half of it: a tie, to even (zero)", two_m24 / 2, 0.0f},
        {"a tie between 1 and 2 steps, to even (2)", 3 * two_m24 / 2, 2 * two_m24},
        {"just under the smallest normal, rounds up to it", std::ldexp(1.0f, -14) - std::ldexp(1.0f, -26),
         std::ldexp(1.0f, -14)},
        {"f32 subnormal", from_bits(0x00000001), 0.0f},
        {"negative f32 subnormal", from_bits(0x80000001), -0.0f},
        {"1 + 2^-11: a tie, to even (1)", 1.0f + std::ldexp(1.0f, -11), 1.0f},
        {"1 + 3*2^-11: a tie, to even (1 + 2^-9)", 1.0f + 3 * std::ldexp(1.0f, -11), 1.0f + std::ldexp(1.0f, -9)},
        {"largest f16", 65504.0f, 65504.0f},
        {"just under the tie past it", 65519.996f, 65504.0f},
        {"the tie past the largest f16: infinity", 65520.0f, INFINITY},
        {"negative, past the largest", -1e6f, -INFINITY},
        {"infinity", INFINITY, INFINITY},
        {"largest f32", from_bits(0x7F7FFFFF), INFINITY},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(to_bits(whisper_vad_round_f16(c.x)), to_bits(c.expected)) << c.what;
    }
    for (const uint32_t nan : {0x7FC00000u, 0x7F800001u, 0xFFC00123u, 0x7FFFFFFFu}) {
        const float y = whisper_vad_round_f16(from_bits(nan));
        EXPECT_TRUE(std::isnan(y)) << std::hex << nan;
        EXPECT_EQ(std::signbit(y), (nan >> 31) != 0) << std::hex << nan;
    }
}

TEST(EngineRounding, EveryExponentAndRoundingPattern) {
    // The low 14 mantissa bits hold the 13 that are dropped and the last one
    // kept (which decides ties); the 9 above them only carry. They take
    // every value under all high patterns listed, for each sign and exponent.
    const uint32_t high_patterns[] = {0x000, 0x001, 0x0FF, 0x100, 0x155, 0x1FE, 0x1FF};
    float (*const reference)(float) = pick_reference();
    std::vector<float> x(1u << 14), y(x.size());
    size_t mismatches = 0;
    for (uint32_t sign_exponent = 0; sign_exponent < 512; ++sign_exponent) {
        for (const uint32_t high : high_patterns) {
            for (uint32_t low = 0; low < x.size(); ++low) {
                x[low] = from_bits(sign_exponent << 23 | high << 14 | low);
            }
            round_row(y.data(), x.data(), x.size());
            for (size_t i = 0; i < x.size(); ++i) {
                const float expected = reference(x[i]);
                const bool same = std::isnan(expected) ? std::isnan(y[i]) && std::signbit(y[i]) == std::signbit(x[i])
                                                       : to_bits(y[i]) == to_bits(expected);
                if (!same && ++mismatches <= 10) {
                    ADD_FAILURE() << std::hex << "x bits " << to_bits(x[i]) << ": got " << to_bits(y[i])
                                  << ", the conversion gives " << to_bits(expected);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

}   // namespace
