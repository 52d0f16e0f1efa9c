// LzEncoder: the compressor of the LZ packed stream (the format the module's
// LzDecoder reads). Levels 1 (fastest) to 5 (best).
//
//   LzEncoder enc(level);
//   enc.BeginFile(solid, &sink);   // solid: continue the previous item's stream
//   enc.Encode(data, size);        // any number of calls
//   enc.EndFile();                 // the item's packed bytes are now in the sink
//
// The encoder mirrors the decoder's state between items exactly: window and
// history, distance history, table set and delta base, low-distance state and
// filter table are kept for a solid item and reset for a non-solid one. Each
// item's data ends with the end-of-block symbol and the end-of-file bits; the
// table set stays in effect, so the next solid item may go on with it.
//
// Pipeline: input is buffered; filter detection runs ahead of the parser and
// transforms marked stretches in the buffer (the decoder's window holds the
// transformed bytes, matches refer to them; the data filters' transforms run
// on a thread of their own when the encoder has threads). Past an item's
// first megabyte the detection works on regions of 1 MB, each on its own
// bytes, and an encoder with threads plans several at once on planning
// threads ahead of the parsers (see LzFilterStage, LzPlanQueue); the stream is cut
// into segments at fixed offsets, and each segment is parsed on its own
// (LzSegmentParser: greedy, lazy or price-based optimal, by level), by worker
// threads when the encoder has them, else one after the other; the items are
// grouped into blocks, a new block (with a new, delta-coded table set)
// starting when the statistics change enough to pay for the table. A segment
// of full size is grouped and coded on its own, by the thread that parsed it
// (its first table set not delta-coded), and its bytes are joined to the
// stream in order; the items of a shorter one (an item's last) go on the
// stream's open block. Such a last part stays open, parsed on the encoder's
// thread: the next solid item goes on with it, so that small items share
// segments. With held items (HoldItems) a solid stream is cut into segments
// like one item instead, each parsed and coded on its own in pieces that end
// at the items' ends, and an item's bytes are handed over once they are all
// there. The segments do not depend on the number of threads, so neither
// does the stream.
//
// Matches are at most 259 bytes long. The decoder flushes its window when
// fewer than 260 free bytes remain before the unflushed data; a 260-byte match
// at that exact point would make both window positions equal, which the
// decoder takes for "nothing to flush". Staying one byte short avoids it.
//
// Mixing with PPM blocks (a block coder that shares the stream): such a coder
// calls EndBlockForSwitch before writing its block (the stream then stands at a
// byte boundary where the decoder reads a new block header), reports the bytes
// its block put into the decoder's window with AddForeignHistory, and calls
// ExpectTableSet when its block has ended with its own "new block" code (escape
// 0) so that the next LZ data starts with a table set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pack/bit_writer.h"
#include "pack/lz_encoder_format.h"
#include "pack/match_finder.h"
#include "support/growable_array.h"
#include "support/memory.h"

namespace kez {

class LzFilterStage;
struct LzFilterRegion;
class LzPlanQueue;

// kFast: greedy without prices, for the fastest level: the longest match
// found or the last distance again.
enum class LzParser : uint8_t { kGreedy, kLazy, kLazy2, kOptimal, kFast };

// Block splitting looks at chunks of this many items (unless the level
// asks for fewer).
constexpr size_t kLzChunkItems = 16384;
// The block splitter may start a new block at one of the last kLzMaxLookback
// chunks; the older of them are weighed at every kLzLookbackEvery-th chunk
// only. The parser's prices follow the splitter with the same numbers.
constexpr int kLzMaxLookback = 8;
constexpr uint32_t kLzLookbackEvery = 4;
constexpr size_t kLzMaxBlockItems = size_t{1} << 20;
// Most literals between a step and the repeat of its distance the optimal
// parser prices as one step.
constexpr uint32_t kLzMaxLiteralsThenRepeat = 7;

struct LzLevelParams {
  MatchFinderParams finder;
  LzParser parser = LzParser::kLazy;
  // Optimal parsing: passes over each piece (the first one gathers
  // statistics for the second).
  int optimalPasses = 1;
  // With two passes: the second one only where the first one's items, priced
  // by their own statistics, come out at least this many bits a byte below
  // their price in the first pass (0: everywhere). Where they do not, the
  // prices already fit the piece and the first parse stands.
  float secondPassGain = 0;
  // Optimal parsing: also steps of a match (or a repeat, or nothing), up to
  // this many literals and the match's distance again (0: none; at most
  // kLzMaxLiteralsThenRepeat).
  uint32_t literalsThenRepeat = 0;
  // Which filters are tried: x86 code, and the data filters (delta, audio,
  // 24-bit images).
  bool x86Filters = true;
  bool dataFilters = true;
  // Lazy parsers look for a better match one or two bytes on only while the
  // match at hand is shorter than this.
  uint32_t lazyLength = 259;
  // Greedy and lazy parsers: of a match longer than twice this, only the
  // first and last this many positions go into the match finder (0: all).
  uint32_t matchInsert = 0;
  // Searches without a match before the parser starts skipping positions:
  // the step grows by one every 2^skipShift misses.
  int skipShift = 6;
  // Items per chunk of the block splitter (and of the parser's price
  // updates): a new block with its own table set can start after any chunk.
  // At most kLzChunkItems.
  uint32_t blockChunk = kLzChunkItems;
  // The block splitter may start a new block at any of the last this many
  // chunks (1: only at the newest), so that a block starts about where the
  // statistics change rather than where the change first pays.
  int blockLookback = 1;
  // The parsers work in pieces of this many bytes; their prices follow the
  // statistics between pieces.
  uint32_t pricePiece = 64u << 10;
};

LzLevelParams LzLevel(int level);

// One parsed step of the stream.
enum class LzItemKind : uint8_t {
  kLiteral,     // literal = the byte
  kMatch,       // length, distance
  kRepeat,      // length, literal = distance history index 0..3
  kRepeatLast,  // symbol 258: the last length and distance again
  kShort,       // length 2, distance 1..256
  kFilter,      // a filter record: distance = offset in the record bytes, length = size
};

struct LzItem {
  uint16_t length;
  LzItemKind kind;
  uint8_t literal;
  uint32_t distance;
};

// The parse state the decoder keeps: distance history and the last length.
struct LzParseState {
  uint32_t rep[4];
  uint32_t lastLength;
};

// The decoder's state after an item.
inline void ApplyLzItem(LzParseState& state, const LzItem& item);

// Symbol statistics of a stretch of items.
struct LzStats {
  uint32_t main[lzformat::kMainSymbols];
  uint32_t distance[lzformat::kDistanceSymbols];
  uint32_t low[lzformat::kLowSymbols];
  uint32_t repLength[lzformat::kRepLengthSymbols];
  void Clear();
  void Add(const LzStats& other);
  void Subtract(const LzStats& other);  // other: counts included in these
  void AddItem(const LzItem& item);
  void AddLiteral(uint8_t byte);
  uint64_t Total() const;
};

// Prices in 1/16 bit, from statistics.
struct LzPrices {
  uint32_t main[lzformat::kMainSymbols];
  uint32_t distance[lzformat::kDistanceSymbols];
  uint32_t low[lzformat::kLowSymbols];
  uint32_t matchLength[256];  // by length value (length - minimum), symbol + extra bits
  uint32_t repLength[256];    // repeat codes: length - 2, table symbol + extra bits
  void FromStats(const LzStats& stats);
  void Default();
  uint32_t DistancePrice(uint32_t dist) const;
  uint32_t MatchPrice(uint32_t length, uint32_t dist) const;
  uint32_t ShortPrice(uint32_t dist) const;
};

// Bits to code statistics with tables fitted to them (estimated by their
// entropy), plus an estimate of the table set when `withTable`.
uint64_t EstimateLzBlockBits(const LzStats& stats, bool withTable);

class LzSegmentParser;
struct LzSegmentJob;
class LzWorkers;
class LzTransformQueue;

// What an encoder has written since construction; for tests and diagnostics.
struct LzCounters {
  uint64_t blocks = 0;         // table sets written
  uint64_t reusedTables = 0;   // solid items that went on with the previous table set
  uint64_t filterRecords = 0;
  uint64_t lowRepeats = 0;     // low-distance repeat symbols
  uint64_t segments = 0;       // segments parsed (from a fresh window)
  uint64_t codedSegments = 0;  // of them, coded into blocks on their own
  void Add(const LzCounters& other);
};

// A segment coded into blocks on its own: the bytes from its first table set
// (at a byte boundary) to the end of its last block, which stays open (no
// end-of-block symbol), the bits after the last whole byte, and the state
// the decoder has there.
struct LzCodedSegment {
  pack::MemorySink bytes;
  uint32_t tailBits = 0;  // the last `tailCount` bits, right-aligned
  int tailCount = 0;
  uint8_t lengths[lzformat::kTableLengths] = {};  // the table set in effect at the end
  uint32_t lowPrev = 0;
  LzCounters counters;
};

// Codes items into blocks: block splitting, table sets and symbol output,
// with the decoder's state of table sets and low-distance repeats mirrored.
// The encoder keeps one for its stream. A segment of full size is coded by
// one of its own from a fresh state (so by any thread, see LzWorkers), and
// its bytes are joined to the stream: its first table set starts at a byte
// boundary and is written without delta coding, so nothing in it depends on
// what came before.
class LzBlockWriter {
 public:
  // The level's blockChunk and blockLookback.
  explicit LzBlockWriter(size_t chunkItems = kLzChunkItems, int lookback = 1);
  LzBlockWriter(const LzBlockWriter&) = delete;
  LzBlockWriter& operator=(const LzBlockWriter&) = delete;

  BitWriter& Writer() { return writer_; }
  const LzCounters& Written() const { return counters_; }
  LzCounters& Counting() { return counters_; }
  size_t MemoryUse() const;
  // The heap of a writer with a block of the largest size.
  static size_t MemoryFor();

  // A fresh stream, as the decoder starts one: no table set, a zero delta
  // base, no low-distance repeat.
  void ResetStream();
  // Forgets the items held and the filter records (a new item starts).
  void ClearItems();
  // The decoder expects a table set before the next LZ symbol.
  void ExpectTableSet() { tablesInEffect_ = false; }

  // Items in stream order.
  void AddItem(const LzItem& item);
  void AddLiteral(uint8_t byte);
  void AddFilterRecord(const uint8_t* record, uint32_t size);
  // A parsed segment's items, in the parser's form (see LzSegmentParser).
  void AddSegment(const LzSegmentJob& job);

  // Writes the items held. The end of an item: the last block (`complete`:
  // its table set gives every symbol a code), then the end of the item's
  // data, and the bytes go to the sink.
  void FinishItem(bool complete);
  // The end of the LZ data before another coder's block: the open block
  // ends, a table set to follow.
  void EndForSwitch();

  // Codes `job` on its own into `out` (this writer's own state is lost).
  void CodeSegment(const LzSegmentJob& job, LzCodedSegment& out);
  // Joins a segment coded on its own, after the items held.
  void AppendSegment(const LzCodedSegment& segment);
  // Codes `job` on its own straight into this writer's stream, as
  // CodeSegment and AppendSegment would.
  void CodeSegmentHere(const LzSegmentJob& job);

  // A segment coded on its own piece by piece (the pieces of a stream of
  // held items, see LzSegmentJob): BeginCoded, then each piece's items
  // (FinishItem after a piece that ends its item), then EndCoded.
  void BeginCoded(LzCodedSegment& out);
  // The items of the piece that starts at offset `at` of the job's segment;
  // its filter items count from cut number `cutBase`.
  void AddPiece(const LzSegmentJob& job, uint32_t at, const GrowableArray<LzItem>& items, size_t cutBase);
  void EndCoded(LzCodedSegment& out);
  // Joining a segment coded on its own: the open block ends (a table set
  // follows at the next byte boundary), and after its bytes the stream
  // takes the state the segment ended in.
  void StartJoin();
  void TakeCodedState(const LzCodedSegment& segment);

 private:
  void CloseChunk(bool force);
  // The splitter ends a block at item `head` (`farHead` far matches before
  // it); `stats` are those of the items from the last end to `head`.
  void EndBlockAt(size_t head, size_t farHead, const LzStats& stats);
  // The best boundary between the block held back and the items from its
  // end to `head` (`stats`): false for none (one block), else the item and
  // far match it starts at, and the statistics before it.
  bool Reweigh(size_t head, const LzStats& stats, size_t& cut, size_t& farCut, LzStats& before) const;
  // The block held back becomes items [0, end), with those statistics.
  void HoldBack(size_t end, size_t farEnd, const LzStats& stats);
  // Forgets items [0, count) (written) and `far` far matches.
  void DropFront(size_t count, size_t far);
  // Writes every item held (the last block: `complete`, see FinishItem).
  void WriteAll(bool complete);
  // Writes items [0, count): `stats` are their symbol counts as AddItem
  // made them, `farCount` the far matches among them.
  void WriteBlock(size_t count, const LzStats& stats, size_t farCount, bool complete = false);
  void ClearBlock();
  void WriteTableSet(const uint8_t* lengths);
  void WriteTerminatorForNewBlock();
  // Every item held into blocks; the last one stays open.
  void WriteHeld();

  BitWriter writer_;

  // Decoder mirror.
  uint8_t prevLengths_[lzformat::kTableLengths] = {};  // delta base
  uint8_t curLengths_[lzformat::kTableLengths] = {};   // table set in effect
  bool tablesInEffect_ = false;  // decoder decodes symbols without reading a table set
  uint32_t lowPrev_ = 0;
  uint32_t lowRepeats_ = 0;

  static constexpr size_t kChunkItems = kLzChunkItems;  // the most
  size_t chunkItems_;
  // The last chunks of the block under construction, where a new block may
  // still start: their first item and far match, and their statistics.
  static constexpr int kMaxLookback = kLzMaxLookback;
  static constexpr uint32_t kLookbackEvery = kLzLookbackEvery;
  struct ChunkMark {
    size_t item;
    size_t far;
    LzStats stats;
  };
  // A ring from markFirst_ on (the statistics are too large to move at
  // every chunk).
  ChunkMark marks_[kMaxLookback];
  int markFirst_ = 0;
  int markCount_ = 0;
  ChunkMark& Mark(int k) { return marks_[(markFirst_ + k) % kMaxLookback]; }
  int lookback_;
  uint32_t closes_ = 0;  // chunks closed, for the marks' turn
  // With a lookback, a block whose end the splitter decided is held back
  // until the next one ends too; then their boundary is weighed again
  // (up to kRefineChunks chunks either way, or none: the two as one block),
  // with all of the second block's statistics in view.
  static constexpr int kRefineChunks = 16;
  static constexpr int kRecentChunks = kRefineChunks + kMaxLookback + 1;
  bool refine_;
  // The last chunks closed, oldest first from recentFirst_ on (a ring: the
  // statistics are too large to move at every chunk).
  ChunkMark recent_[kRecentChunks];
  int recentFirst_ = 0;
  int recentCount_ = 0;
  const ChunkMark& Recent(int k) const { return recent_[(recentFirst_ + k) % kRecentChunks]; }
  // The block held back: items [0, pendItems_), its last chunks, and the
  // first chunks after it.
  size_t pendItems_ = 0;
  size_t pendFar_ = 0;
  LzStats pendStats_{};
  ChunkMark pendTail_[kRefineChunks];
  int pendTailCount_ = 0;
  ChunkMark nextHead_[kRefineChunks];
  int nextHeadCount_ = 0;
  // Items held: the block held back (if any), then the block under
  // construction, whole chunks plus the open chunk.
  GrowableArray<LzItem> blockItems_;
  size_t chunkStart_ = 0;
  // Low 4 bits of every far match of the block (those whose distance codes
  // its low bits with their own symbol), in order; the block's writer decides
  // the repeat symbols from them alone.
  GrowableArray<uint8_t> farLow_;
  size_t chunkFarStart_ = 0;
  LzStats blockStats_{};
  LzStats chunkStats_{};
  GrowableArray<uint8_t> filterRecords_;
  LzCounters counters_;
};

class LzEncoder {
 public:
  // `segment`: bytes per segment (0: the default, 4 MB; at least 64 KB).
  // Other values change the stream; smaller ones give more segments, for
  // tests.
  explicit LzEncoder(int level, uint32_t segment = 0);
  // Explicit parameters, for tuning and tests.
  explicit LzEncoder(const LzLevelParams& params, uint32_t segment = 0);
  ~LzEncoder();
  LzEncoder(const LzEncoder&) = delete;
  LzEncoder& operator=(const LzEncoder&) = delete;

  int Level() const { return level_; }

  // Segments parsed side by side: up to `threads` worker threads (1: none,
  // the caller's thread parses), fewer when `memoryBudget` bytes (0: the
  // default, kLzThreadMemoryBudget) would not hold that many parsers with
  // their segments and the planning threads' buffers (ThreadedMemory). The stream is the same for every count. Workers start
  // when a stream first has more than one segment; a thread the system
  // refuses is not used. Call before BeginFile, or between items.
  void SetThreads(int threads, size_t memoryBudget = 0);
  // Segments parsed at the same time at most, by the budget (for tests).
  int ParallelSegments() const;

  // Starts an item. Not solid: a fresh stream (the decoder resets too).
  // `expectedSize`: the bytes the item will have, if known (0: not known);
  // at the levels without the optimal parser the first and the last
  // segments of a large item are shorter (a wrong size changes the stream,
  // not whether it decodes).
  void BeginFile(bool solid, pack::ByteSink* sink, uint64_t expectedSize = 0);
  void Encode(const uint8_t* data, size_t size);
  // Codes everything buffered, ends the item's data and flushes to the sink.
  // `solidNext`: a solid item follows; the last table set then gives every
  // symbol a code (long ones for the unused), so that the next item can
  // often go on with it instead of writing its own.
  void EndFile(bool solidNext = false);

  // The item being coded is the last one: once its last segments are handed
  // out, the threads let go of their parsers and buffers as they run out of
  // work, so that the memory goes while the last segments are still parsed
  // rather than all at the end. More items after it still work (the threads
  // set up again). Call before its EndFile (or FinishHeld).
  void LastItem() { lastItem_ = true; }

  // Held items (levels without PPM, solid streams of many items): with
  // `done` set, EndFile of an item only marks where the item ends, and the
  // segments are cut at fixed offsets of the whole stream as for one large
  // item, each parsed and coded into blocks on its own (by the workers when
  // there are threads) in pieces that end at the items' ends. An item's
  // bytes reach the sink given at its BeginFile once every segment it
  // reaches into is joined to the stream; then `done` is called with that
  // sink, on the committing thread or this one. Nothing else writes to the
  // sinks meanwhile. FinishHeld codes what is left and returns when every
  // item is done; a non-solid BeginFile does that first. Call before the
  // first BeginFile; nullptr goes back to items coded at EndFile.
  using ItemDone = void (*)(void* context, pack::ByteSink* sink);
  // `expectedSize`: the bytes of all the stream's items, if known (0: not
  // known); its segments are then shaped by it as those of one large item
  // of that size (see BeginFile).
  void HoldItems(ItemDone done, void* context, uint64_t expectedSize = 0);
  void FinishHeld();

  // For a block coder sharing the stream (see the top of this file).
  void EndBlockForSwitch();
  void AddForeignHistory(const uint8_t* data, size_t size);
  void ExpectTableSet();
  // The bit writer in front of the sink; aligned after EndBlockForSwitch.
  BitWriter& Writer() { return blocks_.Writer(); }
  // Bytes of the current item seen so far (coded, buffered or foreign).
  uint64_t FilePosition() const { return fileInput_; }

  using Counters = LzCounters;
  const Counters& Written() const { return blocks_.Written(); }
  uint64_t FilterRecordsWritten() const { return Written().filterRecords; }
  // Match finder faults caught and mended (see MatchFinder::Repairs).
  uint64_t MatchFinderRepairs() const;
  // Positions where the second optimal pass did not find the first pass's
  // matches (a fault; always 0).
  uint64_t ReplayMisses() const;

  // Approximate heap use, for the memory limits: the parsers and segments in
  // flight included.
  size_t MemoryUse() const;
  // The heap one parser with its segment takes at `level` (the unit of the
  // thread memory budget).
  static size_t SegmentMemory(const LzLevelParams& params, uint32_t segment = 0);
  // The heap of an encoder without threads (its buffer, one parser).
  static size_t EncoderMemory(const LzLevelParams& params, uint32_t segment = 0);
  // The heap SetThreads counts against the budget for `threads` parsers:
  // theirs with their segments, and with threads the planning threads'
  // regions and the stream's second buffer.
  static size_t ThreadedMemory(const LzLevelParams& params, int threads, uint32_t segment = 0);

 private:
  void Process(bool final);
  // `piece`: of a large item's last part (see SplitTail).
  void Dispatch(uint64_t end, bool piece = false);
  bool SplitTail(uint64_t end);
  uint64_t NextSegmentEnd() const;
  void FillJob(LzSegmentJob& job, uint64_t from, uint64_t start, uint64_t end);
  void ParseOpen(uint64_t end);
  void CloseOpen();
  void Commit(LzSegmentJob& job);
  void CommitHeld(LzSegmentJob& job);
  // Held items: the planned filter blocks' records, made now in stream
  // order, and the job's pieces.
  void TakeFilterBlocks();
  void FillPieces(LzSegmentJob& job, uint64_t start, uint64_t end);
  bool HeldCutKnown(uint64_t at) const;
  static void CommitJob(void* self, LzSegmentJob& job) { static_cast<LzEncoder*>(self)->Commit(job); }
  void MakeRoom(uint32_t n);
  // Hands the data filters' transforms just planned to the queue, and waits
  // for those of the blocks that start before `end`.
  void QueueTransforms();
  void WaitTransforms(uint64_t end);
  // Planning in regions (see LzFilterStage): takes input into the region
  // being filled, and returns how much; hands a region to the planners;
  // takes the oldest planned region into the stream (`wait`: also when its
  // planning has to be waited for); all of them, the one being filled too.
  size_t FillRegion(const uint8_t* data, size_t size);
  void SubmitRegion();
  bool DrainRegion(bool wait);
  void FlushRegions();
  void WaitFirstPart();
  void SetRegionSlots(int count);
  size_t RegionMemory() const;

  int level_;
  LzLevelParams params_;
  uint32_t segment_;
  LzFilterStage* filters_ = nullptr;
  LzWorkers* workers_ = nullptr;
  LzTransformQueue* transforms_ = nullptr;
  LzPlanQueue* planners_ = nullptr;
  // Regions in a ring: numbers [regionsDrained_, regionsSubmitted_) are
  // with the planners or planned, the next one takes input (regionFill_
  // bytes so far). Planning goes on in regions from serialEnd_ on.
  static constexpr int kMaxRegionSlots = 16;
  LzFilterRegion* regions_[kMaxRegionSlots] = {};
  int regionSlots_ = 0;
  uint64_t regionsSubmitted_ = 0;
  uint64_t regionsDrained_ = 0;
  uint32_t regionFill_ = 0;
  uint64_t regionNext_ = 0;  // stream offset of the next region
  bool inRegions_ = false;
  uint64_t serialEnd_ = 0;
  // With planning threads, the item's first part waits at serialEnd_ until
  // it is known whether the item goes on; then a planning thread plans it
  // in place (the buffer's bytes stay until it is done).
  bool firstStepDeferred_ = false;
  bool firstPartPending_ = false;
  LzFilterRegion* firstPart_ = nullptr;
  // Start offsets of the blocks queued and maybe not transformed yet, from
  // number transformWaited_ of the queue on.
  GrowableArray<uint64_t> transformStarts_;
  uint64_t transformWaited_ = 0;

  // The stream's bytes (filters applied where planned): from offset base_,
  // used_ of them. Kept from a window before the next segment on.
  HeapBuffer<uint8_t> stream_;
  // With workers the bytes kept move to the other buffer (see MakeRoom); the
  // jobs queued from each buffer form one copy group.
  HeapBuffer<uint8_t> spare_;
  int streamGroup_ = 0;
  uint32_t used_ = 0;
  uint64_t base_ = 0;
  uint64_t historyStart_ = 0;  // the stream restarted here: no match reaches before it
  uint64_t segmentStart_ = 0;  // where the next segment starts
  size_t nextCut_ = 0;         // first filter block not yet given to a segment
  // A segment parsed on this thread that a solid item may go on with (see
  // ParseOpen): its window from openFrom_, its bytes from openStart_, parsed
  // up to openEnd_; segmentStart_ is then where it will be full.
  bool open_ = false;
  uint64_t openFrom_ = 0;
  uint64_t openStart_ = 0;
  uint64_t openEnd_ = 0;
  LzSegmentJob* openJob_ = nullptr;

  // Held items (see HoldItems): the ends of items not yet given to a
  // segment, the current item's sink, and the filter records made and not
  // yet given to a segment (stream offset of each block, the records one
  // after the other, the end of each).
  ItemDone heldDone_ = nullptr;
  void* heldContext_ = nullptr;
  pack::ByteSink* heldSink_ = nullptr;
  struct HeldEnd {
    uint64_t end;
    pack::ByteSink* sink;
    bool complete;
  };
  GrowableArray<HeldEnd> heldEnds_;
  // With filters, held items go through the planning regions from the
  // stream's start on (several items to a region): the parts of the region
  // being filled (see LzFilterRegion::pieces).
  bool heldRegions_ = false;
  struct HeldPiece {
    uint32_t start;
    uint64_t fileStart;
  };
  GrowableArray<HeldPiece> heldPieces_;
  GrowableArray<uint64_t> heldCutAt_;
  GrowableArray<uint8_t> heldRecords_;
  GrowableArray<uint32_t> heldRecordEnds_;

  // Current item.
  uint64_t fileInput_ = 0;      // bytes of the item given to Encode / AddForeignHistory
  uint64_t fileStart_ = 0;      // stream offset of the item's first byte
  uint64_t expectedEnd_ = 0;    // where the item is expected to end (0: not known)
  uint64_t heldExpected_ = 0;   // the bytes of a held stream, if given (see HoldItems)
  uint64_t shapeStart_ = 0;     // where the item (or held stream) shaping the segments starts
  uint32_t shapeHead_ = 0;      // its first segments cut in quarters (see NextSegmentEnd)
  bool lastItem_ = false;       // see LastItem

  LzBlockWriter blocks_;
};

// Bytes per segment unless an encoder is given another size.
constexpr uint32_t kLzDefaultSegment = 4u << 20;
// Default heap for the parsers and segments of one encoder's threads.
constexpr size_t kLzThreadMemoryBudget = size_t{512} << 20;

// The per-item entry points are inline: the parsers call them for every
// literal, and an out-of-line call also reloads each item it was handed
// field by field.

// Counts the symbols of one item; long distances count their low value
// directly (the repeat symbol is decided when the block is written).
inline void LzStats::AddItem(const LzItem& item) {
  using namespace lzformat;
  switch (item.kind) {
    case LzItemKind::kLiteral:
      main[item.literal]++;
      break;
    case LzItemKind::kMatch: {
      uint32_t value = item.length - MinMatchLength(item.distance);
      main[kMatchFirst + LengthSlot(value)]++;
      uint32_t v = item.distance - 1;
      int slot = DistanceSlot(v);
      distance[slot]++;
      if (slot >= kLowDistanceSlotMin) low[v & 15]++;
      break;
    }
    case LzItemKind::kRepeat:
      main[kRepeatFirst + item.literal]++;
      repLength[LengthSlot(item.length - 2)]++;
      break;
    case LzItemKind::kRepeatLast:
      main[kRepeatLast]++;
      break;
    case LzItemKind::kShort:
      main[kShortFirst + ShortSlot(item.distance)]++;
      break;
    case LzItemKind::kFilter:
      main[kFilterRecord]++;
      break;
  }
}

// The optimal parser prices every match it is handed with these.
inline uint32_t LzPrices::DistancePrice(uint32_t dist) const {
  using namespace lzformat;
  uint32_t v = dist - 1;
  int slot = DistanceSlot(v);
  int bits = kDistanceSlots.extraBits[slot];
  if (slot >= kLowDistanceSlotMin) return distance[slot] + 16 * (bits - 4) + low[v & 15];
  return distance[slot] + 16 * bits;
}

inline uint32_t LzPrices::MatchPrice(uint32_t length, uint32_t dist) const {
  return matchLength[length - lzformat::MinMatchLength(dist)] + DistancePrice(dist);
}

inline uint32_t LzPrices::ShortPrice(uint32_t dist) const {
  using namespace lzformat;
  int k = ShortSlot(dist);
  return main[kShortFirst + k] + 16 * kShortDistanceExtraBits[k];
}

inline void ApplyLzItem(LzParseState& s, const LzItem& item) {
  switch (item.kind) {
    case LzItemKind::kMatch:
    case LzItemKind::kShort:
      s.rep[3] = s.rep[2];
      s.rep[2] = s.rep[1];
      s.rep[1] = s.rep[0];
      s.rep[0] = item.distance;
      s.lastLength = item.length;
      break;
    case LzItemKind::kRepeat: {
      uint32_t k = item.literal;
      uint32_t d = s.rep[k];
      for (; k > 0; k--) s.rep[k] = s.rep[k - 1];
      s.rep[0] = d;
      s.lastLength = item.length;
      break;
    }
    default:
      break;
  }
}

inline void LzBlockWriter::AddItem(const LzItem& item) {
  blockItems_.Push(item);
  chunkStats_.AddItem(item);
  if (item.kind == LzItemKind::kMatch &&
      item.distance > lzformat::kDistanceSlots.base[lzformat::kLowDistanceSlotMin])
    farLow_.Push(static_cast<uint8_t>((item.distance - 1) & 15));
  if (blockItems_.Count() - chunkStart_ >= chunkItems_) CloseChunk(false);
}

inline void LzBlockWriter::AddLiteral(uint8_t byte) {
  blockItems_.Push(LzItem{0, LzItemKind::kLiteral, byte, 0});
  chunkStats_.main[byte]++;
  if (blockItems_.Count() - chunkStart_ >= chunkItems_) CloseChunk(false);
}

}  // namespace kez
