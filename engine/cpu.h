// The CPU features an engine copy may require, read from CPUID and XGETBV.
// Shared by the dispatcher and the configure-time probe that names the copy
// a one-copy build keeps (pick.cpp), so both apply the same rule. The list
// of copies (engine.cmake) names these features, without the prefix.
#ifndef KTVAD_ENGINE_CPU_H
#define KTVAD_ENGINE_CPU_H

#include <stdint.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#else
#error "the engine copies are built for x86-64 with GCC or Clang"
#endif

namespace ktvad {
namespace engine_cpu {

enum feature : uint64_t {
    SSE3 = 1ull << 0,
    SSSE3 = 1ull << 1,
    SSE4_1 = 1ull << 2,
    SSE4_2 = 1ull << 3,
    POPCNT = 1ull << 4,
    CX16 = 1ull << 5,
    MOVBE = 1ull << 6,
    XSAVE = 1ull << 7,
    LZCNT = 1ull << 8,
    BMI1 = 1ull << 9,
    BMI2 = 1ull << 10,
    // Reported only when the operating system saves the YMM registers.
    AVX = 1ull << 11,
    AVX2 = 1ull << 12,
    FMA = 1ull << 13,
    F16C = 1ull << 14,
    // Reported only when it also saves the mask and ZMM registers.
    AVX512F = 1ull << 15,
    AVX512CD = 1ull << 16,
    AVX512VL = 1ull << 17,
    AVX512DQ = 1ull << 18,
    AVX512BW = 1ull << 19,
};

// XCR0: the register state the operating system saves on a switch. Only
// read once CPUID has reported OSXSAVE.
inline unsigned saved_register_state() {
    unsigned xcr0_low, xcr0_high;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    return xcr0_low;
}

inline uint64_t bit_if(unsigned reg, unsigned bit, feature f) {
    return (reg & bit) != 0 ? (uint64_t)f : 0;
}

// Every feature of this CPU that the operating system lets a program use.
inline uint64_t present() {
    unsigned a, b, c, d;
    uint64_t have = 0;
    unsigned xcr0 = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        have |= bit_if(c, bit_SSE3, SSE3) | bit_if(c, bit_SSSE3, SSSE3) | bit_if(c, bit_SSE4_1, SSE4_1) |
            bit_if(c, bit_SSE4_2, SSE4_2) | bit_if(c, bit_POPCNT, POPCNT) | bit_if(c, bit_CMPXCHG16B, CX16) |
            bit_if(c, bit_MOVBE, MOVBE) | bit_if(c, bit_XSAVE, XSAVE);
        if ((c & bit_OSXSAVE) != 0) {
            xcr0 = saved_register_state();
        }
        if ((xcr0 & 0x6) == 0x6) {
            have |= bit_if(c, bit_AVX, AVX) | bit_if(c, bit_FMA, FMA) | bit_if(c, bit_F16C, F16C);
        }
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        have |= bit_if(b, bit_BMI, BMI1) | bit_if(b, bit_BMI2, BMI2);
        if ((xcr0 & 0x6) == 0x6) {
            have |= bit_if(b, bit_AVX2, AVX2);
        }
        if ((xcr0 & 0xe6) == 0xe6) {
            have |= bit_if(b, bit_AVX512F, AVX512F) | bit_if(b, bit_AVX512CD, AVX512CD) |
                bit_if(b, bit_AVX512VL, AVX512VL) | bit_if(b, bit_AVX512DQ, AVX512DQ) |
                bit_if(b, bit_AVX512BW, AVX512BW);
        }
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) {
        have |= bit_if(c, bit_LZCNT, LZCNT);
    }
    return have;
}

inline bool runs(uint64_t required) {
    return (present() & required) == required;
}

// The copy a process picks: the newest (last listed) whose features this
// CPU has, or -1 if it has none of them.
inline int newest_runnable(const uint64_t * required, int n) {
    const uint64_t have = present();
    int best = n - 1;
    while (best >= 0 && (have & required[best]) != required[best]) {
        --best;
    }
    return best;
}

}   // namespace engine_cpu
}   // namespace ktvad

#endif
