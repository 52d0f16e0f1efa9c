// LZ decoder of format 2.9: state, input refill, table reads, the main loop
// and window output, PPM steps included; filters are in lz_filters.cpp.
//
// Why it is fast: the LZ symbols are read from a 64-bit bit buffer (BitCursor)
// held in locals; one lookup in the fast loop's tables (lz_fast_tables.h)
// gives a main code of up to 11 bits with what it means, a length or short
// distance with the count of its extra bits, which are consumed with the code
// in one shift; up to three literals share one buffer fill; matches are
// copied in chunks of 16 or 8 bytes that may run past the match, the bytes
// there saved and put back. The fast loop runs only where none of its steps
// can need a refill or a flush and no write can reach the window end;
// everything else goes through the careful step, which does exactly the
// checks of the stream format.
#include "unpack/lz_decoder.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format/lz_format.h"
#include "format/ppm_format.h"
#include "os/large_block.h"
#include "support/failure_handler.h"
#include "support/memory.h"

namespace kez {

namespace {

using lzformat::kDistanceOffset;
using lzformat::kDistanceSlots;
using lzformat::kEndOfBlock;
using lzformat::kLongDistance;
using lzformat::kLowDistanceSlotMin;
using lzformat::kLowOffset;
using lzformat::kLowRepeat;
using lzformat::kLowRepeatCount;
using lzformat::kMatchFirst;
using lzformat::kRepLengthOffset;
using lzformat::kRepeatFirst;
using lzformat::kShortFirst;
using lzformat::kVeryLongDistance;
using lzformat::kLengthBase;
using lzformat::kLengthExtraBits;
using lzformat::kShortDistanceBase;
using lzformat::kShortDistanceExtraBits;
static_assert(kDistanceSlots.base[59] + (1u << 18) == kWindowSize, "largest distance is the window");

// Bits one fast iteration may consume: two literals and a match symbol
// (3 x 15), then the match itself (length extra 5, distance symbol 15, high
// distance bits 14, low distance symbol 15). Every step of the iteration
// starts within its first 30 bits.
constexpr uint32_t kFastIterationBits = 3 * 15 + 5 + 15 + 14 + 15;
// The fast loop runs while the iteration ends before the refill border, which
// lies 30 bytes before the end of the data. Loads then stay inside the buffer:
// a fill reads 8 bytes from at most 8 bytes past the position.
constexpr int32_t kRefillMargin = 30;
static_assert(kFastIterationBits <= 8 * kRefillMargin, "iteration must end before the data end");
static_assert(kInputBufferSize - kRefillMargin + (kFastIterationBits + 63) / 8 + 1 <=
                  static_cast<int32_t>(BitCursor::kLastLoad),
              "fast loads stay inside the input buffer");
// After one fill of at least 56 bits: three literal symbols, or two and a
// match symbol with its length (or short distance) bits; after the fill that
// follows a match symbol, the rest of the match.
static_assert(3 * 15 <= 56 && 2 * 15 + 15 + 6 <= 56 && 15 + 14 + 15 <= 56, "bit budget per fill");
static_assert(kFastIterationBits == 2 * 15 + 15 + 5 + 15 + 14 + 15, "longest fast iteration");
// Lookups before a fill: the bits left after the most an iteration takes
// between two fills cover the next quick lookup.
static_assert(56 - (3 * 15) >= kMainQuickBits && 56 - (15 + 14 + 15) >= kMainQuickBits &&
                  56 - 3 * 15 >= kRepeatQuickBits,
              "bits for a lookup before the fill");
// Input bytes a set of code lengths takes at most, with the look-ahead of
// the cursor's loads and the margin the careful reads keep before the data
// end: within these the lengths never need a refill.
constexpr int32_t kLongestLengthSetBytes = (kTableLengths * (15 + 7) + 7) / 8 + 16 + 5;
static_assert(kInputBufferSize <= static_cast<int32_t>(BitCursor::kLastLoad),
              "a fill from within the data stays inside the buffer");
// Window bytes one fast iteration writes at most: two literals and a match.
constexpr uint32_t kFastIterationOutput = 2 + kMaxLzMatch;
// Bytes after a match the fast copies may write (and put back).
constexpr uint32_t kFastCopySlack = 32;

// One unaligned copy of N bytes, read whole before it is written.
template <size_t N>
inline void CopyBlock(uint8_t* d, const uint8_t* s) {
  uint8_t t[N];
  std::memcpy(t, s, N);
  std::memcpy(d, t, N);
}

// Copies `length` bytes from `distance` back to `pos`, with the result of a
// byte-by-byte forward copy in the ring (overlaps repeat the pattern).
// Returns the position after the copy (not wrapped when it ends exactly at
// the window end).
//
// Chunked copies run only where neither range wraps and source and
// destination are at least one chunk apart. Chunk i then reads bytes that are
// final already (behind the destination) or untouched (ahead of it), and the
// last, overlapping chunk rewrites bytes with the values they have. Nothing
// is written past pos + length: the bytes just ahead are the oldest of the
// window and a match of nearly the window size may still read them.
inline uint32_t CopyMatch(uint8_t* window, uint32_t pos, uint32_t length, uint32_t distance) {
  uint32_t src = (pos - distance) & kWindowMask;
  if (src + length <= kWindowSize && pos + length <= kWindowSize) {
    uint8_t* d = window + pos;
    const uint8_t* s = window + src;
    uint32_t gap = pos > src ? pos - src : src - pos;
    if (gap >= 16 && length >= 16) {
      uint32_t i = 0;
      do {
        CopyBlock<16>(d + i, s + i);
        i += 16;
      } while (i + 16 <= length);
      if (i < length) CopyBlock<16>(d + length - 16, s + length - 16);
    } else if (gap >= 8 && length >= 8) {
      uint32_t i = 0;
      do {
        CopyBlock<8>(d + i, s + i);
        i += 8;
      } while (i + 8 <= length);
      if (i < length) CopyBlock<8>(d + length - 8, s + length - 8);
    } else if (gap >= 8 && length >= 2) {
      // 2..7 bytes: two overlapping moves, each from bytes already final.
      if (length >= 4) {
        CopyBlock<4>(d, s);
        CopyBlock<4>(d + length - 4, s + length - 4);
      } else {
        CopyBlock<2>(d, s);
        CopyBlock<2>(d + length - 2, s + length - 2);
      }
    } else if (src + 1 == pos) {
      std::memset(d, *s, length);
    } else {
      for (uint32_t i = 0; i < length; ++i) d[i] = s[i];
    }
    return pos + length;
  }
  for (uint32_t i = 0; i < length; ++i) {
    window[pos] = window[src];
    pos = (pos + 1) & kWindowMask;
    src = (src + 1) & kWindowMask;
  }
  return pos;
}

// CopyMatch for the fast loop, where the destination is proved to stay below
// the window end with kFastCopySlack bytes to spare.
//
// The wide copies run in whole chunks and so write up to kFastCopySlack
// bytes past the match. Those bytes are the oldest of the window, which a
// match of nearly the window's size may still read, so they are saved before
// and put back after. A chunk never reads bytes that an earlier chunk of the
// same copy has not written yet: it is at most as long as the distance.
inline uint32_t FastCopy(uint8_t* window, uint32_t pos, uint32_t length, uint32_t distance) {
  if (distance > pos) return CopyMatch(window, pos, length, distance);  // the source wraps
  uint8_t* d = window + pos;
  const uint8_t* s = d - distance;
  if (distance >= 16) {
#if defined(__SSE2__)
    // In registers: a copy through memory would be two more stores and
    // loads per match.
    __m128i keep0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + length));
    __m128i keep1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + length + 16));
#else
    uint8_t keep[kFastCopySlack];
    std::memcpy(keep, d + length, kFastCopySlack);
#endif
    CopyBlock<16>(d, s);
    CopyBlock<16>(d + 16, s + 16);
    for (uint32_t i = 32; i < length; i += 16) CopyBlock<16>(d + i, s + i);
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + length), keep0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + length + 16), keep1);
#else
    std::memcpy(d + length, keep, kFastCopySlack);
#endif
    static_assert(kFastCopySlack == 32, "two vectors are kept");
  } else if (distance >= 8) {
    uint8_t keep[8];
    std::memcpy(keep, d + length, 8);
    for (uint32_t i = 0; i < length; i += 8) CopyBlock<8>(d + i, s + i);
    std::memcpy(d + length, keep, 8);
  } else if (distance == 1) {
    std::memset(d, *s, length);
  } else {
    for (uint32_t i = 0; i < length; ++i) d[i] = s[i];
  }
  return pos + length;
}

}  // namespace

LzDecoder::LzDecoder(UnpackStream& pipe) : pipe_(pipe) {
  fast_ = static_cast<LzFastTables*>(HeapAllocate(sizeof(LzFastTables)));
  ClearHuffmanTable(mainTable_, kMainSymbols);
  ClearHuffmanTable(distanceTable_, kDistanceSymbols);
  ClearHuffmanTable(lowDistanceTable_, kLowSymbols);
  ClearHuffmanTable(repeatLengthTable_, kRepLengthSymbols);
  ClearHuffmanTable(lengthCodeTable_, kLengthCodeSymbols);
  BuildFastTables();
}

LzDecoder::~LzDecoder() {
  DiscardFilters();
  filterTable_.Reset();
  pendingFilters_.Reset();
  oldFilterLengths_.Reset();
  if (ownsWindow_) os::FreeLargeBlock(window_, kWindowSize);
  HeapFree(fast_);
}

void LzDecoder::SetWindow(uint8_t* buffer) {
  if (ownsWindow_) os::FreeLargeBlock(window_, kWindowSize);
  ownsWindow_ = false;
  if (buffer) {
    window_ = buffer;
  } else {
    // Fresh pages from the system read as zero, so nothing is cleared here:
    // a short item touches only the pages it writes, and on large pages a
    // far match seldom misses the TLB.
    window_ = static_cast<uint8_t*>(os::AllocateLargeBlock(kWindowSize));
    if (!window_) Failures().OutOfMemory();  // ends the run
    ownsWindow_ = true;
  }
  InitState(false);
}

void LzDecoder::Decode(uint32_t unpackVersion, bool solid) {
  if (unpackVersion != 29 && unpackVersion != 36) return;
  DecodeFile(solid);
}

void LzDecoder::InitState(bool solid) {
  if (!solid) {
    tablesRead_ = false;
    history_ = MatchHistory{};
    std::memset(previousLengths_, 0, sizeof(previousLengths_));
    ClearHuffmanTable(mainTable_, kMainSymbols);
    ClearHuffmanTable(distanceTable_, kDistanceSymbols);
    ClearHuffmanTable(lowDistanceTable_, kLowSymbols);
    ClearHuffmanTable(repeatLengthTable_, kRepLengthSymbols);
    ClearHuffmanTable(lengthCodeTable_, kLengthCodeSymbols);
    BuildFastTables();
    windowPos_ = flushedPos_ = 0;
    ppmEscape_ = 2;
    blockType_ = BlockKind::Lz;
    DiscardFilters();
  }
  reader_.Rewind();
  WrittenSize = 0;
  dataEnd_ = refillBorder_ = 0;
}

// --- input ----------------------------------------------------------------

bool LzDecoder::RefillInput() {
  int32_t kept = dataEnd_ - reader_.ReadPos;
  if (kept < 0) return false;
  uint8_t* buffer = reader_.InputBuffer;
  if (reader_.ReadPos > kInputBufferSize / 2) {
    if (kept > 0) std::memmove(buffer, buffer + reader_.ReadPos, static_cast<size_t>(kept));
    reader_.ReadPos = 0;
    dataEnd_ = kept;
  }
  int32_t request = (kInputBufferSize - dataEnd_) & ~15;
  int32_t got = pipe_.ReadPacked(buffer + dataEnd_, request);
  // Restore "zero from DataEnd on": the stream may have touched its result
  // rounded up to 16 (its whole request when it failed), and compaction left
  // old bytes behind the kept ones.
  int32_t touched = got < 0 ? request : (got + 15) & ~15;
  int32_t dirtyEnd = zeroFrom_;
  if (dataEnd_ + touched > dirtyEnd) dirtyEnd = dataEnd_ + touched;
  if (got > 0) dataEnd_ += got;
  if (dirtyEnd > kInputBufferAllocation) dirtyEnd = kInputBufferAllocation;
  if (dirtyEnd > dataEnd_) std::memset(buffer + dataEnd_, 0, static_cast<size_t>(dirtyEnd - dataEnd_));
  zeroFrom_ = dataEnd_;
  refillBorder_ = dataEnd_ - kRefillMargin;
  return got != -1;
}

uint8_t LzDecoder::ReadByte() {
  if (reader_.ReadPos > kInputBufferSize - kRefillMargin) RefillInput();
  int32_t pos = reader_.ReadPos;
  // Past the data the buffer holds zeros; past the buffer there is nothing,
  // but the position still advances so the loop sees the overrun.
  if (pos >= kInputBufferAllocation) return 0;
  reader_.ReadPos = pos + 1;
  return reader_.InputBuffer[pos];
}

// --- decoding -------------------------------------------------------------

void LzDecoder::DecodeFile(bool solid) {
  if (!window_) SetWindow(nullptr);
  InitState(solid);
  if (!RefillInput()) return;
  SeatCursor();
  if (!(solid && tablesRead_) && !ReadTables()) return;

  jobCheckPos_ = windowPos_ & kWindowMask;
  for (;;) {
    windowPos_ &= kWindowMask;
    if (runner_ && pendingFilters_.Count() > 0 && ((windowPos_ - jobCheckPos_) & kWindowMask) >= FilterJobStep) {
      jobCheckPos_ = windowPos_;
      StartFilterJobs();
    }
    bool lz = blockType_ == BlockKind::Lz;
    int32_t readPos = lz ? cursor_.ReadPos() : reader_.ReadPos;
    if (readPos > refillBorder_) {
      if (lz) StoreCursor();
      bool ok = RefillInput();
      if (lz) SeatCursor();
      if (!ok) break;
    }
    if (flushedPos_ != windowPos_ && ((flushedPos_ - windowPos_) & kWindowMask) < kFlushMargin) {
      FlushWindow();
      if (WrittenSize > TargetSize) return;
    }
    if (!lz) {
      // PPM steps one after another for as long as neither the input nor
      // the window needs the checks above.
      bool ok;
      do {
        ok = PpmStep();
        windowPos_ &= kWindowMask;
      } while (ok && blockType_ == BlockKind::Ppm && reader_.ReadPos <= refillBorder_ &&
               (flushedPos_ == windowPos_ ||
                ((flushedPos_ - windowPos_) & kWindowMask) >= kFlushMargin));
      if (!ok) break;
    } else if (int64_t limit = FastOutputLimit(); limit >= 0) {
      if (!FastLzSteps(static_cast<uint32_t>(limit))) break;
    } else if (!CarefulLzStep()) {
      break;
    }
  }
  FlushWindow();
}

bool LzDecoder::ReadTables() {
  BitReader& r = reader_;
  if (r.ReadPos > dataEnd_ - 25 && !RefillInput()) return false;
  r.AlignToByte();
  uint32_t v = r.PeekBits16();
  if (v & (ppmformat::kBlockIsPpm << 8)) {
    blockType_ = BlockKind::Ppm;
    return ppm_.StartPpmBlock(ppmInput_, ppmEscape_);
  }
  blockType_ = BlockKind::Lz;
  history_.prevLowDistance = 0;
  history_.lowDistanceRepeats = 0;
  if (!(v & 0x4000)) std::memset(previousLengths_, 0, sizeof(previousLengths_));
  r.SkipBits(2);

  uint8_t codeLengths[kLengthCodeSymbols];
  for (uint32_t i = 0; i < kLengthCodeSymbols;) {
    uint32_t x = r.ReadBits(4);
    if (x == 15) {
      uint32_t z = r.ReadBits(4);
      if (z == 0) {
        codeLengths[i++] = 15;
      } else {
        for (uint32_t n = z + 2; n > 0 && i < kLengthCodeSymbols; --n) codeLengths[i++] = 0;
      }
    } else {
      codeLengths[i++] = static_cast<uint8_t>(x);
    }
  }
  BuildHuffmanTable(codeLengths, lengthCodeTable_, kLengthCodeSymbols);

  uint8_t lengths[kTableLengths];
  uint32_t i = 0;
  // With the bytes of the longest set at hand (every length a 15-bit code
  // and 7 more bits), the lengths are read on a bit cursor and no refill
  // can be needed on the way.
  if (dataEnd_ - r.ReadPos >= kLongestLengthSetBytes) {
    BitCursor bits;
    bits.Seat(r.InputBuffer, r.ReadPos, r.BitPos);
    bool sound = true;
    while (i < kTableLengths) {
      bits.FillFast();
      uint32_t k = DecodeSymbol(bits, lengthCodeTable_);
      if (k < 16) {
        lengths[i] = static_cast<uint8_t>((k + previousLengths_[i]) & 15);
        ++i;
      } else if (k < 18) {
        uint32_t count = k == 16 ? bits.Take(3) + 3 : bits.Take(7) + 11;
        if (i == 0) {
          sound = false;
          break;
        }
        for (; count > 0 && i < kTableLengths; --count, ++i) lengths[i] = lengths[i - 1];
      } else {
        uint32_t count = k == 18 ? bits.Take(3) + 3 : bits.Take(7) + 11;
        for (; count > 0 && i < kTableLengths; --count) lengths[i++] = 0;
      }
    }
    r.ReadPos = bits.ReadPos();
    r.BitPos = bits.BitPos();
    if (!sound) return false;
  }
  while (i < kTableLengths) {
    if (r.ReadPos > dataEnd_ - 5 && !RefillInput()) return false;
    uint32_t k = DecodeSymbol(r, lengthCodeTable_);
    if (k < 16) {
      lengths[i] = static_cast<uint8_t>((k + previousLengths_[i]) & 15);
      ++i;
    } else if (k < 18) {
      uint32_t count = k == 16 ? r.ReadBits(3) + 3 : r.ReadBits(7) + 11;
      // A repeat with nothing before it cannot come from a sound stream.
      if (i == 0) return false;
      for (; count > 0 && i < kTableLengths; --count, ++i) lengths[i] = lengths[i - 1];
    } else {
      uint32_t count = k == 18 ? r.ReadBits(3) + 3 : r.ReadBits(7) + 11;
      for (; count > 0 && i < kTableLengths; --count) lengths[i++] = 0;
    }
  }
  tablesRead_ = true;
  if (r.ReadPos > dataEnd_) return false;

  // Without their own quick tables: the fast loop has its own, and the
  // careful steps that search the canonical limits are few.
  BuildHuffmanTable(lengths, mainTable_, kMainSymbols, false);
  BuildHuffmanTable(lengths + kDistanceOffset, distanceTable_, kDistanceSymbols, false);
  BuildHuffmanTable(lengths + kLowOffset, lowDistanceTable_, kLowSymbols, false);
  BuildHuffmanTable(lengths + kRepLengthOffset, repeatLengthTable_, kRepLengthSymbols, false);
  BuildFastTables();
  std::memcpy(previousLengths_, lengths, sizeof(previousLengths_));
  SeatCursor();
  return true;
}

bool LzDecoder::ReadEndOfBlock() {
  uint32_t v = reader_.PeekBits16();
  if (v & 0x8000) {
    reader_.SkipBits(1);
    tablesRead_ = false;
    return ReadTables();
  }
  reader_.SkipBits(2);
  tablesRead_ = !(v & 0x4000);
  return false;
}

bool LzDecoder::SpecialSymbol(uint32_t symbol) {
  StoreCursor();
  bool ok = symbol == kEndOfBlock ? ReadEndOfBlock() : ReadLzFilterRecord();
  if (blockType_ == BlockKind::Lz) SeatCursor();
  return ok;
}

// Symbols 258..298 after the fill that follows the main symbol; returns the
// window position after the copy.
inline uint32_t LzDecoder::DecodeMatch(BitCursor& bits, MatchHistory& h, uint8_t* window,
                                       uint32_t symbol, uint32_t pos) const {
  if (symbol >= kMatchFirst) {
    uint32_t slot = symbol - kMatchFirst;
    uint32_t length = kLengthBase[slot] + 3u + bits.Take(kLengthExtraBits[slot]);
    uint32_t d = DecodeSymbol(bits, distanceTable_);
    uint32_t distance = kDistanceSlots.base[d] + 1;
    uint32_t b = kDistanceSlots.extraBits[d];
    if (b > 0) {
      if (d >= kLowDistanceSlotMin) {
        if (b > 4) distance += bits.Take(b - 4) << 4;
        if (h.lowDistanceRepeats > 0) {
          --h.lowDistanceRepeats;
          distance += h.prevLowDistance;
        } else {
          uint32_t low = DecodeSymbol(bits, lowDistanceTable_);
          if (low == kLowRepeat) {
            h.lowDistanceRepeats = kLowRepeatCount;
            distance += h.prevLowDistance;
          } else {
            distance += low;
            h.prevLowDistance = low;
          }
        }
      } else {
        distance += bits.Take(b);
      }
    }
    if (distance >= kLongDistance) {
      ++length;
      if (distance >= kVeryLongDistance) ++length;
    }
    h.Remember(distance, length);
    return CopyMatch(window, pos, length, distance);
  }
  if (symbol >= kShortFirst) {
    uint32_t k = symbol - kShortFirst;
    uint32_t distance = kShortDistanceBase[k] + 1u + bits.Take(kShortDistanceExtraBits[k]);
    h.Remember(distance, 2);
    return CopyMatch(window, pos, 2, distance);
  }
  if (symbol >= kRepeatFirst) {
    uint32_t k = symbol - kRepeatFirst;
    uint32_t distance = h.oldDistances[k];
    for (; k > 0; --k) h.oldDistances[k] = h.oldDistances[k - 1];
    h.oldDistances[0] = distance;
    uint32_t slot = DecodeSymbol(bits, repeatLengthTable_);
    uint32_t length = kLengthBase[slot] + 2u + bits.Take(kLengthExtraBits[slot]);
    h.lastDistance = distance;
    h.lastLength = length;
    return CopyMatch(window, pos, length, distance);
  }
  // 258: the last match again; nothing before the first match.
  if (h.lastLength != 0) return CopyMatch(window, pos, h.lastLength, h.lastDistance);
  return pos;
}

void LzDecoder::BuildFastTables() {
  BuildLzFastTables(mainTable_, distanceTable_, lowDistanceTable_, repeatLengthTable_, *fast_);
}

int64_t LzDecoder::FastOutputLimit() const {
  int64_t lastStart = int64_t{refillBorder_} * 8 - kFastIterationBits;
  if (int64_t{cursor_.next} * 8 > lastStart) return -1;
  uint32_t room = flushedPos_ == windowPos_ ? kWindowSize : (flushedPos_ - windowPos_) & kWindowMask;
  if (room < kFlushMargin + kFastIterationOutput) return -1;
  // Room left at the start of every iteration for its output, and after it
  // still the flush margin; the copies' slack stays inside the window.
  int64_t limit = int64_t{windowPos_} + room - kFlushMargin - kFastIterationOutput;
  constexpr int64_t kLastStart = int64_t{kWindowSize} - kFastIterationOutput - kFastCopySlack;
  if (limit > kLastStart) limit = kLastStart;
  return windowPos_ <= limit ? limit : -1;
}

bool LzDecoder::FastLzSteps(uint32_t outLimit) {
  BitCursor bits = cursor_;
  uint8_t* const window = window_;
  const LzFastTables& fast = *fast_;
  uint32_t pos = windowPos_;
  // A fill loads 8 bytes from `next`; while next stays at or below this, the
  // iteration that follows ends before the refill border.
  const uint32_t inLimit =
      static_cast<uint32_t>((int64_t{refillBorder_} * 8 - kFastIterationBits) / 8);
  MatchHistory h = history_;
  // The old distances in registers (an array would live in memory).
  uint32_t o0 = h.oldDistances[0], o1 = h.oldDistances[1], o2 = h.oldDistances[2],
           o3 = h.oldDistances[3];
  auto storeHistory = [&]() {
    h.oldDistances[0] = o0;
    h.oldDistances[1] = o1;
    h.oldDistances[2] = o2;
    h.oldDistances[3] = o3;
    history_ = h;
  };
  // Entries of codes longer than the quick bits, made by the canonical search.
  auto mainEntry = [&](uint32_t e) {
    return e != 0 ? e : LongCodeEntry(mainTable_, bits.Peek16(), MainFastEntry);
  };
  // Each table lookup is made before the fill that precedes its consumption:
  // the fill only adds bits below the ones present, so the lookup does not
  // wait for it. Bits present at the top of an iteration: at least 11 (the
  // iteration before took at most 45 after its last fill).
  bits.Fill();
  while (bits.next <= inLimit && pos <= outLimit) {
    uint32_t e = fast.Main[bits.buf >> (64 - kMainQuickBits)];
    bits.FillFast();
    e = mainEntry(e);
    if (e & kFastLiteral) {
      bits.Consume(e & kFastConsumed);
      window[pos++] = static_cast<uint8_t>(e >> 16);
      e = mainEntry(fast.Main[bits.buf >> (64 - kMainQuickBits)]);
      if (e & kFastLiteral) {
        bits.Consume(e & kFastConsumed);
        window[pos++] = static_cast<uint8_t>(e >> 16);
        e = mainEntry(fast.Main[bits.buf >> (64 - kMainQuickBits)]);
        if (e & kFastLiteral) {
          bits.Consume(e & kFastConsumed);
          window[pos++] = static_cast<uint8_t>(e >> 16);
          continue;
        }
      }
    }
    uint32_t length, distance;
    uint64_t saved = bits.buf;
    uint32_t total = e & kFastConsumed;
    bits.Consume(total);
    if (e & (kFastMatch | kFastShort)) {
      uint32_t extra = FastExtraBits(saved, total, (e >> 12) & 15);
      if (e & kFastShort) {
        length = 2;
        distance = (e >> 16) + extra;
        bits.FillFast();  // up to 51 bits are gone
      } else {
        length = (e >> 16) + extra;
        // Up to 50 bits may be gone since the fill; only after long codes
        // are fewer than 10 left.
        uint32_t d = fast.Distance[bits.buf >> (64 - kDistanceQuickBits)];
        const bool few = bits.count < kDistanceQuickBits;
        bits.FillFast();
        if (few) d = fast.Distance[bits.buf >> (64 - kDistanceQuickBits)];
        if (d == 0) d = LongCodeEntry(distanceTable_, bits.Peek16(), DistanceFastEntry);
        saved = bits.buf;
        total = d & kFastConsumed;
        bits.Consume(total);
        uint32_t high = FastExtraBits(saved, total, (d >> 6) & 15);
        distance = d >> 10;
        if (d < kFastLowFollowsFrom) {
          distance += high;
        } else {
          distance += high << 4;
          if (h.lowDistanceRepeats > 0) {
            --h.lowDistanceRepeats;
            distance += h.prevLowDistance;
          } else {
            uint32_t l = fast.Low[bits.buf >> (64 - kLowQuickBits)];
            if (l == 0) l = LongCodeEntry(lowDistanceTable_, bits.Peek16(), LowFastEntry);
            bits.Consume(l & kFastConsumed);
            uint32_t low = l >> 8;
            if (low == kLowRepeat) {
              h.lowDistanceRepeats = kLowRepeatCount;
              distance += h.prevLowDistance;
            } else {
              distance += low;
              h.prevLowDistance = low;
            }
          }
        }
        length += (distance >= kLongDistance) + (distance >= kVeryLongDistance);
      }
      o3 = o2;
      o2 = o1;
      o1 = o0;
      o0 = distance;
      h.lastDistance = distance;
      h.lastLength = length;
    } else {
      uint32_t symbol = e >> 16;
      if (symbol <= 257) {
        cursor_ = bits;
        windowPos_ = pos;
        storeHistory();
        return SpecialSymbol(symbol);
      }
      if (symbol >= kRepeatFirst) {
        // Entry k moves to the front, the ones before it one place back
        // (selects rather than branches on k).
        uint32_t k = symbol - kRepeatFirst;
        distance = k == 0 ? o0 : k == 1 ? o1 : k == 2 ? o2 : o3;
        o3 = k >= 3 ? o2 : o3;
        o2 = k >= 2 ? o1 : o2;
        o1 = k >= 1 ? o0 : o1;
        o0 = distance;
        uint32_t r = fast.Repeat[bits.buf >> (64 - kRepeatQuickBits)];  // 11 bits are left
        bits.FillFast();
        if (r == 0) r = LongCodeEntry(repeatLengthTable_, bits.Peek16(), RepeatFastEntry);
        saved = bits.buf;
        total = r & kFastConsumed;
        bits.Consume(total);
        length = (r >> 16) + FastExtraBits(saved, total, (r >> 12) & 15);
        h.lastDistance = distance;
        h.lastLength = length;
      } else {
        // 258: the last match again; nothing before the first match.
        length = h.lastLength;
        distance = h.lastDistance;
        if (length == 0) continue;
      }
    }
    pos = FastCopy(window, pos, length, distance);
  }
  cursor_ = bits;
  windowPos_ = pos;
  storeHistory();
  return true;
}

bool LzDecoder::CarefulLzStep() {
  BitCursor bits = cursor_;
  bits.Fill();
  uint32_t symbol = DecodeSymbol(bits, mainTable_);
  if (symbol < 256) {
    window_[windowPos_++] = static_cast<uint8_t>(symbol);
    cursor_ = bits;
    return true;
  }
  if (symbol <= 257) {
    cursor_ = bits;
    return SpecialSymbol(symbol);
  }
  bits.Fill();
  windowPos_ = DecodeMatch(bits, history_, window_, symbol, windowPos_);
  cursor_ = bits;
  return true;
}

bool LzDecoder::PpmStep() {
  // Plain bytes go straight into the window, up to the margin an escape's
  // match needs and not past the window's end.
  uint32_t free = flushedPos_ == windowPos_ ? kWindowSize : (flushedPos_ - windowPos_) & kWindowMask;
  uint32_t room = free - kFlushMargin + 1;
  if (room > kWindowSize - windowPos_) room = kWindowSize - windowPos_;
  int stop;
  uint32_t plain = ppm_.DecodePpmRun(window_ + windowPos_, room, ppmEscape_, reader_.ReadPos,
                                     refillBorder_, stop);
  windowPos_ += plain;
  if (stop == PpmModel::kRunPaused) return true;
  if (stop < 0) {
    ppm_.FallBackModel();
    blockType_ = BlockKind::Lz;
    return false;
  }
  windowPos_ &= kWindowMask;
  int n = ppm_.DecodePpmByte();
  switch (n) {
    case 0:  // a new table set, of either kind
      return ReadTables();
    case -1:
    case 2:  // end of this item's data
      return false;
    case 3:
      return ReadPpmFilterRecord();
    case 4: {
      uint32_t distance = 0;
      for (int i = 0; i < 3; ++i) {
        int b = ppm_.DecodePpmByte();
        if (b < 0) return false;
        distance = distance << 8 | static_cast<uint32_t>(b);
      }
      int length = ppm_.DecodePpmByte();
      if (length < 0) return false;
      windowPos_ = CopyMatch(window_, windowPos_, static_cast<uint32_t>(length) + 32, distance + 2);
      return true;
    }
    case 5: {
      int length = ppm_.DecodePpmByte();
      if (length < 0) return false;
      windowPos_ = CopyMatch(window_, windowPos_, static_cast<uint32_t>(length) + 4, 1);
      return true;
    }
    default:  // the escape byte itself
      window_[windowPos_++] = static_cast<uint8_t>(ppmEscape_);
      return true;
  }
}

// --- output ---------------------------------------------------------------

void LzDecoder::WriteArea(uint32_t start, uint32_t end) {
  if (end < start) {
    WriteData(window_ + start, kWindowSize - start);
    WriteData(window_, end);
  } else {
    WriteData(window_ + start, end - start);
  }
}

void LzDecoder::WriteData(const uint8_t* bytes, uint32_t size) {
  if (size == 0 || WrittenSize >= TargetSize) return;
  int64_t left = TargetSize - WrittenSize;
  uint32_t n = left < int64_t{size} ? static_cast<uint32_t>(left) : size;
  pipe_.WriteUnpacked(bytes, n);
  machine_.EarnCredit(n);
  WrittenSize += size;
}

}  // namespace kez
