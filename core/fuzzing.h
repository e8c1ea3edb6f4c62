// Fuzzing builds let mutated data past checksums, so that the code behind a
// chunk CRC or an Adler-32 trailer is reached at all; every other build
// checks them.
#pragma once

namespace tabrix {

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr bool kVerifyChecksums = false;
#else
inline constexpr bool kVerifyChecksums = true;
#endif

}  // namespace tabrix
