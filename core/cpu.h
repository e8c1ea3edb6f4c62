// What the processor offers to the vector kernels, looked up once, when a
// kernel is first chosen: from the C library's record where it has one,
// else through CPUID. The compiler's own CPU model is not used: a start-up
// constructor fills it in every run, and each CPUID instruction costs
// microseconds under a hypervisor, a noticeable part of a small
// conversion's whole run.
#pragma once

namespace tabrix::cpu {

bool hasSsse3();
bool hasAvx2();
// AVX-512 BW (with F), with the system saving the wide registers.
bool hasAvx512Bw();
// AVX-512 VBMI together with BW, with the system saving the wide registers.
bool hasAvx512Vbmi();

}  // namespace tabrix::cpu
