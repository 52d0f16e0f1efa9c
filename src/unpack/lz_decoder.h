// LzDecoder: the decoder of format 2.9 (unpack versions 29 and 36). A 4 MB
// sliding window is filled by LZ77 matches and literals coded with canonical
// Huffman tables, or by the PPM model; filter programs post-process stretches
// of the window when they are flushed. One stream may continue over the items
// of a solid archive.
//
// Files:
//   lz_decoder.cpp          state, input, the main loop (fast and careful
//                           LZ steps, the PPM step), tables, window output
//   lz_filters.cpp          filter records, the pending list, filtered flush
//
// The decoder reports nothing: damage shows as output that fails the
// caller's CRC check.
//
// With a filter runner (SetFilterRunner), native filters run on another
// thread as soon as their blocks are complete, and the flush takes their
// output (filter_jobs.h says why that changes nothing).
#pragma once

#include <cstdint>

#include "format/lz_format.h"
#include "support/growable_array.h"
#include "support/memory.h"
#include "unpack/bit_reader.h"
#include "unpack/filter_jobs.h"
#include "unpack/filter_machine.h"
#include "unpack/huffman.h"
#include "unpack/lz_decoder_io.h"
#include "unpack/lz_fast_tables.h"
#include "unpack/ppm_model.h"

namespace kez {

using lzformat::kWindowSize;
constexpr uint32_t kWindowMask = kWindowSize - 1;

// Longest output of one decoding step: an LZ match is at most 258 + 2 bytes,
// a PPM match (escape 4) 255 + 32.
constexpr uint32_t kMaxLzMatch = 260;
constexpr uint32_t kMaxPpmMatch = 287;
constexpr uint32_t kMaxStepOutput = kMaxPpmMatch;
// The window is flushed before a step when fewer free bytes than this remain
// before the first unflushed byte, so no step ever reaches unflushed data.
constexpr uint32_t kFlushMargin = kMaxStepOutput + 1;
static_assert(kMaxLzMatch <= kMaxStepOutput, "margin must cover the longest step");

// Sizes of the code length set of one table read.
using lzformat::kDistanceSymbols;
using lzformat::kLengthCodeSymbols;
using lzformat::kLowSymbols;
using lzformat::kMainSymbols;
using lzformat::kRepLengthSymbols;
using lzformat::kTableLengths;

// Filter bookkeeping limits.
constexpr uint32_t kMaxFilterNumber = 1024;
// Filter records waiting for their block. The format sets no limit; a stream
// needs far fewer between two flushes, and the limit bounds the memory a
// damaged stream can tie up.
constexpr uint32_t kMaxPendingFilters = 8192;

enum class BlockKind : uint8_t { Lz, Ppm };

struct FilterInstance {
  uint32_t BlockStart = 0;
  uint32_t BlockLength = 0;
  uint32_t ExecCount = 0;
  bool NextWindow = false;
  uint32_t ParentFilter = 0;
  // The job started for this block, as index + 1 in the decoder's list of
  // started jobs; 0 for none.
  uint32_t Job = 0;
  FilterProgram Program;
};

class LzDecoder {
 public:
  explicit LzDecoder(UnpackStream& pipe);
  ~LzDecoder();
  LzDecoder(const LzDecoder&) = delete;
  LzDecoder& operator=(const LzDecoder&) = delete;

  // Adopts `buffer` (kWindowSize bytes, kept by the caller) as the window, or
  // allocates one when it is null. A window the decoder allocates is all
  // zero, so a stream that copies from bytes it never wrote copies zeros
  // rather than old heap contents.
  void SetWindow(uint8_t* buffer = nullptr);

  // Native filters run on `runner` from now on (null: at the flush, on this
  // thread). The runner must outlive the decoder's use of it; every Decode
  // returns with its jobs finished.
  void SetFilterRunner(FilterJobRunner* runner) { runner_ = runner; }
  // Output bytes between two looks for blocks whose filter can start (tests
  // make it small).
  uint32_t FilterJobStep = 16384;

  // Decodes one item. Versions other than 29 and 36 do nothing. `solid`
  // continues the previous item's stream.
  void Decode(uint32_t unpackVersion, bool solid);

  // Unpacked size wanted by the caller; set before each Decode.
  int64_t TargetSize = 0;
  // Bytes delivered (or, for filtered blocks, produced) for the current item.
  int64_t WrittenSize = 0;

  // State, read-only, for tests and diagnostics.
  const uint8_t* Window() const { return window_; }
  uint32_t WindowPos() const { return windowPos_; }
  uint32_t FlushedPos() const { return flushedPos_; }
  const uint32_t* OldDistances() const { return history_.oldDistances; }
  uint32_t LastDistance() const { return history_.lastDistance; }
  uint32_t LastLength() const { return history_.lastLength; }
  bool TablesRead() const { return tablesRead_; }
  BlockKind BlockType() const { return blockType_; }
  uint32_t PpmEscape() const { return ppmEscape_; }
  uint32_t FilterTableSize() const { return static_cast<uint32_t>(filterTable_.Count()); }
  uint32_t PendingFilterCount() const;
  const FilterInstance* PendingFilter(uint32_t slot) const {
    return slot < pendingFilters_.Count() ? pendingFilters_[slot] : nullptr;
  }
  uint32_t OldFilterLength(uint32_t number) const {
    return number < oldFilterLengths_.Count() ? oldFilterLengths_[number] : 0;
  }
  uint32_t LastFilterNumber() const { return lastFilterNumber_; }
  FilterMachine& Machine() { return machine_; }
  PpmModel& Ppm() { return ppm_; }

 private:
  class PpmByteInput : public PpmInput {
   public:
    explicit PpmByteInput(LzDecoder& owner) : owner_(owner) {}
    uint8_t ReadByte() override { return owner_.ReadByte(); }

   private:
    LzDecoder& owner_;
  };

  // What later matches refer to. The LZ loops work on a local copy, which
  // stores to the window cannot alias, and store it back when they leave.
  struct MatchHistory {
    uint32_t oldDistances[4] = {};
    uint32_t lastDistance = 0;
    uint32_t lastLength = 0;
    uint32_t prevLowDistance = 0;
    int32_t lowDistanceRepeats = 0;

    // A match with a new distance: it becomes the newest old distance.
    void Remember(uint32_t distance, uint32_t length) {
      oldDistances[3] = oldDistances[2];
      oldDistances[2] = oldDistances[1];
      oldDistances[1] = oldDistances[0];
      oldDistances[0] = distance;
      lastDistance = distance;
      lastLength = length;
    }
  };

  // --- input (lz_decoder.cpp) ---------------------------------------------
  bool RefillInput();
  uint8_t ReadByte();
  // The cursor is the position while an LZ block is decoded; the reader's
  // ReadPos/BitPos are the position everywhere else. These convert.
  void SeatCursor() { cursor_.Seat(reader_.InputBuffer, reader_.ReadPos, reader_.BitPos); }
  void StoreCursor() {
    reader_.ReadPos = cursor_.ReadPos();
    reader_.BitPos = cursor_.BitPos();
  }

  // --- decoding (lz_decoder.cpp) ------------------------------------------
  void InitState(bool solid);
  void DecodeFile(bool solid);
  bool ReadTables();
  bool ReadEndOfBlock();
  // One LZ step on the member cursor with every check; false leaves the loop.
  bool CarefulLzStep();
  // LZ steps while none needs a refill or a flush; false leaves the loop.
  // `outLimit` is the last window position at which an iteration may start.
  bool FastLzSteps(uint32_t outLimit);
  // The last window position at which a fast iteration may start, or -1
  // when the input or the window needs the careful step first.
  int64_t FastOutputLimit() const;
  void BuildFastTables();
  // Symbols 256 and 257 of either loop; the cursor and position are stored.
  bool SpecialSymbol(uint32_t symbol);
  // Symbols 258..298 once the cursor holds 49 bits; returns the new position.
  uint32_t DecodeMatch(BitCursor& bits, MatchHistory& h, uint8_t* window, uint32_t symbol,
                       uint32_t pos) const;
  // One step of a PPM block; false leaves the loop.
  // Plain PPM bytes until an escape, which it then interprets, or a pause.
  bool PpmStep();

  // --- output (lz_decoder.cpp, lz_filters.cpp) ----------------------------
  void FlushWindow();
  void FlushWindowArea();
  void WriteArea(uint32_t start, uint32_t end);
  void WriteData(const uint8_t* bytes, uint32_t size);
  void WriteFilterOutput(const uint8_t* bytes, uint32_t size);

  // --- filters (lz_filters.cpp) -------------------------------------------
  bool ReadLzFilterRecord();
  bool ReadPpmFilterRecord();
  // The record body is in recordReader_ (its first 32 768 bytes).
  bool AddFilter(uint32_t first, uint32_t length);
  void DiscardFilters();
  void RunFilter(FilterProgram& program);
  // Runs pending entry f with its table entry's persistent global data.
  void RunPendingFilter(FilterInstance& f);
  void FreeFilter(FilterInstance* f);
  // Starts jobs for the complete blocks at the front of the pending list
  // whose filters are pure, in the order the flush will take them.
  void StartFilterJobs();
  // Waits for the jobs and forgets them (after a flush).
  void EndFilterJobs();

  UnpackStream& pipe_;
  BitReader reader_;
  BitCursor cursor_;
  int32_t dataEnd_ = 0;
  int32_t refillBorder_ = 0;
  // Every byte of the input buffer from here on is zero.
  int32_t zeroFrom_ = kInputBufferAllocation;

  uint8_t* window_ = nullptr;
  bool ownsWindow_ = false;
  uint32_t windowPos_ = 0;
  uint32_t flushedPos_ = 0;

  MatchHistory history_;
  uint8_t previousLengths_[kTableLengths] = {};
  bool tablesRead_ = false;
  BlockKind blockType_ = BlockKind::Lz;
  uint32_t ppmEscape_ = 2;

  HuffmanTable mainTable_;
  HuffmanTable distanceTable_;
  HuffmanTable lowDistanceTable_;
  HuffmanTable repeatLengthTable_;
  HuffmanTable lengthCodeTable_;
  // The fast loop's view of the main, distance, low-distance and
  // repeat-length tables.
  LzFastTables* fast_ = nullptr;

  PpmModel ppm_;
  PpmByteInput ppmInput_{*this};

  FilterMachine machine_;
  GrowableArray<FilterInstance*> filterTable_;
  GrowableArray<uint32_t> oldFilterLengths_;
  GrowableArray<FilterInstance*> pendingFilters_;
  uint32_t lastFilterNumber_ = 0;
  // Reader over the body of the filter record being read, and the program
  // bytes of a new filter.
  BitReader recordReader_;
  HeapBuffer<uint8_t> programBytes_;

  // Jobs started since the last flush: the output position predicted for
  // the block, and where its output is.
  struct StartedJob {
    int64_t written = 0;
    uint32_t offset = 0;
  };
  FilterJobRunner* runner_ = nullptr;
  GrowableArray<StartedJob> jobs_;
  // kWindowSize bytes for the jobs' output, used from the front after each
  // flush (the output of one window's blocks fits).
  HeapBuffer<uint8_t> jobOutput_;
  uint32_t jobOutputUsed_ = 0;
  uint32_t jobCheckPos_ = 0;
};

}  // namespace kez
