// Match finder of the LZ encoder: the search structures that find earlier
// occurrences of the bytes at a position, over the caller's bytes (the 4 MB
// window before a segment and the segment), which it reads in place.
//
// Positions are indices into those bytes. 0 in a table means "empty", so the
// very first byte (position 0) is never a match source; matches reach back to
// position 1.
//
// Two searches share the buffer:
//   - hash rows (levels 1 to 3): a 4-byte hash picks a row that holds the
//     most recent positions of its hashes (a power of two of them, a ring
//     buffer) together with one 8-bit tag per position, more bits of the same
//     hash. A search compares the tags of the row at once and looks only at
//     the positions whose tag matches, newest first, so it touches one row
//     instead of walking a chain through memory: the candidates' loads do not
//     depend on each other. A row keeps its tags, its ring head and its
//     positions together (one cache line up to 8 positions), so an insertion
//     or a search costs one miss, not three;
//   - binary trees (levels 4 and 5): one tree per 4-byte hash, ordered by the
//     bytes that follow, rebuilt around each new position as it is inserted
//     (each search also inserts); it yields, for every length, the nearest
//     match that reaches it.
// Both add a direct 2-byte table (the nearest earlier occurrence of the pair,
// for length-2 matches) and a 3-byte hash (length-3 matches are only worth
// coding at small distances).
//
// Every position is inserted at most once, in order. Positions too close to
// the end of the data for a full comparison are searched without being
// inserted, so the trees only ever hold nodes compared to the full limit.
// Reported match lengths are recomputed from the bytes, so they are exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/memory.h"

namespace kez {

constexpr uint32_t kLzWindowSize = 1u << 22;
constexpr uint32_t kLzWindowMask = kLzWindowSize - 1;
// Largest distance the encoder uses. The format allows the full window; one
// byte less keeps every source byte distinct from the destination byte.
constexpr uint32_t kLzMaxDistance = kLzWindowSize - 1;
// Longest match the encoder emits (see lz_encoder.h for why not 260).
constexpr uint32_t kLzMaxMatch = 259;

struct LzMatch {
  uint32_t length;
  uint32_t distance;
};

enum class MatchFinderKind { kHashRows, kBinaryTree };

struct MatchFinderParams {
  MatchFinderKind kind = MatchFinderKind::kHashRows;
  // Hash rows: log2 of the row count; binary trees: log2 of the tree count.
  int hashBits = 20;
  // Hash rows: positions per row (a power of two, 4 to 32); binary trees:
  // nodes visited per search.
  uint32_t depth = 16;
  // Hash rows: once a match this long is found, only a quarter of the
  // remaining candidates are examined.
  uint32_t goodLength = 259;
  // Searches stop improving once a match reaches this length; for binary trees
  // it is also the comparison limit of the tree.
  uint32_t niceLength = 64;
  // Keep the 2- and 3-byte tables.
  bool shortTables = true;
  // A small index of every kSparseStride-th position beside the main
  // structure, which searches over data without matches use instead of it
  // (FindSparse): for main structures too large for the caches, where every
  // insertion and search there waits for memory.
  bool sparseIndex = false;
  // Prefill: the last this many bytes of the history are inserted at every
  // position, the older ones sparsely (0: all at every position). Long
  // matches into the older history are still found, a few bytes late.
  uint32_t prefillFull = 0;
};

class MatchFinder {
 public:
  // Most matches one Find call reports.
  static constexpr int kMaxMatches = kLzMaxMatch + 4;

  MatchFinder() = default;
  MatchFinder(const MatchFinder&) = delete;
  MatchFinder& operator=(const MatchFinder&) = delete;

  // Allocates the tables, for data of up to the window plus `lookahead`
  // bytes.
  void Init(const MatchFinderParams& params, uint32_t lookahead);
  // Starts afresh, as after Init, on `size` bytes at `data`, the first
  // `history` of them the window before the bytes to encode: they are
  // inserted, so that matches may reach them, and Position() is the first
  // byte after them. For a stream cut into pieces that are searched each on
  // its own: what is found depends on these bytes alone. The bytes are read
  // in place: they must stay as they are until the next Prefill.
  // size <= window + lookahead.
  void Prefill(const uint8_t* data, uint32_t size, uint32_t history);
  // After a search over the bytes (while they are still as they were):
  // while few positions have gone into the tables, keeps a copy of the bytes
  // they were hashed from, so that the next Prefill empties just their
  // entries instead of clearing whole tables (megabytes for every small item
  // of a non-solid archive).
  void KeepRecent();
  // Goes on with more bytes after those of the last Prefill (or Extend):
  // `data` holds the same bytes as before at the same offsets (the caller's
  // buffer may have moved), and more after them, `size` in all.
  // size <= window + lookahead.
  void Extend(const uint8_t* data, uint32_t size);

  // The bytes: Data() + Position() is the next byte to encode.
  const uint8_t* Data() const { return data_; }
  uint32_t Position() const { return pos_; }
  uint32_t End() const { return end_; }
  uint32_t Available() const { return end_ - pos_; }
  // Moves the parse position forward (bytes consumed by the encoder).
  void Advance(uint32_t n) { pos_ += n; }

  // Finds matches at `pos` (inserting every position before it that is still
  // missing, and `pos` itself when enough data follows). Writes matches with
  // strictly increasing lengths, each the nearest found for its length, capped
  // at maxLength; returns their count. Only lengths >= 2 are reported.
  int Find(uint32_t pos, uint32_t maxLength, LzMatch* matches);
  // Inserts positions up to and including `pos` without searching.
  void Skip(uint32_t pos);
  // Inserts every missing position before `pos`.
  void InsertUpTo(uint32_t pos);
  // For stretches without matches: of the missing positions before `pos`,
  // inserts only those divisible by kSparseStride, and
  // none into the 2- and 3-byte tables. A later copy of the stretch is still
  // found from any search that lands on one of them.
  static constexpr uint32_t kSparseStride = 16;
  void InsertSparse(uint32_t pos);
  // For the searches of a parser skipping over data without matches: the
  // missing positions before `pos` go into the sparse index only (where
  // there is one; else as InsertSparse).
  void SkipSparse(uint32_t pos);
  // Finds a match at `pos` in the sparse index alone (where there is none,
  // the same as Find), leaving `pos` out of the main structure: at most one
  // match, at least 4 bytes long. Every stride position of the history is
  // in the index, the newest of those that share its slot.
  int FindSparse(uint32_t pos, uint32_t maxLength, LzMatch* matches);
  // Starts loading what InsertSparse(to) and a search at `to` will touch,
  // for the positions from `from` on: over data without matches every
  // insertion is a miss, and these overlap.
  void PrefetchSparse(uint32_t from, uint32_t to) const;
  // For a match of `length` bytes at `pos` that the parser takes (hash rows
  // only): of the positions inside it, only the first and the last `keep`
  // are inserted. Its bytes are a copy, already found through the older one;
  // the positions left out only cost a longer distance now and then.
  void SkipMatch(uint32_t pos, uint32_t length, uint32_t keep);

  // Length of the match at `distance` from `pos`, at most maxLength (0 when the
  // distance reaches outside the history).
  uint32_t MatchLength(uint32_t pos, uint32_t distance, uint32_t maxLength) const {
    if (distance == 0 || distance > MaxDistance(pos)) return 0;
    const uint8_t* a = data_ + pos;
    return CountEqual(a, a - distance, 0, maxLength);
  }

  // Length of the common prefix of a and b, from `from` up to `limit`.
  static uint32_t CountEqual(const uint8_t* a, const uint8_t* b, uint32_t from, uint32_t limit) {
    uint32_t n = from;
    while (n + 8 <= limit) {
      uint64_t x, y;
      std::memcpy(&x, a + n, 8);
      std::memcpy(&y, b + n, 8);
      if (x != y) return n + (__builtin_ctzll(x ^ y) >> 3);
      n += 8;
    }
    while (n < limit && a[n] == b[n]) n++;
    return n;
  }

  // Hash rows: starts loading the row a search at `pos` will read.
  void Prefetch(uint32_t pos) const {
    if (params_.kind == MatchFinderKind::kHashRows && end_ - pos >= 4) PrefetchRow(HashRow(pos));
  }

  // Nearest distance (<= 256) at which the two bytes at pos occurred, or 0.
  uint32_t NearestPair(uint32_t pos) const;

  uint32_t MaxDistance(uint32_t pos) const {
    uint32_t h = pos > histStart_ ? pos - histStart_ : 0;
    return h < kLzMaxDistance ? h : kLzMaxDistance;
  }

  // Whether bytes are spread so evenly that they hold no matches worth a
  // search structure's time (order-0 entropy; at least some thousands of
  // bytes for a sound estimate).
  static bool LooksIncompressible(const uint8_t* data, uint32_t size);
  bool HasSparseIndex() const { return static_cast<bool>(side_); }

  size_t MemoryUse() const;
  // Tree matches whose length the bytes did not confirm (a fault in the
  // trees; always 0 when they are sound). For tests.
  uint64_t Repairs() const { return repairs_; }

 private:
  uint32_t Hash4(uint32_t pos) const;
  uint32_t Hash3(uint32_t pos) const;
  void InsertShort(uint32_t pos);
  uint32_t SideHash(uint32_t pos) const;
  // Puts every stride position before `pos` that is still missing into the
  // sparse index.
  void SideUpTo(uint32_t pos);
  uint32_t HashRow(uint32_t pos) const;
  void InsertRow(uint32_t pos, uint32_t hash);
  void PrefetchRow(uint32_t hash) const;
  int FindRow(uint32_t pos, uint32_t maxLength, LzMatch* matches, int count, uint32_t best);
  int SearchTree(uint32_t pos, uint32_t lenLimit, bool insert, LzMatch* matches, int count,
                 uint32_t best);
  // Link slot of a position (positions a window apart share one: the older
  // is out of reach by then).
  static uint32_t Slot(uint32_t pos) { return pos & kLzWindowMask; }

  MatchFinderParams params_;
  const uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;  // most bytes a Prefill may hand over
  bool used_ = false;      // the tables hold positions of earlier data
  void ClearTables();
  // KeepRecent's copy: the first recentSize_ bytes (0: none kept).
  HeapBuffer<uint8_t> recent_;
  uint32_t recentSize_ = 0;
  uint32_t recentTop_ = 0;  // every position in the tables lies below it
  HeapBuffer<uint32_t> head_;   // tree roots
  HeapBuffer<uint32_t> links_;  // tree children (two per position)
  // Hash rows, rowStride_ bytes each, from a 64-byte aligned start:
  //   [0, width)            one tag per slot
  //   width                 slot of the newest position
  //   [rowPositions_, ...)  width positions (uint32_t)
  HeapBuffer<uint8_t> rowBlock_;
  uint8_t* rows_ = nullptr;
  uint32_t rowStride_ = 0;
  uint32_t rowPositions_ = 0;
  uint32_t rowWidth_ = 0;
  uint32_t rowShift_ = 0;  // log2 of rowWidth_
  uint8_t* RowAt(uint32_t row) const { return rows_ + static_cast<size_t>(row) * rowStride_; }
  uint32_t* RowSlots(uint8_t* row) const { return reinterpret_cast<uint32_t*>(row + rowPositions_); }
  // Sparse index: per slot a position and, above it, its first four bytes.
  HeapBuffer<uint64_t> side_;
  uint32_t nextSide_ = 1;  // positions below it are in the sparse index where they belong
  HeapBuffer<uint32_t> head2_;
  HeapBuffer<uint32_t> head3_;
  uint32_t hashMask_ = 0;
  uint32_t pos_ = 0;
  uint32_t end_ = 0;
  static constexpr uint32_t histStart_ = 1;  // first position a match may reach
  uint32_t nextInsert_ = 1;  // first position not yet in the search structure
  uint32_t nextShort_ = 1;   // first position not yet in the 2- and 3-byte tables
  uint64_t repairs_ = 0;
};

}  // namespace kez
