// Package-merge over at most 299 symbols and 15 levels: a few thousand list
// entries, cheap enough to run for every table of every block.
#include "pack/huffman_encoder.h"

#include <algorithm>
#include <cassert>
#include <vector>

namespace kez {

namespace {

// One list entry of package-merge: a leaf (symbol index into the sorted order)
// or a package of two consecutive entries of the previous level's list.
struct MergeItem {
  uint64_t weight;
  int16_t leaf;  // sorted leaf index, or -1 for a package
};

}  // namespace

void BuildCodeLengths(const uint32_t* freqs, int count, int maxLength, uint8_t* lengths) {
  assert(count <= kMaxAlphabet && maxLength >= 1 && maxLength <= kMaxCodeLength);
  int symbols[kMaxAlphabet];
  int used = 0;
  for (int i = 0; i < count; i++) {
    lengths[i] = 0;
    if (freqs[i] != 0) symbols[used++] = i;
  }
  if (used == 0) return;
  if (used <= 2) {
    for (int i = 0; i < used; i++) lengths[symbols[i]] = 1;
    return;
  }
  assert(used <= (1 << maxLength));
  // Stable order: by frequency, then by symbol.
  std::stable_sort(symbols, symbols + used,
                   [freqs](int a, int b) { return freqs[a] < freqs[b]; });

  // lists[level] holds at most 2 * used - 1 entries. On the heap: up to
  // 140 KB would be too much for the stack of a run near its memory limit,
  // where a refused allocation ends with "Not enough memory" but a stack
  // that cannot grow ends with a crash.
  const int listMax = 2 * used;
  std::vector<MergeItem> storage(static_cast<size_t>(maxLength) * static_cast<size_t>(listMax));
  auto lists = [&](int level) { return storage.data() + static_cast<size_t>(level) * static_cast<size_t>(listMax); };
  int listSize[kMaxCodeLength];

  for (int i = 0; i < used; i++) lists(0)[i] = {freqs[symbols[i]], static_cast<int16_t>(i)};
  listSize[0] = used;
  for (int level = 1; level < maxLength; level++) {
    const MergeItem* prev = lists(level - 1);
    int packages = listSize[level - 1] / 2;
    int li = 0, pi = 0, n = 0;
    MergeItem* out = lists(level);
    while (li < used || pi < packages) {
      uint64_t pw = pi < packages ? prev[2 * pi].weight + prev[2 * pi + 1].weight : 0;
      if (pi >= packages || (li < used && freqs[symbols[li]] <= pw)) {
        out[n++] = {freqs[symbols[li]], static_cast<int16_t>(li)};
        li++;
      } else {
        out[n++] = {pw, -1};
        pi++;
      }
    }
    listSize[level] = n;
  }

  // The first 2 * used - 2 entries of the last list are selected. Each selected
  // leaf adds one bit to its symbol; each selected package selects the next
  // two entries of the level below, which are always a prefix of that list.
  int take = 2 * used - 2;
  for (int level = maxLength - 1; level >= 0 && take > 0; level--) {
    int packagesTaken = 0;
    for (int i = 0; i < take; i++) {
      const MergeItem& item = lists(level)[i];
      if (item.leaf >= 0) {
        lengths[symbols[item.leaf]]++;
      } else {
        packagesTaken++;
      }
    }
    take = 2 * packagesTaken;
  }
}

void BuildCanonicalCodes(const uint8_t* lengths, int count, uint16_t* codes) {
  uint32_t lengthCount[kMaxCodeLength + 1] = {};
  for (int i = 0; i < count; i++) lengthCount[lengths[i] & 15]++;
  lengthCount[0] = 0;
  uint32_t next[kMaxCodeLength + 2] = {};
  uint32_t code = 0;
  for (int len = 1; len <= kMaxCodeLength; len++) {
    code = (code + lengthCount[len - 1]) << 1;
    next[len] = code;
  }
  for (int i = 0; i < count; i++) {
    int len = lengths[i] & 15;
    codes[i] = len ? static_cast<uint16_t>(next[len]++) : 0;
  }
}

uint64_t CodedBits(const uint32_t* freqs, const uint8_t* lengths, int count) {
  uint64_t bits = 0;
  for (int i = 0; i < count; i++) bits += uint64_t{freqs[i]} * lengths[i];
  return bits;
}

uint32_t KraftSum(const uint8_t* lengths, int count) {
  uint32_t sum = 0;
  for (int i = 0; i < count; i++) {
    if (lengths[i]) sum += 1u << (kMaxCodeLength - lengths[i]);
  }
  return sum;
}

}  // namespace kez
