// Which engine copies this CPU runs, from CPUID and XGETBV. Shared by the
// dispatcher and the configure-time probe that names the copy a one-copy
// build keeps (cmake/engine_pick.cpp), so both apply the same rule.
#ifndef KTVAD_ENGINE_CPU_H
#define KTVAD_ENGINE_CPU_H

#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#else
#error "the engine copies are built for x86-64 with GCC or Clang"
#endif

namespace ktvad {
namespace engine_cpu {

// XCR0: the register state the operating system saves on a switch. Only
// read once CPUID has reported OSXSAVE.
inline unsigned saved_register_state() {
    unsigned xcr0_low, xcr0_high;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    return xcr0_low;
}

// CPUID says the CPU has every extension of x86-64-v3, and XGETBV says the
// operating system saves the SSE and AVX (YMM) registers on a switch.
inline bool runs_x86_64_v3() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return false;
    }
    const unsigned leaf1 = bit_SSE3 | bit_SSSE3 | bit_FMA | bit_CMPXCHG16B | bit_SSE4_1 | bit_SSE4_2 | bit_MOVBE |
        bit_POPCNT | bit_XSAVE | bit_OSXSAVE | bit_AVX | bit_F16C;
    if ((c & leaf1) != leaf1) {
        return false;
    }
    if ((saved_register_state() & 0x6) != 0x6) {
        return false;
    }
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return false;
    }
    const unsigned leaf7 = bit_BMI | bit_AVX2 | bit_BMI2;
    if ((b & leaf7) != leaf7) {
        return false;
    }
    if (!__get_cpuid(0x80000001, &a, &b, &c, &d)) {
        return false;
    }
    return (c & bit_LZCNT) != 0;
}

// x86-64-v3, and CPUID says the CPU has AVX-512 F, CD, VL, DQ and BW, and
// XGETBV says the operating system saves the mask and ZMM registers too.
inline bool runs_x86_64_v4() {
    if (!runs_x86_64_v3()) {
        return false;
    }
    if ((saved_register_state() & 0xe6) != 0xe6) {
        return false;
    }
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return false;
    }
    const unsigned leaf7 = bit_AVX512F | bit_AVX512DQ | bit_AVX512CD | bit_AVX512BW | bit_AVX512VL;
    return (b & leaf7) == leaf7;
}

// False for a name without a check here: such a copy is never picked.
inline bool runs(const char * name) {
    if (strcmp(name, "baseline") == 0) {
        return true;
    }
    if (strcmp(name, "x86-64-v3") == 0) {
        return runs_x86_64_v3();
    }
    if (strcmp(name, "x86-64-v4") == 0) {
        return runs_x86_64_v4();
    }
    return false;
}

// The copy a process picks: the newest (last listed) that this CPU runs, or
// -1 if it runs none of them.
inline int newest_runnable(const char * const * names, int n) {
    int best = n - 1;
    while (best >= 0 && !runs(names[best])) {
        --best;
    }
    return best;
}

}   // namespace engine_cpu
}   // namespace ktvad

#endif
