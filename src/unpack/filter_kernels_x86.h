// Standard filter kernels built for AVX2 (filter_kernels_x86.cpp). They are
// entered only where CpuHasAvx2() (crypt/x86_kernels.h) holds and the
// portable paths are not forced; standard_filters.cpp chooses.
#pragma once

#include <cstdint>

#include "crypt/x86_kernels.h"

// Not in the Windows builds: the module's size is bound, and the SSE2 paths
// are most of the gain.
#if KEZ_X86_KERNELS && defined(__SSE2__) && !defined(_WIN32)
#define KEZ_FILTER_KERNELS 1

namespace kez {

// The audio filter for up to four consecutive channels c0 .. c0 + G - 1
// (G = 1..4) of a block of `size` bytes, `channels` channels, q samples per
// channel and the first r channels one more: the same bytes as the portable
// AudioChannels of standard_filters.cpp.
void AudioChannelsAvx2(uint8_t* memory, uint32_t size, uint32_t channels, uint32_t c0, uint32_t G,
                       uint32_t q, uint32_t r);

// The image filter's pixels x .. pixels - 1 when the channels run side by
// side (RgbChannelsTogether of standard_filters.cpp, width a multiple of 3
// from 6 on, pixel x past the first row): channel c's filtered bytes at
// in[c], the output at out, the last output pixel's bytes in left[0..2] on
// entry and on return.
void RgbPixelsAvx2(uint8_t* out, const uint8_t* const in[3], uint32_t x, uint32_t pixels,
                   uint32_t width, uint32_t left[3]);

// The E8 (second 0xE8) and E8E9 (second 0xE9) filters on a block of `size`
// bytes (4 .. kAddressFilterLimit - 1) at `memory`, built for AVX-512 F and
// BW (e8_filter_x86.cpp): entered only where CpuHasAvx512Bw()
// (crypt/cpu_features.h) holds.
void E8FilterAvx512(uint8_t* memory, int32_t size, uint32_t fileOffset, uint8_t second);

}  // namespace kez
#else
#define KEZ_FILTER_KERNELS 0
#endif
