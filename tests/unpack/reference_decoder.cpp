/*
 * Unpacks items from a packed stream, one Decode call per item, through LZ blocks, PPM blocks and
 * filter programs. Decode pulls input through Refill into in_, turns symbols into bytes in a 4 MiB
 * circular Window, and calls Flush before new bytes could overrun unwritten ones. Filter records
 * met on the way go through AddFilter into a pending list; Flush later runs them on their blocks
 * and writes the results in place of the block bytes. Window, tables, distances and filters
 * survive between calls, so a solid item needs its predecessors decoded first, in order, by the
 * same object.
 */
#include "reference_decoder.h"

#include <cstring>

namespace kez::test {

namespace {

constexpr uint32_t kSize = 0x400000, kMask = kSize - 1;
// Input is filled up to kBuf; the 64 bytes beyond stay zero, so reads just past the data give zero
// bits.
constexpr int32_t kBuf = 32768, kAlloc = 32768 + 64;
constexpr uint32_t kMargin = 288;  // longest step (PPM match, 287) + 1

// Used for new and repeated matches: slot 27 with extra bits 31 gives 224 + 31 = 255, to which the
// caller adds 3 or 2.
const uint32_t kLenBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                               24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
const uint32_t kLenBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                               2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
const uint32_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
const uint32_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};
uint32_t gDistBase[60], gDistBits[60];

// counts[b] is the number of slots with b extra bits, 60 in all, and each base starts where the
// previous slot's range ended: slot 4 has base 4 and one bit, slot 5 base 6, slot 6 base 8 and two
// bits.
void BuildDistanceSlots() {
  static bool built = false;
  if (built) return;
  const uint32_t counts[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
  uint32_t slot = 0, base = 0;
  for (uint32_t b = 0; b < 19; b++)
    for (uint32_t k = 0; k < counts[b]; k++) {
      gDistBase[slot] = base;
      gDistBits[slot] = b;
      slot++;
      base += 1u << b;
    }
  built = true;
}

void PutLe(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i));
}

}  // namespace

ReferenceDecoder::ReferenceDecoder(UnpackStream& pipe) : pipe_(pipe), in_(kAlloc, 0) {
  Window.assign(kSize, 0);
}

ReferenceDecoder::~ReferenceDecoder() {
  Discard();
}

// Three bytes are needed because 16 bits can start up to 7 bits into the first one. The cursor
// does not move.
uint32_t ReferenceDecoder::Peek16() const {
  if (readPos_ < 0 || readPos_ > kAlloc - 3) return 0;
  uint32_t v = in_[readPos_] << 16 | in_[readPos_ + 1] << 8 | in_[readPos_ + 2];
  return (v >> (8 - bitPos_)) & 0xFFFF;
}
void ReferenceDecoder::Skip(uint32_t n) {
  bitPos_ += n;
  readPos_ += bitPos_ / 8;
  bitPos_ %= 8;
}
// Takes n from 0 to 16. For n = 0 the shift by 16 leaves 0, so slots without extra bits need no
// special case.
uint32_t ReferenceDecoder::Bits(uint32_t n) {
  uint32_t v = Peek16() >> (16 - n);
  Skip(n);
  return v;
}

// The top two bits choose the width: 4, 8, 16 or 32 value bits. It works on a record body with its
// own cursor, so the main input position is untouched.
uint32_t ReferenceDecoder::Number(const std::vector<uint8_t>& b, int32_t& pos, int32_t& bit) const {
  auto peek = [&]() -> uint32_t {
    if (pos > int32_t(b.size()) - 3) return 0;
    uint32_t v = b[pos] << 16 | b[pos + 1] << 8 | b[pos + 2];
    return (v >> (8 - bit)) & 0xFFFF;
  };
  auto skip = [&](uint32_t n) {
    bit += n;
    pos += bit / 8;
    bit %= 8;
  };
  uint32_t v = peek();
  switch (v >> 14) {
    case 0:
      skip(6);
      return (v >> 10) & 15;
    case 1:
      // Values below 16 have the shorter form above, so four zero bits here mark a small negative
      // number instead: a following byte 0xFF gives 0xFFFFFFFF, or -1.
      if (((v >> 10) & 15) == 0) {
        skip(14);
        return 0xFFFFFF00u | ((v >> 2) & 0xFF);
      }
      skip(10);
      return (v >> 6) & 0xFF;
    case 2:
      skip(2);
      v = peek();
      skip(16);
      return v;
    default: {
      skip(2);
      uint32_t hi = peek();
      skip(16);
      uint32_t lo = peek();
      skip(16);
      return hi << 16 | lo;
    }
  }
}

// Keeps the unread bytes and appends new ones. End of input (got is 0) still returns true;
// decoding then runs on over the tail until readPos_ passes dataEnd_, when kept turns negative and
// the result is false.
bool ReferenceDecoder::Refill() {
  int32_t kept = dataEnd_ - readPos_;
  if (kept < 0) return false;
  if (readPos_ > kBuf / 2) {
    std::memmove(in_.data(), in_.data() + readPos_, kept);
    readPos_ = 0;
    dataEnd_ = kept;
  }
  // Asks for whole 16-byte units, the block size of a decrypting pipe: with 100 bytes held, 32668
  // is rounded down to 32656.
  int32_t got = pipe_.ReadPacked(in_.data() + dataEnd_, (kBuf - dataEnd_) & ~15);
  if (got > 0) dataEnd_ += got;
  std::memset(in_.data() + dataEnd_, 0, kAlloc - dataEnd_);  // nothing past the data
  // Decode refills beyond this point. The longest match step takes 15 + 5 + 15 + 14 + 15 bits, 8
  // bytes, so it fits in the 30 left.
  border_ = dataEnd_ - 30;
  return got != -1;
}

// Works on whole bytes and ignores bitPos_, which ReadTables has brought to 0 before it starts a
// PPM block.
uint8_t ReferenceDecoder::ReadByte() {
  if (readPos_ > kBuf - 30) Refill();
  if (readPos_ >= kAlloc) return 0;
  return in_[readPos_++];
}

// Builds a canonical code: symbols sorted by code length, limit[i] as the left-aligned 16-bit
// bound above the codes of up to i bits, first[i] as the index of the first symbol of length i.
// Lengths {1, 2, 2} give limit[1] = 0x8000, first[2] = 1 and the codes 0, 10 and 11.
void ReferenceDecoder::Build(Table& t, const uint8_t* lengths, uint32_t count) {
  uint32_t lc[16] = {};
  for (uint32_t i = 0; i < count; i++) lc[lengths[i] & 15]++;
  for (uint32_t i = 0; i < count; i++) t.symbols[i] = 0;
  // Length 0 means no code; if these were counted, first[1] would be shifted by their number.
  lc[0] = 0;
  t.limit[0] = 0;
  t.first[0] = 0;
  uint32_t next[16] = {}, n = 0;
  for (int i = 1; i < 16; i++) {
    n = 2 * (n + lc[i]);
    uint32_t l = n << (15 - i);
    // A complete code reaches 65536. The cap still works because Symbol clears the lowest bit, so
    // its value is at most 65534.
    t.limit[i] = l > 65535 ? 65535 : l;
    t.first[i] = t.first[i - 1] + lc[i - 1];
    next[i] = t.first[i];
  }
  for (uint32_t s = 0; s < count; s++)
    if (lengths[s] & 15) t.symbols[next[lengths[s] & 15]++] = s;
  t.count = count;
}

// The first limit above the input bits gives the code length, 15 if there is none. A table built
// from zero lengths yields symbol 0 and uses up 15 bits.
uint32_t ReferenceDecoder::Symbol(const Table& t) {
  uint32_t b = Peek16() & 0xFFFE;
  uint32_t len = 15;
  for (uint32_t i = 1; i <= 14; i++)
    if (b < t.limit[i]) {
      len = i;
      break;
    }
  Skip(len);
  uint32_t idx = t.first[len] + ((b - t.limit[len - 1]) >> (16 - len));
  if (idx >= t.count) idx = 0;
  return t.symbols[idx];
}

// Must go byte by byte: when distance is less than length, the copy reads bytes it has just
// written, so distance 1 repeats the last byte.
void ReferenceDecoder::Copy(uint32_t length, uint32_t distance) {
  for (uint32_t i = 0; i < length; i++) {
    Window[WindowPos & kMask] = Window[(WindowPos - distance) & kMask];
    WindowPos++;
  }
}

// Frees the table programs and the pending filters, each of which owns a program of its own. Slots
// already run are null.
void ReferenceDecoder::Discard() {
  for (FilterProgram* p : tablePrograms_) delete p;
  for (Filter* f : pending_)
    if (f) {
      delete f->program;
      delete f;
    }
  tablePrograms_.clear();
  tableExec_.clear();
  pending_.clear();
  oldLengths_.clear();
  lastNumber_ = 0;
}

// With solid set, only the input cursor and WrittenSize restart, and the tables are read again
// unless the last item left TablesRead true.
void ReferenceDecoder::Decode(bool solid) {
  BuildDistanceSlots();
  if (!solid) {
    TablesRead = false;
    std::memset(OldDistances, 0, sizeof(OldDistances));
    LastLength = LastDistance = 0;
    std::memset(previous_, 0, sizeof(previous_));
    uint8_t zeros[299] = {};
    Build(main_, zeros, 299);
    Build(dist_, zeros, 60);
    Build(low_, zeros, 17);
    Build(rep_, zeros, 28);
    Build(code_, zeros, 20);
    WindowPos = FlushedPos = 0;
    escape_ = 2;
    ppmBlock_ = false;
    Discard();
  }
  readPos_ = bitPos_ = 0;
  WrittenSize = 0;
  dataEnd_ = border_ = 0;

  if (!Refill()) return;
  if (!(solid && TablesRead) && !ReadTables()) return;
  for (;;) {
    // The literal writes below index Window without a mask, so the position has to be wrapped
    // before each step.
    WindowPos &= kMask;
    if (readPos_ > border_ && !Refill()) break;
    // Measures the room ahead up to the oldest unwritten byte. At FlushedPos 0 and WindowPos
    // 4194049 only 255 bytes are left, so it flushes. Equal positions mean nothing is waiting;
    // keeping the margin stops a full window from looking the same.
    if (FlushedPos != WindowPos && ((FlushedPos - WindowPos) & kMask) < kMargin) {
      Flush();
      if (WrittenSize > TargetSize) return;
    }
    if (ppmBlock_) {
      int x = ppm_.DecodePpmByte();
      if (x == -1) {
        ppm_.FallBackModel();
        ppmBlock_ = false;
        break;
      }
      if (uint32_t(x) != escape_) {
        Window[WindowPos++] = uint8_t(x);
        continue;
      }
      // The byte after an escape is a command: 0 new tables, 2 end, 3 filter, 4 match, 5 run of
      // the last byte. Other values stand for the escape byte as a literal.
      int n = ppm_.DecodePpmByte();
      if (n == 0) {
        if (!ReadTables()) break;
      } else if (n == 2 || n == -1) {
        break;
      } else if (n == 3) {
        int f = ppm_.DecodePpmByte();
        if (f < 0) break;
        uint32_t len = (f & 7) + 1;
        bool bad = false;
        if (len == 7) {
          int b = ppm_.DecodePpmByte();
          bad = b < 0;
          len = b + 7;
        } else if (len == 8) {
          int hi = ppm_.DecodePpmByte();
          int lo = hi < 0 ? -1 : ppm_.DecodePpmByte();
          bad = hi < 0 || lo < 0;
          len = hi * 256 + lo;
        }
        if (bad) break;
        std::vector<uint8_t> body;
        for (uint32_t i = 0; i < len && !bad; i++) {
          int b = ppm_.DecodePpmByte();
          if (b < 0) bad = true;
          body.push_back(uint8_t(b));
        }
        if (bad || !AddFilter(f, body)) break;
      } else if (n == 4) {
        int b[4];
        bool bad = false;
        for (int i = 0; i < 4; i++) {
          b[i] = bad ? -1 : ppm_.DecodePpmByte();
          if (b[i] < 0) bad = true;
        }
        if (bad) break;
        Copy(b[3] + 32, (b[0] << 16 | b[1] << 8 | b[2]) + 2);
      } else if (n == 5) {
        int m = ppm_.DecodePpmByte();
        if (m < 0) break;
        Copy(m + 4, 1);
      } else {
        Window[WindowPos++] = uint8_t(escape_);
      }
      continue;
    }

    uint32_t s = Symbol(main_);
    if (s < 256) {
      Window[WindowPos++] = uint8_t(s);
    } else if (s >= 271) {
      uint32_t slot = s - 271;
      uint32_t length = kLenBase[slot] + 3 + Bits(kLenBits[slot]);
      uint32_t d = Symbol(dist_);
      uint32_t distance = gDistBase[d] + 1;
      uint32_t b = gDistBits[d];
      if (b > 0) {
        // Slots from 10 up have at least 4 extra bits: the upper ones are read raw, the lowest
        // four come from the low_ code. Slot 12 (base 64, 5 bits) with raw bit 1 and low value 3
        // gives 65 + 16 + 3 = 84.
        if (d > 9) {
          if (b > 4) distance += Bits(b - 4) << 4;
          if (lowRepeats_ > 0) {
            lowRepeats_--;
            distance += prevLow_;
          } else {
            uint32_t l = Symbol(low_);
            // Symbol 16 reuses the previous low value for this match and the next 15 that need
            // one.
            if (l == 16) {
              lowRepeats_ = 15;
              distance += prevLow_;
            } else {
              distance += l;
              prevLow_ = l;
            }
          }
        } else {
          distance += Bits(b);
        }
      }
      // Distant matches have a higher minimum length: 3 below 8192, 4 from there, 5 from 262144.
      // The adjusted length is what symbol 258 repeats.
      if (distance >= 8192) length++;
      if (distance >= 262144) length++;
      OldDistances[3] = OldDistances[2];
      OldDistances[2] = OldDistances[1];
      OldDistances[1] = OldDistances[0];
      OldDistances[0] = distance;
      LastDistance = distance;
      LastLength = length;
      Copy(length, distance);
    } else if (s == 256) {
      if (!ReadEndOfBlock()) break;
    } else if (s == 257) {
      uint32_t f = Bits(8);
      uint32_t n = (f & 7) + 1;
      if (n == 7) n = Bits(8) + 7;
      else if (n == 8) n = Bits(16);
      std::vector<uint8_t> body;
      bool bad = false;
      for (uint32_t i = 0; i < n; i++) {
        // A body byte can straddle two input bytes, hence the check one byte early. A failed
        // refill is accepted only for the last body byte.
        if (readPos_ >= dataEnd_ - 1 && !Refill() && i < n - 1) {
          bad = true;
          break;
        }
        body.push_back(uint8_t(Bits(8)));
      }
      if (bad || !AddFilter(f, body)) break;
    } else if (s == 258) {
      if (LastLength != 0) Copy(LastLength, LastDistance);
    } else if (s <= 262) {
      uint32_t k = s - 259;
      uint32_t distance = OldDistances[k];
      // Moves the chosen distance to the front: for k = 2, {a, b, c, d} becomes {c, a, b, d}.
      for (uint32_t i = k; i > 0; i--) OldDistances[i] = OldDistances[i - 1];
      OldDistances[0] = distance;
      uint32_t slot = Symbol(rep_);
      uint32_t length = kLenBase[slot] + 2 + Bits(kLenBits[slot]);
      LastDistance = distance;
      LastLength = length;
      Copy(length, distance);
    } else {
      uint32_t k = s - 263;
      uint32_t distance = kShortBase[k] + 1 + Bits(kShortBits[k]);
      OldDistances[3] = OldDistances[2];
      OldDistances[2] = OldDistances[1];
      OldDistances[1] = OldDistances[0];
      OldDistances[0] = distance;
      LastDistance = distance;
      LastLength = 2;
      Copy(2, distance);
    }
  }
  // Every break lands here, so bytes decoded before a bad record or the end of the data still go
  // out.
  Flush();
}

// Starts on a byte boundary. For a PPM block the header is only peeked at, so the model starts
// reading at that same byte.
bool ReferenceDecoder::ReadTables() {
  if (readPos_ > dataEnd_ - 25 && !Refill()) return false;
  Skip((8 - bitPos_) & 7);
  uint32_t v = Peek16();
  if (v & 0x8000) {
    ppmBlock_ = true;
    return ppm_.StartPpmBlock(*this, escape_);
  }
  ppmBlock_ = false;
  prevLow_ = 0;
  lowRepeats_ = 0;
  if (!(v & 0x4000)) std::memset(previous_, 0, sizeof(previous_));
  Skip(2);
  uint8_t bl[20];
  for (uint32_t i = 0; i < 20;) {
    uint32_t x = Bits(4);
    // 15 is an escape: followed by 0 it is a real length 15, otherwise z + 2 zero lengths, so z =
    // 3 gives five.
    if (x == 15) {
      uint32_t z = Bits(4);
      if (z == 0) {
        bl[i++] = 15;
      } else {
        for (uint32_t n = 0; n < z + 2 && i < 20; n++) bl[i++] = 0;
      }
    } else {
      bl[i++] = uint8_t(x);
    }
  }
  Build(code_, bl, 20);
  uint8_t len[404];
  for (uint32_t i = 0; i < 404;) {
    if (readPos_ > dataEnd_ - 5 && !Refill()) return false;
    uint32_t k = Symbol(code_);
    if (k < 16) {
      // Lengths are sent as differences modulo 16 from the previous tables: 14 before and k = 5
      // give 3.
      len[i] = (k + previous_[i]) & 15;
      i++;
    } else if (k < 18) {
      uint32_t n = k == 16 ? Bits(3) + 3 : Bits(7) + 11;
      if (i == 0) return false;
      for (; n > 0 && i < 404; n--, i++) len[i] = len[i - 1];
    } else {
      uint32_t n = k == 18 ? Bits(3) + 3 : Bits(7) + 11;
      for (; n > 0 && i < 404; n--) len[i++] = 0;
    }
  }
  TablesRead = true;
  // Past the end the lengths came from padding, so the old tables and previous_ are left as they
  // were.
  if (readPos_ > dataEnd_) return false;
  Build(main_, len, 299);
  Build(dist_, len + 299, 60);
  Build(low_, len + 359, 17);
  Build(rep_, len + 376, 28);
  std::memcpy(previous_, len, 404);
  return true;
}

// Bit 1 means new tables follow in the same item. Otherwise the item ends, and the second bit
// tells whether the next solid item must read tables (1) or can keep these (0).
bool ReferenceDecoder::ReadEndOfBlock() {
  uint32_t v = Peek16();
  if (v & 0x8000) {
    Skip(1);
    TablesRead = false;
    return ReadTables();
  }
  Skip(2);
  TablesRead = !(v & 0x4000);
  return false;
}

// Parses one record and queues its filter; false ends the item. The flags in first are 0x80
// number, 0x40 start + 258, 0x20 length, 0x10 registers and 0x08 global data, and the fields must
// be read in the order used below.
bool ReferenceDecoder::AddFilter(uint32_t first, const std::vector<uint8_t>& bodyIn) {
  std::vector<uint8_t> body(kAlloc, 0);
  if (!bodyIn.empty())
    std::memcpy(body.data(), bodyIn.data(), bodyIn.size() < size_t(kBuf) ? bodyIn.size() : kBuf);
  int32_t pos = 0, bit = 0;
  auto bits = [&](uint32_t n) {
    uint32_t v = 0;
    if (pos <= kAlloc - 3) v = ((body[pos] << 16 | body[pos + 1] << 8 | body[pos + 2]) >> (8 - bit)) & 0xFFFF;
    bit += n;
    pos += bit / 8;
    bit %= 8;
    return v >> (16 - n);
  };
  machine_.AllocateMemory();
  uint32_t number;
  if (first & 0x80) {
    uint32_t n = Number(body, pos, bit);
    if (n == 0) {
      Discard();
      number = 0;
    } else {
      number = n - 1;
    }
  } else {
    number = lastNumber_;
  }
  // A number equal to the table size adds a new filter; a larger one would leave a gap.
  if (number > tablePrograms_.size() || number > oldLengths_.size()) return false;
  lastNumber_ = number;
  bool isNew = number == tablePrograms_.size();
  if (isNew && number > 1024) return false;
  // Closes the gaps left by filters already run but keeps the order, because Flush finds chained
  // filters in neighbouring slots.
  size_t live = 0;
  for (size_t i = 0; i < pending_.size(); i++)
    if (pending_[i]) pending_[live++] = pending_[i];
  for (size_t i = live; i < pending_.size(); i++) pending_[i] = nullptr;
  if (live >= 8192) return false;
  if (live == pending_.size()) pending_.push_back(nullptr);
  Filter* f = new Filter;
  f->program = new FilterProgram;
  if (isNew) {
    tablePrograms_.push_back(new FilterProgram);
    tableExec_.push_back(0);
    oldLengths_.push_back(0);
    f->parent = uint32_t(tablePrograms_.size() - 1);
  } else {
    f->parent = number;
    tableExec_[number]++;
  }
  pending_[live] = f;
  f->execCount = tableExec_[f->parent];
  // The filter is already in pending_, so its slot must be nulled as well as freed. A table entry
  // added for a new number stays.
  auto reject = [&]() {
    delete f->program;
    delete f;
    pending_[live] = nullptr;
    return false;
  };
  uint32_t s = Number(body, pos, bit);
  if (first & 0x40) s += 258;
  f->start = (WindowPos + s) & kMask;
  f->length = (first & 0x20) ? Number(body, pos, bit) : oldLengths_[number];
  // True when the block starts at or past FlushedPos, reached only after another flush. With
  // WindowPos 3, FlushedPos 4194049 and s = 4194056, s is not below 4194046, so the filter waits.
  f->nextWindow = FlushedPos != WindowPos && s >= ((FlushedPos - WindowPos) & kMask);
  oldLengths_[number] = f->length;
  uint32_t* r = f->program->InitRegisters;
  for (int i = 0; i < 7; i++) r[i] = 0;
  r[3] = 0x3C000;
  r[4] = f->length;
  r[5] = f->execCount;
  if (first & 0x10) {
    uint32_t m = bits(7);
    for (int i = 0; i < 7; i++)
      if (m & (1u << i)) r[i] = Number(body, pos, bit);
  }
  if (isNew) {
    uint32_t size = Number(body, pos, bit);
    if (size == 0 || size >= 0x10000) return reject();
    std::vector<uint8_t> code;
    for (uint32_t i = 0; i < size; i++) {
      if (pos + 3 >= kBuf) return reject();
      code.push_back(uint8_t(bits(8)));
    }
    // Prepared once, in the table entry; later uses of the number take their commands from there
    // and send no code.
    machine_.PrepareProgram(code.data(), size, *tablePrograms_[f->parent]);
  }
  f->program->BorrowCommands(*tablePrograms_[f->parent]);
  // The fixed 64 bytes hold the registers, the length at 0x1C and the use count at 0x2C;
  // RunPending fills in 0x24 to 0x2B. Data sent with the record follows them.
  std::vector<uint8_t> g(64, 0);
  for (int i = 0; i < 7; i++) PutLe(g, 4 * i, r[i]);
  PutLe(g, 0x1C, f->length);
  PutLe(g, 0x2C, f->execCount);
  if (first & 0x08) {
    if (pos + 3 >= kBuf) return reject();
    uint32_t size = Number(body, pos, bit);
    if (size > 8128) return reject();
    for (uint32_t i = 0; i < size; i++) {
      if (pos + 3 >= kBuf) return reject();
      g.push_back(uint8_t(bits(8)));
    }
  }
  f->program->GlobalData.Grow(g.size());
  std::memcpy(f->program->GlobalData.Data(), g.data(), g.size());
  return true;
}

// Global data past the first 64 bytes lives on between uses of a filter: it is copied in from the
// table entry, over any sent with the record, and back after the run. The first 64 bytes belong to
// one use.
void ReferenceDecoder::RunPending(Filter& f) {
  FilterProgram& parent = *tablePrograms_[f.parent];
  FilterProgram& p = *f.program;
  p.StaticData.Clear();
  if (parent.StaticData.Count() > 0 && parent.StaticData.Count() < 8192) {
    p.StaticData.Grow(parent.StaticData.Count());
    std::memcpy(p.StaticData.Data(), parent.StaticData.Data(), parent.StaticData.Count());
  }
  size_t pg = parent.GlobalData.Count();
  if (pg > 64) {
    if (p.GlobalData.Count() < pg) p.GlobalData.Grow(pg - p.GlobalData.Count());
    else p.GlobalData.Shrink(pg);
    std::memcpy(p.GlobalData.Data() + 64, parent.GlobalData.Data() + 64, pg - 64);
  }
  if (p.GlobalData.Count() > 0) {
    // Set only now because the output position is not known when the record is read; it replaces
    // any value the record gave register 6.
    p.InitRegisters[6] = uint32_t(WrittenSize);
    uint8_t* g = p.GlobalData.Data();
    for (int i = 0; i < 4; i++) g[0x24 + i] = uint8_t(uint64_t(WrittenSize) >> (8 * i));
    for (int i = 0; i < 4; i++) g[0x28 + i] = uint8_t(uint64_t(WrittenSize) >> (32 + 8 * i));
    machine_.ExecuteProgram(p);
  }
  size_t kept = p.GlobalData.Count();
  if (kept > 64) {
    if (parent.GlobalData.Count() < kept) parent.GlobalData.Grow(kept - parent.GlobalData.Count());
    std::memcpy(parent.GlobalData.Data() + 64, p.GlobalData.Data() + 64, kept - 64);
  } else {
    parent.GlobalData.Clear();
  }
}

// Writes the unflushed range in order, plain bytes up to a block, then the filter output in its
// place. Filters whose block starts outside the range stay queued.
void ReferenceDecoder::Flush() {
  WindowPos &= kMask;
  uint32_t border = FlushedPos;
  uint32_t avail = (WindowPos - border) & kMask;
  for (size_t i = 0; i < pending_.size(); i++) {
    Filter* f = pending_[i];
    if (!f) continue;
    // The flag holds the filter back for exactly one flush; without it, a start in the next pass
    // would be taken for the same window position in this one.
    if (f->nextWindow) {
      f->nextWindow = false;
      continue;
    }
    if (((f->start - border) & kMask) >= avail) continue;
    if (border != f->start) {
      WriteArea(border, f->start);
      border = f->start;
      avail = (WindowPos - border) & kMask;
    }
    // The block is not fully decoded yet, so FlushedPos stays at its start and a later flush tries
    // again. The remaining flags are cleared because this flush counts for them too.
    if (f->length > avail) {
      for (size_t j = i; j < pending_.size(); j++)
        if (pending_[j]) pending_[j]->nextWindow = false;
      FlushedPos = border;
      return;
    }
    uint32_t start = f->start, end = (start + f->length) & kMask;
    // An end of 0 means the block stops exactly at the window's end and is still in one piece.
    // Start 0x3FFFF0 with length 32 wraps and is copied as 16 + 16 bytes.
    if (start < end || end == 0) {
      machine_.SetMemory(0, Window.data() + start, f->length);
    } else {
      machine_.SetMemory(0, Window.data() + start, kSize - start);
      machine_.SetMemory(kSize - start, Window.data(), end);
    }
    RunPending(*f);
    // Used after the program is deleted, so FilteredData has to point to memory the program does
    // not own.
    const uint8_t* out = f->program->FilteredData;
    uint32_t outLen = f->program->FilteredDataSize;
    delete f->program;
    delete f;
    pending_[i] = nullptr;
    // A following filter with the same start runs on this output if its length equals the output
    // size: 5 bytes in and 5 out chain with a second length of 5, not 4.
    while (i + 1 < pending_.size() && pending_[i + 1] && pending_[i + 1]->start == start &&
           pending_[i + 1]->length == outLen && !pending_[i + 1]->nextWindow) {
      Filter* n = pending_[i + 1];
      machine_.SetMemory(0, out, outLen);
      RunPending(*n);
      out = n->program->FilteredData;
      outLen = n->program->FilteredDataSize;
      i++;
      delete n->program;
      delete n;
      pending_[i] = nullptr;
    }
    // Output is cut at TargetSize but counted in full: with target 4, 2 bytes written and 5 more
    // here, 2 go out and WrittenSize becomes 7.
    if (outLen > 0 && WrittenSize < TargetSize) {
      uint32_t w = TargetSize - WrittenSize < outLen ? uint32_t(TargetSize - WrittenSize) : outLen;
      pipe_.WriteUnpacked(out, w);
      machine_.EarnCredit(w);
    }
    WrittenSize += outLen;
    // Skips the block's own bytes. The window keeps them unfiltered, since later matches copy from
    // the unfiltered data.
    border = end;
    avail = (WindowPos - border) & kMask;
  }
  WriteArea(border, WindowPos);
  FlushedPos = WindowPos;
}

void ReferenceDecoder::WriteArea(uint32_t start, uint32_t end) {
  if (end < start) {
    WriteData(Window.data() + start, kSize - start);
    WriteData(Window.data(), end);
  } else {
    WriteData(Window.data() + start, end - start);
  }
}

// Counts the whole size even when the write is cut, so WrittenSize can pass TargetSize, which is
// what stops Decode after a flush.
void ReferenceDecoder::WriteData(const uint8_t* bytes, uint32_t size) {
  if (WrittenSize < TargetSize) {
    uint32_t n = TargetSize - WrittenSize < size ? uint32_t(TargetSize - WrittenSize) : size;
    if (n > 0) pipe_.WriteUnpacked(bytes, n);
    // Filter programs earn their credit from the bytes put out, as in the
    // decoder, so that both stop an endless program at the same command.
    machine_.EarnCredit(n);
    WrittenSize += size;
  }
}

}  // namespace kez::test
