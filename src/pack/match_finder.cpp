#include "pack/match_finder.h"

#include <cassert>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/endian.h"

namespace kez {

namespace {

constexpr int kHash3Bits = 16;
// Length-3 matches cost more than three literals beyond this distance.
constexpr uint32_t kMaxDistance3 = 8191;
// Slots of the sparse index (8 bytes each): about what the rows of the
// fastest level take.
constexpr int kSideBits = 18;

// The window before a segment is looked at in blocks of this size: a block
// that looks incompressible goes into the sparse index alone where there is
// one.
constexpr uint32_t kPrefillBlock = 64u << 10;
// KeepRecent keeps the bytes of up to this many positions.
constexpr uint32_t kSelectiveClear = 16384;
// Bits per byte (of order 0) from which bytes look incompressible.
constexpr double kIncompressibleBits = 7.9;

}  // namespace

bool MatchFinder::LooksIncompressible(const uint8_t* data, uint32_t size) {
  if (size == 0) return false;
  uint32_t counts[256] = {};
  for (uint32_t i = 0; i < size; i++) counts[data[i]]++;
  double sum = 0;
  for (uint32_t c : counts)
    if (c) sum += c * std::log2(static_cast<double>(c));
  double bits = std::log2(static_cast<double>(size)) - sum / size;
  return bits >= kIncompressibleBits;
}

namespace {

}  // namespace

void MatchFinder::Init(const MatchFinderParams& params, uint32_t lookahead) {
  params_ = params;
  if (params_.niceLength > kLzMaxMatch) params_.niceLength = kLzMaxMatch;
  if (params_.niceLength < 4) params_.niceLength = 4;
  capacity_ = kLzWindowSize + lookahead;
  hashMask_ = (1u << params_.hashBits) - 1;
  if (params_.kind == MatchFinderKind::kBinaryTree) {
    head_.Allocate(size_t{1} << params_.hashBits);
    links_.Allocate(2 * size_t{kLzWindowSize});
  } else {
    if (params_.hashBits > 22) params_.hashBits = 22;
    rowShift_ = 2;
    while (rowShift_ < 5 && (1u << rowShift_) < params_.depth) rowShift_++;
    rowWidth_ = 1u << rowShift_;
    rowPositions_ = (rowWidth_ + 1 + 3) & ~3u;
    rowStride_ = (rowPositions_ + 4 * rowWidth_ + 31) & ~31u;
    if (rowStride_ > 64) rowStride_ = (rowStride_ + 63) & ~63u;
    size_t bytes = (size_t{rowStride_} << params_.hashBits) + 64;
    rowBlock_.Allocate(bytes);
    uintptr_t at = reinterpret_cast<uintptr_t>(rowBlock_.Data());
    rows_ = rowBlock_.Data() + ((64 - (at & 63)) & 63);
  }
  if (params_.sparseIndex) side_.Allocate(size_t{1} << kSideBits);
  if (params_.shortTables) {
    head2_.Allocate(size_t{1} << 16);
    head3_.Allocate(size_t{1} << kHash3Bits);
  }
  used_ = true;
  recentSize_ = 0;
  data_ = nullptr;
  pos_ = end_ = 0;
  nextInsert_ = nextShort_ = nextSide_ = 1;
}

void MatchFinder::Prefill(const uint8_t* data, uint32_t size, uint32_t history) {
  assert(history <= size && size <= capacity_);
  // Nothing of earlier data may stay: the tables go back to empty (links
  // are only reached through them).
  if (used_) ClearTables();
  used_ = true;
  data_ = data;
  end_ = size;
  pos_ = history;
  nextInsert_ = nextShort_ = nextSide_ = 1;
  uint32_t fullFrom = params_.prefillFull != 0 && history > params_.prefillFull ? history - params_.prefillFull : 0;
  if (!side_) {
    if (fullFrom > 0) InsertSparse(fullFrom);
    InsertUpTo(pos_);
    return;
  }
  for (uint32_t from = 0; from < history;) {
    uint32_t to = history - from > kPrefillBlock ? from + kPrefillBlock : history;
    if (to - from == kPrefillBlock && LooksIncompressible(data_ + from, to - from)) {
      SkipSparse(to);
    } else {
      if (fullFrom > from) InsertSparse(fullFrom < to ? fullFrom : to);
      if (to > fullFrom) InsertUpTo(to);
    }
    from = to;
  }
}

void MatchFinder::Extend(const uint8_t* data, uint32_t size) {
  assert(used_ && size >= end_ && size <= capacity_);
  data_ = data;
  end_ = size;
  // More positions may go in now: a copy of fewer bytes would not do.
  recentSize_ = 0;
}

void MatchFinder::KeepRecent() {
  // Every position that went in lies below these.
  uint32_t top = nextInsert_ > nextShort_ ? nextInsert_ : nextShort_;
  if (nextSide_ > top) top = nextSide_;
  if (top > end_) top = end_;
  recentSize_ = 0;
  if (data_ == nullptr || top > kSelectiveClear) return;
  if (!recent_) recent_.Allocate(kSelectiveClear + 4);
  uint32_t n = end_ - top > 3 ? top + 3 : end_;
  std::memcpy(recent_.Data(), data_, n);
  recentSize_ = n;
  recentTop_ = top;
}

void MatchFinder::ClearTables() {
  if (recentSize_ > 0) {
    // Only the entries of the positions that went in: rehashed from the
    // copy of their bytes.
    const uint8_t* saved = data_;
    data_ = recent_.Data();
    for (uint32_t p = 1; p < recentTop_ && recentSize_ - p >= 3; p++) {
      if (params_.shortTables) {
        head2_[data_[p] | (data_[p + 1] << 8)] = 0;
        head3_[Hash3(p)] = 0;
      }
      if (recentSize_ - p < 4) continue;
      if (rows_) std::memset(RowAt(HashRow(p) >> 8), 0, rowStride_);
      if (head_) head_[Hash4(p)] = 0;
      if (side_) side_[SideHash(p)] = 0;
    }
    data_ = saved;
    recentSize_ = 0;
    return;
  }
  if (head_) std::memset(head_.Data(), 0, head_.Count() * sizeof(uint32_t));
  if (rowBlock_) std::memset(rowBlock_.Data(), 0, rowBlock_.Count());
  if (side_) std::memset(side_.Data(), 0, side_.Count() * sizeof(uint64_t));
  if (params_.shortTables) {
    std::memset(head2_.Data(), 0, head2_.Count() * sizeof(uint32_t));
    std::memset(head3_.Data(), 0, head3_.Count() * sizeof(uint32_t));
  }
}

size_t MatchFinder::MemoryUse() const {
  return 4 * (head_.Count() + links_.Count() + head2_.Count() + head3_.Count()) +
         rowBlock_.Count() + 8 * side_.Count();
}

uint32_t MatchFinder::Hash4(uint32_t pos) const {
  return (LoadLe32(data_ + pos) * 2654435761u) >> (32 - params_.hashBits);
}

uint32_t MatchFinder::Hash3(uint32_t pos) const {
  const uint8_t* p = data_ + pos;
  uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
  return (v * 2654435761u) >> (32 - kHash3Bits);
}

void MatchFinder::InsertShort(uint32_t pos) {
  const uint8_t* p = data_ + pos;
  head2_[p[0] | (p[1] << 8)] = pos;
  head3_[Hash3(pos)] = pos;
}

uint32_t MatchFinder::NearestPair(uint32_t pos) const {
  if (!params_.shortTables || end_ - pos < 2) return 0;
  const uint8_t* p = data_ + pos;
  uint32_t c = head2_[p[0] | (p[1] << 8)];
  if (c < histStart_ || c >= pos || pos - c > 256) return 0;
  return pos - c;
}

uint32_t MatchFinder::SideHash(uint32_t pos) const {
  return (LoadLe32(data_ + pos) * 2246822519u) >> (32 - kSideBits);
}

void MatchFinder::SideUpTo(uint32_t pos) {
  if (nextSide_ >= pos) return;
  uint32_t misaligned = nextSide_ % kSparseStride;
  uint32_t p = nextSide_ + (misaligned ? kSparseStride - misaligned : 0);
  for (; p < pos; p += kSparseStride) {
    if (end_ - p < 4) {
      // Too close to the end for now.
      nextSide_ = p;
      return;
    }
    side_[SideHash(p)] = p | uint64_t{LoadLe32(data_ + p)} << 32;
  }
  nextSide_ = pos;
}

void MatchFinder::InsertUpTo(uint32_t pos) {
  if (side_) SideUpTo(pos);
  if (params_.shortTables) {
    while (nextShort_ < pos && end_ - nextShort_ >= 3) InsertShort(nextShort_++);
  }
  if (params_.kind == MatchFinderKind::kHashRows) {
    // The rows of a few positions ahead are fetched while the current ones
    // are written.
    constexpr uint32_t kAhead = 8;
    while (nextInsert_ < pos && end_ - nextInsert_ >= 4) {
      if (nextInsert_ + kAhead < pos && end_ - (nextInsert_ + kAhead) >= 4)
        PrefetchRow(HashRow(nextInsert_ + kAhead));
      InsertRow(nextInsert_, HashRow(nextInsert_));
      nextInsert_++;
    }
  } else {
    while (nextInsert_ < pos && end_ - nextInsert_ >= params_.niceLength) {
      SearchTree(nextInsert_, params_.niceLength, true, nullptr, 0, kLzMaxMatch);
      nextInsert_++;
    }
  }
}

void MatchFinder::InsertSparse(uint32_t pos) {
  if (side_) SideUpTo(pos);
  if (nextShort_ < pos) nextShort_ = pos;
  uint32_t need = params_.kind == MatchFinderKind::kHashRows ? 4 : params_.niceLength;
  if (nextInsert_ >= pos) return;
  uint32_t misaligned = nextInsert_ % kSparseStride;
  uint32_t p = nextInsert_ + (misaligned ? kSparseStride - misaligned : 0);
  for (; p < pos; p += kSparseStride) {
    if (end_ - p < need) {
      // Too close to the end for now: inserted in full when data follows.
      nextInsert_ = p;
      return;
    }
    if (params_.kind == MatchFinderKind::kHashRows)
      InsertRow(p, HashRow(p));
    else
      SearchTree(p, params_.niceLength, true, nullptr, 0, kLzMaxMatch);
  }
  nextInsert_ = pos;
}

void MatchFinder::SkipSparse(uint32_t pos) {
  if (!side_) {
    InsertSparse(pos);
    return;
  }
  SideUpTo(pos);
  if (nextShort_ < pos) nextShort_ = pos;
  if (nextInsert_ < pos) nextInsert_ = pos;
}

int MatchFinder::FindSparse(uint32_t pos, uint32_t maxLength, LzMatch* matches) {
  if (!side_) return Find(pos, maxLength, matches);
  SkipSparse(pos);
  uint32_t avail = end_ - pos;
  if (maxLength > avail) maxLength = avail;
  if (maxLength > kLzMaxMatch) maxLength = kLzMaxMatch;
  if (avail < 4) return 0;
  const uint8_t* cur = data_ + pos;
  uint64_t entry = side_[SideHash(pos)];
  uint32_t candidate = static_cast<uint32_t>(entry);
  SideUpTo(pos + 1);
  // The main structure goes on after this position.
  if (nextInsert_ == pos) nextInsert_ = pos + 1;
  if (nextShort_ == pos) nextShort_ = pos + 1;
  if (candidate < pos - MaxDistance(pos) || candidate >= pos ||
      static_cast<uint32_t>(entry >> 32) != LoadLe32(cur))
    return 0;
  uint32_t len = CountEqual(cur, data_ + candidate, 4, maxLength);
  if (len < 4) return 0;
  matches[0] = {len, pos - candidate};
  return 1;
}

void MatchFinder::PrefetchSparse(uint32_t from, uint32_t to) const {
  uint32_t need = side_ || params_.kind == MatchFinderKind::kHashRows ? 4 : params_.niceLength;
  if (to >= end_ || end_ - to < need || from > to) return;
  auto fetch = [&](uint32_t p) {
    if (side_) {
      __builtin_prefetch(&side_[SideHash(p)]);
    } else if (params_.kind == MatchFinderKind::kHashRows) {
      PrefetchRow(HashRow(p));
    } else {
      __builtin_prefetch(&head_[Hash4(p)]);
      __builtin_prefetch(&links_[Slot(p) * 2]);
    }
  };
  uint32_t misaligned = from % kSparseStride;
  for (uint32_t p = from + (misaligned ? kSparseStride - misaligned : 0); p < to; p += kSparseStride) fetch(p);
  fetch(to);
}

void MatchFinder::Skip(uint32_t pos) { InsertUpTo(pos + 1); }

void MatchFinder::SkipMatch(uint32_t pos, uint32_t length, uint32_t keep) {
  if (params_.kind != MatchFinderKind::kHashRows || keep == 0 || length <= 2 * keep) return;
  InsertUpTo(pos + keep);
  uint32_t tail = pos + length - keep;
  // Positions too close to the end of the data wait for more data as usual.
  if (nextInsert_ == pos + keep && nextInsert_ < tail) nextInsert_ = tail;
  if (params_.shortTables && nextShort_ == pos + keep && nextShort_ < tail) nextShort_ = tail;
}

int MatchFinder::Find(uint32_t pos, uint32_t maxLength, LzMatch* matches) {
  InsertUpTo(pos);
  uint32_t avail = end_ - pos;
  if (maxLength > avail) maxLength = avail;
  if (maxLength > kLzMaxMatch) maxLength = kLzMaxMatch;
  int count = 0;
  uint32_t best = 1;
  uint32_t maxDist = MaxDistance(pos);
  const uint8_t* cur = data_ + pos;

  if (params_.shortTables && avail >= 2) {
    uint32_t c2 = head2_[cur[0] | (cur[1] << 8)];
    uint32_t d2 = 0;
    if (c2 >= histStart_ && c2 < pos && pos - c2 <= maxDist) {
      d2 = pos - c2;
      uint32_t len = MatchFinder::CountEqual(cur, cur - d2, 0, maxLength);
      if (len > best) {
        best = len;
        matches[count++] = {len, d2};
      }
    }
    if (avail >= 3) {
      uint32_t c3 = head3_[Hash3(pos)];
      if (c3 >= histStart_ && c3 < pos && pos - c3 <= kMaxDistance3 && pos - c3 != d2) {
        uint32_t d3 = pos - c3;
        uint32_t len = MatchFinder::CountEqual(cur, cur - d3, 0, maxLength);
        if (len > best) {
          best = len;
          matches[count++] = {len, d3};
        }
      }
      if (nextShort_ == pos) InsertShort(nextShort_++);
    }
  }

  if (params_.kind == MatchFinderKind::kHashRows) {
    if (avail >= 4) count = FindRow(pos, maxLength, matches, count, best);
  } else if (avail >= params_.niceLength) {
    count = SearchTree(pos, params_.niceLength, true, matches, count, best);
    nextInsert_ = pos + 1;
  } else if (avail >= 4) {
    count = SearchTree(pos, avail, false, matches, count, best);
  }
  // The tree's answers rest on its order; check them against the bytes, so
  // that a fault there can cost compression but never correctness.
  if (params_.kind == MatchFinderKind::kBinaryTree) {
    int kept = 0;
    uint32_t prev = 1;
    for (int i = 0; i < count; i++) {
      // A compare confirms a sound match at once (most are short: a word
      // masked to the length, or the first and the last eight bytes); only
      // a faulty one needs its length found again.
      uint32_t len = matches[i].length;
      const uint8_t* m = cur - matches[i].distance;
      bool sound;
      if (len >= 8 && len <= 16) {
        sound = LoadLe64(cur) == LoadLe64(m) && LoadLe64(cur + len - 8) == LoadLe64(m + len - 8);
      } else if (len >= 1 && len < 8 && avail >= 8) {
        sound = ((LoadLe64(cur) ^ LoadLe64(m)) & (~uint64_t{0} >> (64 - 8 * len))) == 0;
      } else {
        sound = std::memcmp(cur, m, len) == 0;
      }
      if (!sound) len = MatchFinder::CountEqual(cur, m, 0, len);
      if (len != matches[i].length) repairs_++;
      if (len > prev) {
        matches[kept++] = {len, matches[i].distance};
        prev = len;
      }
    }
    count = kept;
  }
  // Clip to maxLength, keeping lengths strictly increasing.
  for (int i = 0; i < count; i++) {
    if (matches[i].length >= maxLength) {
      matches[i].length = maxLength;
      count = i + 1;
      break;
    }
  }
  // The tree compares only up to its limit; extend the longest match.
  if (count > 0) {
    LzMatch& last = matches[count - 1];
    if (last.length < maxLength && last.length >= params_.niceLength) {
      last.length = MatchFinder::CountEqual(cur, cur - last.distance, last.length, maxLength);
    }
  }
  return count;
}

// Row hash: the high bits pick the row, the next 8 bits are the tag.
uint32_t MatchFinder::HashRow(uint32_t pos) const {
  return (LoadLe32(data_ + pos) * 2654435761u) >> (24 - params_.hashBits);
}

void MatchFinder::PrefetchRow(uint32_t hash) const {
  const uint8_t* row = RowAt(hash >> 8);
  __builtin_prefetch(row);
  if (rowStride_ > 64) __builtin_prefetch(row + 64);
}

void MatchFinder::InsertRow(uint32_t pos, uint32_t hash) {
  uint8_t* row = RowAt(hash >> 8);
  uint32_t slot = (row[rowWidth_] - 1u) & (rowWidth_ - 1);
  row[rowWidth_] = static_cast<uint8_t>(slot);
  RowSlots(row)[slot] = pos;
  row[slot] = static_cast<uint8_t>(hash);
}

namespace {

// Bit i set where tags[i] == tag, for the first `width` tags (at most 32).
inline uint32_t TagMask(const uint8_t* tags, uint8_t tag, uint32_t width) {
#if defined(__SSE2__)
  __m128i t = _mm_set1_epi8(static_cast<char>(tag));
  if (width >= 16) {
    uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tags)), t)));
    if (width == 32) {
      mask |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(tags + 16)), t)))
              << 16;
    }
    return mask;
  }
#endif
  if (width > 8) {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < width; i++) mask |= static_cast<uint32_t>(tags[i] == tag) << i;
    return mask;
  }
  // Up to 8 tags: the row has at least 8 bytes before its positions start,
  // so one 8-byte load covers them; exact zero-byte test.
  uint64_t x;
  std::memcpy(&x, tags, 8);
  x ^= 0x0101010101010101ull * tag;
  uint64_t zero = ~(((x & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | x) & 0x8080808080808080ull;
  uint32_t mask = static_cast<uint32_t>(((zero >> 7) * 0x0102040810204080ull) >> 56);
  return mask & ((1u << width) - 1);
}

}  // namespace

int MatchFinder::FindRow(uint32_t pos, uint32_t maxLength, LzMatch* matches, int count,
                         uint32_t best) {
  uint32_t hash = HashRow(pos);
  // The parser usually asks for the next position soon.
  if (end_ - pos >= 5) PrefetchRow(HashRow(pos + 1));
  bool insert = nextInsert_ == pos;
  if (insert) nextInsert_ = pos + 1;
  if (best >= maxLength) {
    if (insert) InsertRow(pos, hash);
    return count;
  }
  uint8_t* row = RowAt(hash >> 8);
  const uint32_t* slots = RowSlots(row);
  uint32_t width = rowWidth_;
  uint32_t newest = row[width];
  uint32_t mask = TagMask(row, static_cast<uint8_t>(hash), width);
  // Newest first: bit i of the rotated mask is slot (newest + i).
  uint64_t wide = mask;
  wide = (wide >> newest) | (wide << (width - newest));
  mask = static_cast<uint32_t>(wide & ((uint64_t{1} << width) - 1));
  uint32_t minPos = pos - MaxDistance(pos);
  const uint8_t* cur = data_ + pos;
  uint32_t limit = maxLength < params_.niceLength ? maxLength : params_.niceLength;
  uint32_t budget = width;
  while (mask != 0 && budget > 0) {
    uint32_t i = static_cast<uint32_t>(__builtin_ctz(mask));
    mask &= mask - 1;
    uint32_t candidate = slots[(newest + i) & (width - 1)];
    // Older slots only hold older positions.
    if (candidate < minPos) break;
    if (candidate >= pos) continue;
    budget--;
    const uint8_t* m = data_ + candidate;
    if (m[best] == cur[best] && LoadLe32(m) == LoadLe32(cur)) {
      uint32_t len = MatchFinder::CountEqual(cur, m, 4, maxLength);
      if (len > best) {
        best = len;
        matches[count++] = {len, pos - candidate};
        if (len >= limit) break;
        if (len >= params_.goodLength && budget > 4) budget = (budget + 3) / 4;
      }
    }
  }
  if (insert) InsertRow(pos, hash);
  return count;
}

// Binary tree search. Each tree holds the positions of one 4-byte hash,
// ordered by the bytes at the position (compared up to lenLimit); newer nodes
// are nearer the root, so distances grow along the path. While descending,
// the new position becomes the root: nodes smaller than it are hung on its
// left side, larger ones on its right. len0 / len1 are the lengths known to be
// shared with everything on the right / left path, so comparisons resume
// there. Without `insert` the same path is walked read-only.
int MatchFinder::SearchTree(uint32_t pos, uint32_t lenLimit, bool insert, LzMatch* matches,
                            int count, uint32_t best) {
  uint32_t h = Hash4(pos);
  uint32_t candidate = head_[h];
  if (insert) head_[h] = pos;
  uint32_t* links = links_.Data();
  uint32_t scratch[2];
  uint32_t* ptr0 = insert ? &links[Slot(pos) * 2 + 1] : &scratch[1];
  uint32_t* ptr1 = insert ? &links[Slot(pos) * 2] : &scratch[0];
  uint32_t len0 = 0, len1 = 0;
  uint32_t minPos = pos - MaxDistance(pos);
  const uint8_t* cur = data_ + pos;
  uint32_t depth = params_.depth;
  for (;;) {
    if (candidate < minPos || candidate >= pos || depth-- == 0) {
      *ptr0 = *ptr1 = 0;
      break;
    }
    uint32_t* pair = &links[Slot(candidate) * 2];
    const uint8_t* m = data_ + candidate;
    uint32_t len = len0 < len1 ? len0 : len1;
    if (m[len] == cur[len]) {
      len = MatchFinder::CountEqual(cur, m, len + 1, lenLimit);
      if (len > best && matches) {
        best = len;
        matches[count++] = {len, pos - candidate};
      }
      if (len >= lenLimit) {
        // Equal up to the limit: the new node takes the old one's place.
        *ptr1 = pair[0];
        *ptr0 = pair[1];
        break;
      }
    }
    if (m[len] < cur[len]) {
      *ptr1 = candidate;
      ptr1 = pair + 1;
      candidate = *ptr1;
      len1 = len;
      if (!insert) ptr1 = &scratch[0];
    } else {
      *ptr0 = candidate;
      ptr0 = pair;
      candidate = *ptr0;
      len0 = len;
      if (!insert) ptr0 = &scratch[1];
    }
  }
  return count;
}

}  // namespace kez
