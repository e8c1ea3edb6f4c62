#include "core/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#if __has_include(<sys/platform/x86.h>)
// The header is C: it spells its boolean type _Bool, which clang's C++ lacks.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#else
#include <cpuid.h>
#endif
#endif

namespace tabrix::cpu {

#if defined(__x86_64__) || defined(__i386__)

namespace {

struct Features {
    bool ssse3 = false, avx2 = false, avx512Bw = false, avx512Vbmi = false;
};

#if __has_include(<sys/platform/x86.h>)
// The C library has asked the processor already, at its own start.
Features detect() {
    Features f;
    f.ssse3 = CPU_FEATURE_ACTIVE(SSSE3);
    f.avx2 = CPU_FEATURE_ACTIVE(AVX2);
    f.avx512Bw = CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW);
    f.avx512Vbmi = f.avx512Bw && CPU_FEATURE_ACTIVE(AVX512_VBMI);
    return f;
}
#else
Features detect() {
    Features f;
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    f.ssse3 = c & bit_SSSE3;
    if (!(c & bit_OSXSAVE)) return f;
    // Which register files the system saves on a switch.
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const bool ymm = (lo & 0x6) == 0x6;
    const bool zmm = ymm && (lo & 0xE0) == 0xE0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    f.avx2 = ymm && (b & bit_AVX2);
    f.avx512Bw = zmm && (b & bit_AVX512F) && (b & bit_AVX512BW);
    f.avx512Vbmi = f.avx512Bw && (c & bit_AVX512VBMI);
    return f;
}
#endif

const Features& features() {
    static const Features f = detect();
    return f;
}

}  // namespace

bool hasSsse3() { return features().ssse3; }
bool hasAvx2() { return features().avx2; }
bool hasAvx512Bw() { return features().avx512Bw; }
bool hasAvx512Vbmi() { return features().avx512Vbmi; }

#else

bool hasSsse3() { return false; }
bool hasAvx2() { return false; }
bool hasAvx512Bw() { return false; }
bool hasAvx512Vbmi() { return false; }

#endif

}  // namespace tabrix::cpu
