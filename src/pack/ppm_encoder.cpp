// PPM block compressor; see ppm_encoder.h.
#include "pack/ppm_encoder.h"

#include <cmath>

#include "format/ppm_format.h"
#include "pack/lz_encoder.h"
#include "support/endian.h"

namespace kez {

namespace {

// The decoder's window is 4 MB; matches stay well inside it.
constexpr uint32_t kMaxMatchDistance = lzformat::kWindowSize - 1024;
// History kept: the window plus room to append before sliding.
constexpr size_t kHistoryBytes = size_t{lzformat::kWindowSize} + (1u << 20);
constexpr size_t kHistorySlide = 1u << 20;
constexpr int kHashBits = 18;
// Each hash slot keeps the latest positions of its strings, newest first: one
// cache line read yields several candidates whose bytes load in parallel.
constexpr int kHashWays = 8;
// Bytes hashed per position: long repeats are what the model codes badly.
constexpr uint32_t kHashBytes = 16;
// Escape 4: length 32..287. Matches stop one byte short of the 260-byte flush
// margin some decoders keep, so no decoder can be caught by a long copy.
constexpr uint32_t kMinMatch = 32;
constexpr uint32_t kMaxMatch = 259;
// Escape 5: runs of the previous byte, 4..259.
constexpr uint32_t kMinRun = 4;
constexpr uint32_t kMaxRun = 259;
// Bits the model loses after a match: it goes on from the context before the
// match and needs a few bytes to find its way back to long contexts.
constexpr double kContextLossBits = 16.0;

// Length of the common prefix of a and b, up to limit (both have that many
// bytes in the history).
uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t len = 0;
  while (len + 8 <= limit) {
    uint64_t x = LoadLe64(a + len) ^ LoadLe64(b + len);
    if (x != 0) return len + static_cast<uint32_t>(__builtin_ctzll(x) >> 3);
    len += 8;
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

}  // namespace

int EncodablePpmOrder(int order) {
  if (order < 2) return 2;
  if (order <= 16) return order;
  if (order >= 64) return 64;
  return 16 + (order - 16) / 3 * 3;
}

uint8_t ChoosePpmEscape(const uint8_t* data, size_t size) {
  uint32_t counts[256] = {};
  for (size_t i = 0; i < size; ++i) ++counts[data[i]];
  // The decoder's initial escape byte wins ties: no header byte is needed.
  uint32_t best = 2;
  for (uint32_t b = 0; b < 256; ++b) {
    if (counts[b] < counts[best]) best = b;
  }
  return static_cast<uint8_t>(best);
}

PpmEncoder::PpmEncoder() {
  hash_.Allocate(size_t{kHashWays} << kHashBits);
  std::memset(hash_.Data(), 0, (size_t{kHashWays} << kHashBits) * sizeof(uint32_t));
  history_.Allocate(kHistoryBytes);
}

PpmEncoder::~PpmEncoder() = default;

size_t PpmEncoder::MemoryUse() const {
  return history_.Count() + hash_.Count() * sizeof(uint32_t) + sizeof(*this);
}

// --- range encoder ------------------------------------------------------------
//
// The mirror of the decoder's carry-less coder: the same interval arithmetic
// on low and range, and a byte leaves exactly where the decoder shifts one in.

void PpmEncoder::EncodeRange(uint32_t lowCount, uint32_t highCount, uint32_t total) {
  // The decoder refuses a total above the range; so does the encoder.
  if (total == 0 || range_ < total) {
    ok_ = false;
    return;
  }
  // A 32-bit integer division, as the decoder's (PpmModel::DivideRange).
  range_ /= total;
  low_ += range_ * lowCount;
  range_ *= highCount - lowCount;
}

void PpmEncoder::EncodeShifted(uint32_t lowCount, uint32_t highCount) {
  range_ >>= 14;
  low_ += range_ * lowCount;
  range_ *= highCount - lowCount;
}

void PpmEncoder::Normalize() {
  for (;;) {
    if ((low_ ^ (low_ + range_)) < (1u << 24)) {
    } else if (range_ < (1u << 15)) {
      range_ = (0u - low_) & 0x7FFF;
    } else {
      break;
    }
    PutByte(static_cast<uint8_t>(low_ >> 24));
    range_ <<= 8;
    low_ <<= 8;
  }
}

void PpmEncoder::FlushBuffer() {
  if (bufferUsed_ > 0 && out_) out_->PutBytes(buffer_, bufferUsed_);
  bytesOut_ += bufferUsed_;
  bufferUsed_ = 0;
}

double PpmEncoder::BitsSpent() const {
  return 8.0 * static_cast<double>(bytesOut_ + bufferUsed_) + 32.0 -
         std::log2(static_cast<double>(range_ ? range_ : 1));
}

// --- blocks ---------------------------------------------------------------------

void PpmEncoder::BeginBlock(BitWriter& out, bool restart, const PpmSettings& settings,
                            int escape) {
  out_ = &out;
  if (!model_.HasContext()) restart = true;
  uint8_t header[3];
  size_t n = 0;
  uint32_t flags = ppmformat::kBlockIsPpm;
  int order = EncodablePpmOrder(settings.order);
  uint32_t megabytes = settings.megabytes;
  if (megabytes < 1) megabytes = 1;
  if (megabytes > PpmMemoryPool::kMaxMegabytes) megabytes = PpmMemoryPool::kMaxMegabytes;
  if (restart) {
    settings_ = settings;
    settings_.order = order;
    settings_.megabytes = megabytes;
    int code = order <= 16 ? order - 1 : (order - 16) / 3 + 15;
    flags |= ppmformat::kRestartModel | static_cast<uint32_t>(code);
  }
  bool newEscape = escape >= 0 && static_cast<uint32_t>(escape) != escape_;
  if (newEscape) flags |= ppmformat::kNewEscape;
  header[n++] = static_cast<uint8_t>(flags);
  if (restart) header[n++] = static_cast<uint8_t>(megabytes - 1);
  if (newEscape) {
    escape_ = static_cast<uint32_t>(escape) & 0xFF;
    header[n++] = static_cast<uint8_t>(escape_);
  }
  out.PutBytes(header, n);
  if (restart) model_.StartModel(order, megabytes);
  low_ = 0;
  range_ = 0xFFFFFFFF;
  bufferUsed_ = 0;
  bytesOut_ = 0;
}

void PpmEncoder::EndBlock(PpmBlockEnd end) {
  EncodeSymbol(escape_);
  EncodeSymbol(end == PpmBlockEnd::kEndOfItem ? 2 : 0);
  for (int i = 0; i < 4; ++i) {
    PutByte(static_cast<uint8_t>(low_ >> 24));
    low_ <<= 8;
  }
  FlushBuffer();
  out_ = nullptr;
}

void PpmEncoder::BeginNonSolidItem() {
  escape_ = 2;
  historyStart_ = historyEnd_ = hashedEnd_ = foreignEnd_ = 0;
  std::memset(hash_.Data(), 0, hash_.Count() * sizeof(uint32_t));
  // The match decision learns afresh, so that an item codes the same after
  // any other item.
  repeatByteBits_ = 0.5;
  matchCodeBits_ = 56.0;
  decisions_ = 0;
}

// --- the model ------------------------------------------------------------------

void PpmEncoder::EncodeSymbol(uint32_t symbol) {
  PpmModel& m = model_;
  uint32_t c = m.currentContext_;
  if (m.StateCount(c) != 1) {
    uint32_t s = m.States(c);
    uint32_t n = m.StateCount(c);
    uint32_t total = m.FreqTotal(c);
    if (m.Symbol(s) == symbol) {
      EncodeRange(0, m.Freq(s), total);
      m.UpdateFirstHit(c);
      m.FinishSymbol();
      Normalize();
      return;
    }
    uint32_t sum = m.Freq(s);
    for (uint32_t k = 1; k < n; ++k) {
      s += PpmModel::kStateSize;
      if (m.Symbol(s) == symbol) {
        EncodeRange(sum, sum + m.Freq(s), total);
        m.UpdateFirstLater(c, s);
        m.FinishSymbol();
        Normalize();
        return;
      }
      sum += m.Freq(s);
    }
    EncodeRange(sum, total, total);
    m.UpdateFirstEscape(c);
  } else {
    uint16_t& cell = m.SingleCell(c);
    if (m.Symbol(PpmModel::SingleState(c)) == symbol) {
      EncodeShifted(0, cell);
      m.UpdateSingleHit(c, cell);
      m.FinishSymbol();
      Normalize();
      return;
    }
    EncodeShifted(cell, PpmModel::kSingleScale);
    m.UpdateSingleEscape(c, cell);
  }
  for (;;) {
    Normalize();
    if (!m.EscapeToParent()) {
      // Every symbol is in the root; this cannot happen on a working model.
      ok_ = false;
      m.FallBackModel();
      return;
    }
    c = m.currentContext_;
    uint32_t n = m.StateCount(c);
    uint32_t d = n - m.maskedCount_;
    uint32_t esc;
    PpmEscapeEstimator* estimator = m.MaskedEstimator(c, d, esc);
    uint32_t hi = 0, low = 0, found = 0, target = 0;
    uint32_t s = m.States(c);
    // Branch-free on the mask, as in the decoder.
    for (uint32_t got = 0; got < d; s += PpmModel::kStateSize) {
      uint32_t sym = m.Symbol(s);
      uint32_t unmasked = static_cast<uint32_t>(m.Keep(sym) & 1);
      if (sym == symbol && unmasked) {
        target = s;
        low = hi;
        found = 1;
      }
      hi += m.Freq(s) & (0u - unmasked);
      got += unmasked;
    }
    uint32_t total = esc + hi;
    if (found) {
      EncodeRange(low, low + m.Freq(target), total);
      m.UpdateMaskedHit(c, target, estimator);
      break;
    }
    EncodeRange(hi, total, total);
    // Up to the d-th unmasked state: the masked ones keep their mark.
    for (uint32_t q = m.States(c); q != s; q += PpmModel::kStateSize) m.MaskSymbol(m.Symbol(q));
    m.UpdateMaskedEscape(c, estimator, total);
  }
  m.FinishSymbol();
  Normalize();
}

void PpmEncoder::EncodeLiteral(uint8_t b) {
  EncodeSymbol(b);
  if (b == escape_) EncodeSymbol(1);
}

void PpmEncoder::EncodeMatch(uint32_t length, uint32_t distance) {
  uint32_t d = distance - 2;
  EncodeSymbol(escape_);
  EncodeSymbol(4);
  EncodeSymbol((d >> 16) & 0xFF);
  EncodeSymbol((d >> 8) & 0xFF);
  EncodeSymbol(d & 0xFF);
  EncodeSymbol(length - 32);
  ++matchesCoded_;
}

void PpmEncoder::EncodeRun(uint32_t length) {
  EncodeSymbol(escape_);
  EncodeSymbol(5);
  EncodeSymbol(length - 4);
  ++runsCoded_;
}

// --- history and matches ----------------------------------------------------------

void PpmEncoder::AppendHistory(const uint8_t* data, size_t size) {
  while (size > 0) {
    size_t used = static_cast<size_t>(historyEnd_ - historyStart_);
    if (used == kHistoryBytes) {
      std::memmove(history_.Data(), history_.Data() + kHistorySlide, used - kHistorySlide);
      historyStart_ += kHistorySlide;
      used -= kHistorySlide;
    }
    size_t n = kHistoryBytes - used;
    if (n > size) n = size;
    std::memcpy(history_.Data() + used, data, n);
    historyEnd_ += n;
    data += n;
    size -= n;
  }
}

uint32_t PpmEncoder::HashAt(uint64_t pos) const {
  const uint8_t* p = HistoryAt(pos);
  uint64_t h = LoadLe64(p) * 0x9E3779B97F4A7C15ull ^ LoadLe64(p + 8) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<uint32_t>(h >> (64 - kHashBits));
}

void PpmEncoder::InsertHash(uint64_t pos) {
  if (pos + kHashBytes > historyEnd_ || pos < historyStart_) return;
  // Stored as pos + 1 so that 0 means empty.
  uint32_t* slot = &hash_[size_t{HashAt(pos)} * kHashWays];
  for (int k = kHashWays - 1; k > 0; --k) slot[k] = slot[k - 1];
  slot[0] = static_cast<uint32_t>(pos + 1);
}

void PpmEncoder::AddForeignHistory(const uint8_t* data, size_t size) {
  // Keep hashing in step: positions whose 16 bytes are now known.
  while (size > 0) {
    size_t n = size < kHistorySlide ? size : kHistorySlide;
    AppendHistory(data, n);
    data += n;
    size -= n;
  }
  foreignEnd_ = hashedEnd_ = historyEnd_;
}

// Longest match for `pos` (below `end`, all in the history) of at least
// kMinMatch bytes at a distance of 2 or more among the slot's candidates; 0
// when there is none.
uint32_t PpmEncoder::FindMatch(uint64_t pos, uint64_t end, uint32_t& distance) const {
  if (pos + kHashBytes > end) return 0;
  const uint8_t* a = HistoryAt(pos);
  uint64_t limit = end - pos;
  if (limit > kMaxMatch) limit = kMaxMatch;
  const uint32_t* slot = &hash_[size_t{HashAt(pos)} * kHashWays];
  uint32_t bestLen = 0;
  for (int k = 0; k < kHashWays && slot[k] != 0; ++k) {
    // Positions are kept modulo 2^32; rebuild the full one below pos.
    uint64_t cand = (pos & ~uint64_t{0xFFFFFFFF}) | (slot[k] - 1);
    if (cand >= pos) {
      if (pos < (uint64_t{1} << 32)) continue;
      cand -= uint64_t{1} << 32;
    }
    if (cand < historyStart_ || cand < foreignEnd_) continue;
    uint64_t dist = pos - cand;
    if (dist < 2 || dist > kMaxMatchDistance) continue;
    const uint8_t* b = HistoryAt(cand);
    if (b[bestLen] != a[bestLen]) continue;
    uint32_t len = CommonLength(a, b, static_cast<uint32_t>(limit));
    if (len > bestLen) {
      bestLen = len;
      distance = static_cast<uint32_t>(dist);
      if (len == limit) break;
    }
  }
  return bestLen >= kMinMatch ? bestLen : 0;
}

void PpmEncoder::HashUpTo(uint64_t pos) {
  for (; hashedEnd_ < pos && hashedEnd_ + kHashBytes <= historyEnd_; ++hashedEnd_) {
    InsertHash(hashedEnd_);
  }
}

void PpmEncoder::LearnRepeatCost(uint64_t start, uint64_t end, double startBits) {
  if (end <= start) return;
  double perByte = (BitsSpent() - startBits) / static_cast<double>(end - start);
  repeatByteBits_ += (perByte - repeatByteBits_) * 0.125;
}

void PpmEncoder::Encode(const uint8_t* data, size_t size) {
  // Work through the input in pieces that fit the history with the window.
  while (size > 0) {
    size_t piece = size < kHistorySlide ? size : kHistorySlide;
    uint64_t begin = historyEnd_;
    AppendHistory(data, piece);
    const uint64_t end = historyEnd_;
    data += piece;
    size -= piece;

    // A repeat that is being coded byte by byte, to learn what that costs.
    bool probing = false;
    uint64_t probeStart = 0, probeEnd = 0;
    double probeBits = 0;
    uint64_t pos = begin;
    while (pos < end) {
      if (settings_.matches && pos >= probeEnd) {
        if (probing) {
          LearnRepeatCost(probeStart, pos, probeBits);
          probing = false;
        }
        HashUpTo(pos);
        // The table is far larger than the cache: start loading the slot a
        // few positions ahead.
        if (pos + 8 + kHashBytes <= end) {
          __builtin_prefetch(&hash_[size_t{HashAt(pos + 8)} * kHashWays]);
        }
        const uint8_t* p = HistoryAt(pos);
        uint32_t run = 0;
        if (pos > historyStart_ && pos > foreignEnd_) {
          uint64_t limit = end - pos < kMaxRun ? end - pos : kMaxRun;
          while (run < limit && p[run] == p[-1]) ++run;
        }
        uint32_t distance = 0;
        uint32_t len = FindMatch(pos, end, distance);
        bool useRun = run >= kMinRun && run >= len;
        uint32_t best = useRun ? run : len;
        if (useRun || len >= kMinMatch) {
          // The code itself, and the model's loss of context after it.
          double codeCost = (useRun ? matchCodeBits_ * 0.5 : matchCodeBits_) + kContextLossBits;
          // Now and then a candidate is coded by the model anyway, to keep
          // measuring what that costs.
          bool explore = (++decisions_ & 255) == 0;
          if (!explore && repeatByteBits_ * best * settings_.matchPreference > codeCost) {
            double before = BitsSpent();
            if (useRun) {
              EncodeRun(run);
            } else {
              EncodeMatch(len, distance);
            }
            double spent = BitsSpent() - before;
            matchCodeBits_ += ((useRun ? spent * 2 : spent) - matchCodeBits_) * 0.125;
            pos += best;
            continue;
          }
          probing = true;
          probeStart = pos;
          probeEnd = pos + best;
          probeBits = BitsSpent();
        }
      }
      EncodeLiteral(HistoryAt(pos)[0]);
      ++pos;
    }
    if (probing) LearnRepeatCost(probeStart, pos, probeBits);
    HashUpTo(end);
  }
}

// --- items ------------------------------------------------------------------------

namespace {
// Stretches are classified and coded in pieces of this size.
constexpr size_t kStretch = 1u << 18;
}  // namespace

PpmItemEncoder::PpmItemEncoder(const PpmSettings& settings, LzEncoder* lz)
    : settings_(settings), blockSettings_(settings), lz_(lz) {
  pending_.Allocate(kStretch);
}

PpmItemEncoder::~PpmItemEncoder() = default;

void PpmItemEncoder::BeginFile(bool solid, pack::ByteSink* sink, uint64_t expectedBytes) {
  solid = solid && solidStream_;
  if (!solid) {
    blockSettings_ = PpmSettingsFor(settings_, expectedBytes);
    ppm_.BeginNonSolidItem();
    needRestart_ = true;
    inLz_ = false;
  }
  if (lz_) {
    // The LZ encoder follows every item, so that its window and its picture
    // of the decoder's table state stay right.
    lz_->BeginFile(solid, sink, solid ? 0 : expectedBytes);
    out_ = &lz_->Writer();
  } else {
    writer_.SetSink(sink);
    out_ = &writer_;
  }
  pendingUsed_ = 0;
}

void PpmItemEncoder::Encode(const uint8_t* data, size_t size) {
  while (size > 0) {
    size_t n = kStretch - pendingUsed_;
    if (n > size) n = size;
    std::memcpy(pending_.Data() + pendingUsed_, data, n);
    pendingUsed_ += n;
    data += n;
    size -= n;
    if (pendingUsed_ == kStretch) Flush(false);
  }
}

void PpmItemEncoder::CodeStretch(const uint8_t* data, size_t size, bool asPpm) {
  if (asPpm) {
    if (!ppm_.InBlock()) {
      // Ends the LZ block (if the decoder would go on decoding LZ symbols)
      // so that the decoder reads a block header here.
      if (lz_) lz_->EndBlockForSwitch();
      int escape = needRestart_ ? ChoosePpmEscape(data, size) : -1;
      ppm_.BeginBlock(*out_, needRestart_, blockSettings_, escape);
      needRestart_ = false;
      ++ppmBlocks_;
    }
    inLz_ = false;
    ppm_.Encode(data, size);
    if (lz_) lz_->AddForeignHistory(data, size);
  } else {
    if (ppm_.InBlock()) {
      ppm_.EndBlock(PpmBlockEnd::kNextBlock);
      lz_->ExpectTableSet();
    }
    if (!inLz_) ++lzBlocks_;
    inLz_ = true;
    lz_->Encode(data, size);
    ppm_.AddForeignHistory(data, size);
  }
}

void PpmItemEncoder::Flush(bool final) {
  if (pendingUsed_ > 0) {
    bool asPpm = lz_ == nullptr || TextLikeness(pending_.Data(), pendingUsed_) >= 0.9;
    CodeStretch(pending_.Data(), pendingUsed_, asPpm);
    pendingUsed_ = 0;
  }
  if (!final) return;
  if (inLz_) {
    lz_->EndFile();
  } else {
    if (!ppm_.InBlock()) CodeStretch(nullptr, 0, true);
    ppm_.EndBlock(PpmBlockEnd::kEndOfItem);
    // The decoder reads a block header at the start of a solid successor.
    if (lz_) lz_->ExpectTableSet();
    out_->Finish();
  }
  solidStream_ = true;
}

void PpmItemEncoder::EndFile() { Flush(true); }

// --- choosing PPM -------------------------------------------------------------------

double TextLikeness(const uint8_t* data, size_t size) {
  if (size == 0) return 1.0;
  size_t text = 0, high = 0, zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    // Printable ASCII, tab, line ends, and bytes of UTF-8 sequences.
    if ((b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\r' || b >= 0x80) ++text;
    high += b >= 0x80;
    zeros += b == 0;
  }
  // Zero bytes up to a quarter of the data count for nothing: the padding
  // and headers of a tar of text files are zeros, and the model codes them
  // almost for free. Executables and tables have more.
  size_t ignored = zeros < size / 4 ? zeros : size / 4;
  double counted = static_cast<double>(size - ignored);
  double share = static_cast<double>(text) / counted;
  // High bytes alone are no sign of text: count them at half weight when
  // they dominate (compressed or encoded data is spread over all values).
  double highShare = static_cast<double>(high) / counted;
  if (highShare > 0.3) share -= highShare * 0.5;
  return share < 0 ? 0 : share;
}

// Measured with bench/ppm.cpp on documentation and on a tar of C headers
// and manual pages: source and markup want a high order (order 6 came to
// 0.98 of xz -9's size on the headers, order 16 to 0.91), and on prose order
// 16 is within about 1% of the best order at every size. What matters as
// much is that the pool holds the whole input: a model that fills its pool
// restarts from nothing, and at order 16 text takes about 5 bytes of pool
// per byte (more room was no better: a restart also lets the model follow
// what comes later). Level 5 allows up to 256 MB for larger inputs; a
// higher order (22) was smaller on large prose but larger on the headers
// and on a few MB of either.
bool PpmSettingsForLevel(int level, PpmSettings& settings) {
  if (level < 4) return false;
  settings.order = 16;
  settings.megabytes = level >= 5 ? 256 : 128;
  settings.matches = true;
  return true;
}

uint32_t PpmMegabytesFor(const PpmSettings& settings, uint64_t bytes) {
  constexpr uint32_t kLeast = 16;
  if (settings.megabytes <= kLeast) return settings.megabytes;
  if (bytes == 0) return settings.megabytes;
  uint64_t megabytes = (bytes * settings.poolPerByte + (1u << 20) - 1) >> 20;
  if (megabytes < kLeast) return kLeast;
  return megabytes < settings.megabytes ? static_cast<uint32_t>(megabytes) : settings.megabytes;
}

PpmSettings PpmSettingsFor(const PpmSettings& settings, uint64_t bytes) {
  PpmSettings s = settings;
  s.megabytes = PpmMegabytesFor(settings, bytes);
  return s;
}

bool ChoosePpm(const uint8_t* sample, size_t size, int level, PpmSettings& settings) {
  if (level < 4 || TextLikeness(sample, size) < 0.9) return false;
  return PpmSettingsForLevel(level, settings);
}

size_t PpmCompressedSize(const uint8_t* data, size_t size, const PpmSettings& settings) {
  pack::MemorySink sink;
  BitWriter writer;
  writer.SetSink(&sink);
  PpmEncoder encoder;
  encoder.BeginBlock(writer, true, settings, ChoosePpmEscape(data, size));
  encoder.Encode(data, size);
  encoder.EndBlock(PpmBlockEnd::kEndOfItem);
  writer.Finish();
  return sink.bytes.size();
}

}  // namespace kez
