#include "unpack/lz_fast_tables.h"

#include "format/lz_format.h"

namespace kez {

namespace {

using namespace lzformat;

// Fills the quick table of `table` for `quickBits` bits: entry(symbol, length)
// for every prefix that holds a whole code, 0 for the others.
//
// The limits of length i are multiples of 2^(16-i) (a clamped limit acts as
// 65536: a peek with its low bit cleared never reaches 65535), so the first
// quickBits bits decide every code up to that length, and the codes of length
// i fill the prefixes from the previous limit to this one, each code
// 2^(quickBits-i) prefixes in a row.
template <typename Out, typename Entry>
void FillQuick(const HuffmanTable& table, uint32_t quickBits, Out* out, Entry entry) {
  const uint32_t shift = 16 - quickBits;
  const uint32_t size = 1u << quickBits;
  uint32_t prefix = 0;
  for (uint32_t len = 1; len <= quickBits; ++len) {
    uint32_t limit = table.LengthLimit[len] >= 0xFFFF ? 0x10000 : table.LengthLimit[len];
    uint32_t end = limit >> shift;
    const uint32_t run = 1u << (quickBits - len);
    while (prefix < end) {
      uint32_t b = prefix << shift;
      uint32_t idx = table.FirstIndex[len] + ((b - table.LengthLimit[len - 1]) >> (16 - len));
      if (idx >= table.SymbolCount) idx = 0;
      Out value = static_cast<Out>(entry(table.Symbols[idx], len));
      uint32_t stop = prefix + run < end ? prefix + run : end;
      for (; prefix < stop; ++prefix) out[prefix] = value;
    }
  }
  for (; prefix < size; ++prefix) out[prefix] = 0;
}

static_assert(kLowDistanceSlotMin == 10 && kDistanceSlots.extraBits[10] == 4,
              "slots with a low part have at least four extra bits");
static_assert(15 + 18 - 4 < 32 && 15 + 5 < 32, "consumed bits fit five bits");
static_assert(lzformat::kLowSymbols <= 256, "low symbols fit a byte");
static_assert(kFastLowFollowsFrom > ((kDistanceSlots.base[kLowDistanceSlotMin - 1] + 1) << 10 | 1023),
              "entries of the slots below 10 stay below kFastLowFollowsFrom");
static_assert(kDistanceSlots.base[kDistanceSlotCount - 1] + 1 < (1u << 22), "base fits 22 bits");

}  // namespace

void BuildLzFastTables(const HuffmanTable& main, const HuffmanTable& distance,
                       const HuffmanTable& low, const HuffmanTable& repeat, LzFastTables& fast) {
  FillQuick(main, kMainQuickBits, fast.Main, MainFastEntry);
  FillQuick(distance, kDistanceQuickBits, fast.Distance, DistanceFastEntry);
  FillQuick(low, kLowQuickBits, fast.Low, LowFastEntry);
  FillQuick(repeat, kRepeatQuickBits, fast.Repeat, RepeatFastEntry);
}

}  // namespace kez
