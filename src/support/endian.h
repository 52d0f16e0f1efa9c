// Loads and stores of fixed-order integers at any alignment: the archive's
// fields and the filter machine's memory are little-endian, the packed bit
// stream and SHA-1 big-endian. On the hosts we build for a little-endian
// access is one plain move.
#pragma once

#include <cstdint>
#include <cstring>

namespace kez {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define KEZ_BIG_ENDIAN_HOST 1
#endif

namespace endian_detail {
inline uint16_t Swap(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }
inline uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap(uint64_t v) { return __builtin_bswap64(v); }

template <typename T>
inline T Load(const void* p, bool little) {
  T v;
  std::memcpy(&v, p, sizeof v);
#ifdef KEZ_BIG_ENDIAN_HOST
  little = !little;
#endif
  return little ? v : Swap(v);
}

template <typename T>
inline void Store(void* p, T v, bool little) {
#ifdef KEZ_BIG_ENDIAN_HOST
  little = !little;
#endif
  if (!little) v = Swap(v);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace endian_detail

inline uint16_t LoadLe16(const uint8_t* p) { return endian_detail::Load<uint16_t>(p, true); }
inline uint32_t LoadLe32(const uint8_t* p) { return endian_detail::Load<uint32_t>(p, true); }
inline uint64_t LoadLe64(const uint8_t* p) { return endian_detail::Load<uint64_t>(p, true); }
inline uint32_t LoadBe32(const uint8_t* p) { return endian_detail::Load<uint32_t>(p, false); }
inline uint64_t LoadBe64(const uint8_t* p) { return endian_detail::Load<uint64_t>(p, false); }

inline void StoreLe16(uint8_t* p, uint16_t v) { endian_detail::Store(p, v, true); }
inline void StoreLe32(uint8_t* p, uint32_t v) { endian_detail::Store(p, v, true); }
inline void StoreLe64(uint8_t* p, uint64_t v) { endian_detail::Store(p, v, true); }
inline void StoreBe32(uint8_t* p, uint32_t v) { endian_detail::Store(p, v, false); }

}  // namespace kez
