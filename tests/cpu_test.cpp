// The processor features the vector kernels are chosen by, against the
// compiler's own model of the same processor.
#include <gtest/gtest.h>

#include "core/cpu.h"

namespace {

TEST(Cpu, FeaturesAgreeWithTheCompilersModel) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    EXPECT_EQ(tabrix::cpu::hasSsse3(), bool(__builtin_cpu_supports("ssse3")));
    EXPECT_EQ(tabrix::cpu::hasAvx2(), bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(tabrix::cpu::hasAvx512Bw(),
              bool(__builtin_cpu_supports("avx512f")) && bool(__builtin_cpu_supports("avx512bw")));
    EXPECT_EQ(tabrix::cpu::hasAvx512Vbmi(),
              bool(__builtin_cpu_supports("avx512vbmi")) && bool(__builtin_cpu_supports("avx512bw")));
#else
    EXPECT_FALSE(tabrix::cpu::hasSsse3());
    EXPECT_FALSE(tabrix::cpu::hasAvx2());
    EXPECT_FALSE(tabrix::cpu::hasAvx512Bw());
    EXPECT_FALSE(tabrix::cpu::hasAvx512Vbmi());
#endif
}

}  // namespace
