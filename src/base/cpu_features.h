// Which instructions the processor offers the run, for the code that has a faster path for
// them. Read from what the C library found at start-up where it says (glibc 2.33 on): asking
// the processor again costs a trap to the hypervisor on a virtual machine, a few
// microseconds each (docs/performance.md).
#pragma once

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
// Its inline functions return C's _Bool, which clang++ does not know in C++.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define FLASHIMG_LIBC_CPU_FEATURES 1
#else
#include <cpuid.h>
#endif
#endif

namespace flashimg {

#if defined(__x86_64__)

// SHA-NI with the SSSE3 and SSE4.1 that its rounds need.
inline bool cpu_has_sha_extensions() {
#if FLASHIMG_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(SHA) && CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1);
#else
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
#endif
}

// AES-NI with the SSSE3 that reverses the ESP32's blocks around it.
inline bool cpu_has_aes() {
#if FLASHIMG_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AES) && CPU_FEATURE_ACTIVE(SSSE3);
#else
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return (c & bit_AES) != 0 && (c & bit_SSSE3) != 0;
#endif
}

// AVX2, with the system saving its registers.
inline bool cpu_has_avx2() {
#if FLASHIMG_LIBC_CPU_FEATURES
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  return __builtin_cpu_supports("avx2");
#endif
}

#endif

}  // namespace flashimg
