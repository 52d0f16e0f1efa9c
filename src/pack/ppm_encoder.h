// PpmEncoder: the compressor of PPM blocks, the counterpart of the module's
// PpmModel. It drives the very same model (unpack/ppm_model.h) with the
// matching carry-less range encoder, so both sides keep identical statistics.
//
// A PPM block inside the packed stream:
//   header   flags byte: 0x80 PPM block, 0x40 escape byte follows,
//            0x20 model restart (then the memory byte, size - 1 in MB),
//            0x1F order code; then the escape byte when 0x40 is set
//   data     range-coded bytes. The escape byte is followed by one more coded
//            byte: 0 the block ends and a new block header (PPM or LZ) follows,
//            2 the item ends, 4 + three distance bytes + a length byte a long
//            match (length 32..287, distance 2..), 5 + a length byte a run of
//            the previous byte (4..259), 1 the escape byte itself
//   flush    four bytes, after which the next block header starts
//
//   PpmEncoder enc;
//   enc.BeginBlock(writer, /*restart=*/true, settings, ChoosePpmEscape(data, size));
//   enc.Encode(data, size);                 // any number of calls
//   enc.EndBlock(PpmBlockEnd::kEndOfItem);  // or kNextBlock to switch to LZ
//
// Mixing with LZ blocks (pack/lz_encoder.h): both coders write into the LZ
// encoder's BitWriter. LZ -> PPM: LzEncoder::EndBlockForSwitch, then
// BeginBlock here; PPM -> LZ: EndBlock(kNextBlock), then
// LzEncoder::ExpectTableSet. Each side reports the bytes it put into the
// decoder's window to the other (AddForeignHistory), so matches may reach
// them. PpmItemEncoder below does all of that for whole items.
//
// Matches: the decoder's PPM model does not see the bytes a match copies, so
// a match pays only where the model would code the stretch poorly (a repeat
// the model has forgotten after a restart, repeats far back, data with little
// context). The encoder measures what it pays for repeats coded as bytes and
// for the match codes, and takes a match when it is estimated to be cheaper.
// Its matches stay at 259 bytes or less, below the 260-byte flush margin a
// decoder may keep, although the format allows 287.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pack/bit_writer.h"
#include "support/memory.h"
#include "unpack/ppm_model.h"

namespace kez {

namespace pack {
class ByteSink;
}
class LzEncoder;

struct PpmSettings {
  int order = 6;              // 2..64; rounded down to an order a header can express
  uint32_t megabytes = 64;    // model memory, 1..256
  bool matches = true;        // code long repeats as PPM matches where they pay
  // How much a match is favoured over coding the repeat with the model: 1
  // takes a match where it is estimated to be smaller; above 1 also where it
  // is somewhat larger, which the decoder copies far faster than it models.
  double matchPreference = 1.0;
  // Pool bytes a model takes per byte of input, up to `megabytes`.
  uint32_t poolPerByte = 5;
};

// The order a block header can express that is nearest below `order`
// (2..16, then 19, 22, ..., 64).
int EncodablePpmOrder(int order);
// The least frequent byte of a sample, for the escape byte.
uint8_t ChoosePpmEscape(const uint8_t* data, size_t size);

enum class PpmBlockEnd { kNextBlock, kEndOfItem };

class PpmEncoder {
 public:
  PpmEncoder();
  ~PpmEncoder();
  PpmEncoder(const PpmEncoder&) = delete;
  PpmEncoder& operator=(const PpmEncoder&) = delete;

  // Starts a block at a byte boundary of `out`. restart: a fresh model with
  // `settings` (always the case for the first block); otherwise the previous
  // block's model goes on. escape: the new escape byte, or -1 to keep the
  // decoder's current one.
  void BeginBlock(BitWriter& out, bool restart, const PpmSettings& settings, int escape);
  void Encode(const uint8_t* data, size_t size);
  // Ends the block with escape + 0 or escape + 2 and flushes the range coder.
  void EndBlock(PpmBlockEnd end);

  // A non-solid item: the decoder starts with an empty window and escape
  // byte 2 (its model stays, but a restart is due anyway).
  void BeginNonSolidItem();
  // Bytes another coder put into the decoder's window.
  void AddForeignHistory(const uint8_t* data, size_t size);

  bool InBlock() const { return out_ != nullptr; }
  bool HasModel() const { return model_.HasContext(); }
  uint32_t EscapeByte() const { return escape_; }
  // False when the range coder met a state it cannot code (never expected;
  // the caller should then store or LZ-code the item).
  bool Ok() const { return ok_; }
  // Statistics of the last blocks, for tests and tuning.
  uint64_t MatchesCoded() const { return matchesCoded_; }
  uint64_t RunsCoded() const { return runsCoded_; }
  const PpmModel& Model() const { return model_; }

  // Heap used by the encoder's own tables and history (the model pool is
  // settings.megabytes on top).
  size_t MemoryUse() const;

 private:
  // Range encoder.
  void EncodeRange(uint32_t lowCount, uint32_t highCount, uint32_t total);
  void EncodeShifted(uint32_t lowCount, uint32_t highCount);
  void Normalize();
  void PutByte(uint8_t b) {
    buffer_[bufferUsed_++] = b;
    if (bufferUsed_ == kBufferSize) FlushBuffer();
  }
  void FlushBuffer();
  // Bits the range coder has spent since the block started.
  double BitsSpent() const;

  // One symbol through the model.
  void EncodeSymbol(uint32_t symbol);
  // A data byte (escaped if it is the escape byte).
  void EncodeLiteral(uint8_t b);
  void EncodeMatch(uint32_t length, uint32_t distance);
  void EncodeRun(uint32_t length);

  // History of the decoder's window and the match finder.
  void AppendHistory(const uint8_t* data, size_t size);
  void InsertHash(uint64_t pos);
  void HashUpTo(uint64_t pos);
  void LearnRepeatCost(uint64_t start, uint64_t end, double startBits);
  uint32_t HashAt(uint64_t pos) const;
  const uint8_t* HistoryAt(uint64_t pos) const { return history_.Data() + (pos - historyStart_); }
  uint32_t FindMatch(uint64_t pos, uint64_t end, uint32_t& distance) const;

  PpmModel model_;
  BitWriter* out_ = nullptr;
  uint32_t low_ = 0, range_ = 0;
  bool ok_ = true;
  uint32_t escape_ = 2;
  PpmSettings settings_;

  static constexpr size_t kBufferSize = 4096;
  uint8_t buffer_[kBufferSize];
  size_t bufferUsed_ = 0;
  uint64_t bytesOut_ = 0;  // range coder bytes of the current block

  // Window mirror: bytes [historyStart_, historyEnd_) of the item stream.
  HeapBuffer<uint8_t> history_;
  uint64_t historyStart_ = 0;
  uint64_t historyEnd_ = 0;
  uint64_t hashedEnd_ = 0;  // positions below this are in the hash table
  // Matches never reach below this: bytes another coder placed in the window
  // may differ from its input (LZ filters transform what they code).
  uint64_t foreignEnd_ = 0;
  HeapBuffer<uint32_t> hash_;

  // Adaptive match decision: average cost in bits of a repeated byte coded
  // by the model, and of a match code.
  double repeatByteBits_ = 0.5;
  double matchCodeBits_ = 56.0;
  uint32_t decisions_ = 0;
  uint64_t matchesCoded_ = 0;
  uint64_t runsCoded_ = 0;
};

// Codes whole items as PPM blocks, switching to LZ blocks (through an
// LzEncoder sharing the stream) for stretches that do not look like text when
// an LZ encoder is given. Mirrors LzEncoder's item interface.
class PpmItemEncoder {
 public:
  // lz may be null: every stretch is then PPM-coded.
  PpmItemEncoder(const PpmSettings& settings, LzEncoder* lz);
  ~PpmItemEncoder();
  PpmItemEncoder(const PpmItemEncoder&) = delete;
  PpmItemEncoder& operator=(const PpmItemEncoder&) = delete;

  // solid: continue the previous item's stream (model, window, escape byte).
  // The item's packed bytes go to `sink`.
  // `expectedBytes` is what the model will code from here on (the item, or
  // the rest of a solid stream; 0 when unknown): a model that starts here
  // takes a pool that fits it, up to the settings' memory.
  void BeginFile(bool solid, pack::ByteSink* sink, uint64_t expectedBytes = 0);
  void Encode(const uint8_t* data, size_t size);
  void EndFile();
  bool Ok() const { return ppm_.Ok(); }
  PpmEncoder& Ppm() { return ppm_; }
  // Blocks written so far, by kind (for tests).
  uint32_t PpmBlocks() const { return ppmBlocks_; }
  uint32_t LzBlocks() const { return lzBlocks_; }

 private:
  void Flush(bool final);
  void CodeStretch(const uint8_t* data, size_t size, bool asPpm);

  PpmSettings settings_;
  PpmSettings blockSettings_;    // those of the model started last
  LzEncoder* lz_;
  PpmEncoder ppm_;
  BitWriter writer_;             // used when there is no LZ encoder
  BitWriter* out_ = nullptr;
  bool solidStream_ = false;     // a previous item's stream may go on
  bool inLz_ = false;            // the last stretch went to the LZ encoder
  bool needRestart_ = true;
  HeapBuffer<uint8_t> pending_;
  size_t pendingUsed_ = 0;
  uint32_t ppmBlocks_ = 0;
  uint32_t lzBlocks_ = 0;
};

// How text-like a sample is: 0 (binary) to 1 (plain text). PPM beats LZ on
// data above about 0.9.
double TextLikeness(const uint8_t* data, size_t size);

// Settings for PPM at a compression level (1..5), or false when PPM should
// not be used for data that looks like `sample` at that level (below level 4,
// LZ decodes several times faster, which installers want).
bool ChoosePpm(const uint8_t* sample, size_t size, int level, PpmSettings& settings);
// The PPM settings of a compression level, or false when the level does not
// use PPM. Their memory is the most a model of that level takes.
bool PpmSettingsForLevel(int level, PpmSettings& settings);
// The memory a model needs for `bytes` of input (0: unknown, the most), in
// the range 16 MB to settings.megabytes.
uint32_t PpmMegabytesFor(const PpmSettings& settings, uint64_t bytes);
// The settings a model takes for `bytes` of input (0: unknown).
PpmSettings PpmSettingsFor(const PpmSettings& settings, uint64_t bytes);

// Size of `data` as one PPM-coded item, for trial compression of a sample
// against the LZ encoder's output.
size_t PpmCompressedSize(const uint8_t* data, size_t size, const PpmSettings& settings);

}  // namespace kez
