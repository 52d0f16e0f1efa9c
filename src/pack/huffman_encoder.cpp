// Package-merge over at most 299 symbols and 15 levels: a few thousand list
// entries, run for every table of every block (and a solid stream of small
// files has blocks by the thousand).
#include "pack/huffman_encoder.h"

#include <algorithm>
#include <cassert>
#include <memory>

namespace kez {

void BuildCodeLengths(const uint32_t* freqs, int count, int maxLength, uint8_t* lengths) {
  assert(count <= kMaxAlphabet && maxLength >= 1 && maxLength <= kMaxCodeLength);
  // The used symbols by frequency, then by symbol (one sort of 64-bit keys).
  uint64_t keys[kMaxAlphabet];
  int used = 0;
  for (int i = 0; i < count; i++) {
    lengths[i] = 0;
    if (freqs[i] != 0) keys[used++] = uint64_t{freqs[i]} << 16 | static_cast<uint32_t>(i);
  }
  if (used == 0) return;
  if (used <= 2) {
    for (int i = 0; i < used; i++) lengths[keys[i] & 0xFFFF] = 1;
    return;
  }
  assert(used <= (1 << maxLength));
  std::sort(keys, keys + used);

  // Package-merge: the list of each level holds the leaves (in sorted order)
  // merged with the packages of two consecutive entries of the level below,
  // at most 2 * used - 1 entries. Only the weights and which entries are
  // packages are kept: the leaves among the first entries of a list are
  // always the first leaves. On the heap: up to 70 KB would be too much for
  // the stack of a run near its memory limit, where a refused allocation
  // ends with "Not enough memory" but a stack that cannot grow ends with a
  // crash.
  const size_t listMax = 2 * static_cast<size_t>(used);
  auto weights = std::make_unique_for_overwrite<uint64_t[]>(static_cast<size_t>(maxLength) * listMax);
  auto packages = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(maxLength) * listMax);
  int listSize[kMaxCodeLength];

  // The first level's list: the leaves alone.
  uint64_t* leafWeight = weights.get();
  for (int i = 0; i < used; i++) {
    leafWeight[i] = keys[i] >> 16;
    packages[i] = 0;
  }
  listSize[0] = used;
  for (int level = 1; level < maxLength; level++) {
    const uint64_t* prev = weights.get() + static_cast<size_t>(level - 1) * listMax;
    uint64_t* out = weights.get() + static_cast<size_t>(level) * listMax;
    uint8_t* outPackage = packages.get() + static_cast<size_t>(level) * listMax;
    const int packageCount = listSize[level - 1] / 2;
    int li = 0, pi = 0, n = 0;
    // Both sources in order; a leaf goes first on equal weights.
    while (li < used && pi < packageCount) {
      uint64_t pw = prev[2 * pi] + prev[2 * pi + 1];
      if (leafWeight[li] <= pw) {
        out[n] = leafWeight[li++];
        outPackage[n++] = 0;
      } else {
        out[n] = pw;
        outPackage[n++] = 1;
        pi++;
      }
    }
    for (; li < used; li++) {
      out[n] = leafWeight[li];
      outPackage[n++] = 0;
    }
    for (; pi < packageCount; pi++) {
      out[n] = prev[2 * pi] + prev[2 * pi + 1];
      outPackage[n++] = 1;
    }
    listSize[level] = n;
  }

  // The first 2 * used - 2 entries of the last list are selected. Each selected
  // leaf adds one bit to its symbol; each selected package selects the next
  // two entries of the level below, which are always a prefix of that list.
  // The leaves selected at a level are the first ones, so sorted leaf i gets
  // one bit for every level that selects more than i leaves.
  int take = 2 * used - 2;
  int selected[kMaxCodeLength];
  int levels = 0;
  for (int level = maxLength - 1; level >= 0 && take > 0; level--) {
    const uint8_t* isPackage = packages.get() + static_cast<size_t>(level) * listMax;
    int packagesTaken = 0;
    for (int i = 0; i < take; i++) packagesTaken += isPackage[i];
    selected[levels++] = take - packagesTaken;
    take = 2 * packagesTaken;
  }
  for (int k = 0; k < levels; k++)
    for (int i = 0; i < selected[k]; i++) lengths[keys[i] & 0xFFFF]++;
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
