// The stream cut into segments that are parsed on their own, by threads or
// one after the other: the packed bytes are the same for every thread count
// (also when threads are refused, and for streams shared with PPM blocks),
// and the thread count follows the memory budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "lzpack_util.h"
#include "os/fault_injection.h"
#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "pack/ppm_encoder.h"

namespace kez::test {
namespace {

constexpr uint32_t kSegment = 128u << 10;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Items of a run: a large mixed one over several segments (filters inside
// and across segment ends, a copy from far back), a small one, one of exactly
// one segment, an empty one. `scale` 1 to 4: the large one's size.
std::vector<Bytes> Items(int scale = 4) {
  Bytes text = TextLike(25000 * scale, 1);
  Bytes mixed = Concat({text, X86Like(60000 * scale, 2), Audio16(10000 * scale, 3),
                        RandomBytes(20000 * scale, 4), Structured(50000 * scale, 5, 150000), text});
  return {mixed, TextLike(5000, 6), Records(kSegment / 8, 8, 7), {}};
}

// Packs with a fresh encoder; `ppm`: the level's PPM coder in front of it.
std::vector<Bytes> Pack(int level, const std::vector<Bytes>& items, bool solid, int threads,
                        bool ppm = false, uint32_t segment = kSegment) {
  LzEncoder lz(level, segment);
  lz.SetThreads(threads);
  PpmSettings settings;
  std::unique_ptr<PpmItemEncoder> mixer;
  if (ppm && PpmSettingsForLevel(level, settings)) mixer = std::make_unique<PpmItemEncoder>(settings, &lz);
  std::vector<Bytes> packed;
  for (size_t i = 0; i < items.size(); i++) {
    pack::MemorySink sink;
    bool continued = solid && i > 0;
    if (mixer) {
      mixer->BeginFile(continued, &sink);
      mixer->Encode(items[i].data(), items[i].size());
      mixer->EndFile();
      EXPECT_TRUE(mixer->Ok());
    } else {
      lz.BeginFile(continued, &sink);
      lz.Encode(items[i].data(), items[i].size());
      lz.EndFile(solid && i + 1 < items.size());
    }
    packed.push_back(sink.bytes);
  }
  EXPECT_EQ(lz.MatchFinderRepairs(), 0u);
  EXPECT_EQ(lz.ReplayMisses(), 0u);
  if (!items.empty() && items[0].size() > 4 * segment && !mixer) {
    EXPECT_GE(lz.Written().segments, 4u);
    // Full segments are coded into blocks by the thread that parsed them
    // and joined to the stream.
    EXPECT_GE(lz.Written().codedSegments, 3u);
  }
  return packed;
}

TEST(LzSegments, EveryThreadCountGivesTheSameStream) {
  struct Case {
    int level;
    bool solid;
    bool ppm;
    // First an item beyond the window, so that the segments' windows start
    // at other places than the stream (larger segments: each one's window
    // is searched again).
    bool beyondWindow;
  };
  const Case cases[] = {{1, false, false, true}, {2, true, false, false}, {3, false, false, false},
                        {3, true, false, true},  {4, true, false, false}, {5, false, false, false},
                        {5, true, true, false}};
  for (const Case& c : cases) {
    // The slow levels get less data, still over several segments.
    std::vector<Bytes> items = Items(c.level >= 4 ? 2 : 4);
    uint32_t segment = kSegment;
    if (c.beyondWindow) {
      segment = 1u << 20;
      items.insert(items.begin(), TextLike(kLzWindowSize + 2 * segment, 8));
    }
    std::string what = "level " + std::to_string(c.level) + (c.solid ? " solid" : "") + (c.ppm ? " with PPM" : "");
    std::vector<Bytes> one = Pack(c.level, items, c.solid, 1, c.ppm, segment);
    EXPECT_EQ(UnpackItems(one, items, c.solid), items) << what;
    for (int threads : {2, 7, 8}) {
      EXPECT_EQ(Pack(c.level, items, c.solid, threads, c.ppm, segment), one) << what << ", " << threads << " threads";
    }
  }
}

// Past its first megabyte an item's filters are planned in 1 MB regions,
// several at once on threads of their own when the encoder has threads:
// code, audio and an image over several regions, their stretches across
// region and segment ends, give the same stream for every thread count, also
// when threads are refused (all of them, or the planners' after the parsers
// started), solid or not; the stretches still get filter blocks, and a solid
// item after the regions goes on from them.
TEST(LzSegments, FiltersPlannedInRegionsGiveTheSameStream) {
  Bytes item = Concat({TextLike(700000, 30), X86Like(900000, 31), Audio16(400000, 32),
                       Image24(600, 700, 33), X86Like(500000, 34), Audio16(300000, 35), TextLike(300000, 36)});
  ASSERT_GT(item.size(), 5u << 20);
  // Also: audio in an item's first megabyte (planned in place by a planning
  // thread when more follows), and an item that ends right at its first
  // megabyte.
  Bytes exact = X86Like(1u << 20, 39);
  exact.resize(1u << 20);
  std::vector<Bytes> items = {item, Audio16(200000, 37), X86Like(1500000, 38), Audio16(400000, 43), exact};
  for (bool solid : {false, true}) {
    std::string what = solid ? "solid" : "not solid";
    LzEncoder lz(3, 1u << 20);
    std::vector<Bytes> one;
    for (size_t i = 0; i < items.size(); i++) {
      pack::MemorySink sink;
      lz.BeginFile(solid && i > 0, &sink);
      // In pieces that do not fall on region ends.
      for (size_t at = 0; at < items[i].size(); at += 300007)
        lz.Encode(items[i].data() + at, std::min<size_t>(300007, items[i].size() - at));
      lz.EndFile(solid && i + 1 < items.size());
      one.push_back(sink.bytes);
    }
    EXPECT_GE(lz.FilterRecordsWritten(), 10u) << what;
    EXPECT_EQ(UnpackItems(one, items, solid), items) << what;
    EXPECT_EQ(Pack(3, items, solid, 1, false, 1u << 20), one) << what;
    for (int threads : {2, 3, 8})
      EXPECT_EQ(Pack(3, items, solid, threads, false, 1u << 20), one) << what << ", " << threads << " threads";
    // 4 threads: the committer and the parsers start first (1 to 5), then
    // the transforms' thread and the planners.
    for (int refusedFrom : {1, 6, 8}) {
      os::ClearFaults();
      os::InjectFault(os::FaultKind::Thread, refusedFrom, 0, os::FaultMode::FromThenOn);
      std::vector<Bytes> refused = Pack(3, items, solid, 4, false, 1u << 20);
      // The parsers and the planners each try no further thread after a
      // refusal.
      EXPECT_GE(os::FaultsTaken(), 1) << what << ", refused from " << refusedFrom;
      EXPECT_LE(os::FaultsTaken(), 2) << what << ", refused from " << refusedFrom;
      os::ClearFaults();
      EXPECT_EQ(refused, one) << what << ", threads refused from " << refusedFrom;
    }
  }
}

// Small items of a solid stream go on with the segment the item before left
// open instead of each starting a fresh one: few segments are searched from
// a fresh window, and the stream is the same for every thread count. The
// sizes put item ends just before, at and after a segment's end, one item
// over several segments (full ones between open ones), and empty items
// between; a non-solid item closes the open segment.
TEST(LzSegments, SolidSmallItemsGoOnWithTheOpenSegment) {
  constexpr uint32_t kSmall = 64u << 10;
  const size_t sizes[] = {3000, 0,     9000,   kSmall - 12000 - 1, 1,      2, 0, 40000,
                          7000, 30000, 250000, 12345,              kSmall, 5, 800};
  std::vector<Bytes> items;
  uint64_t seed = 20;
  size_t total = 0;
  for (size_t size : sizes) {
    Bytes item = seed % 3 == 0 ? Records(size / 16 + 1, 16, seed) : TextLike(size, seed);
    item.resize(size);
    items.push_back(item);
    total += size;
    seed++;
  }
  for (int level : {1, 3, 5}) {
    std::vector<Bytes> one = Pack(level, items, true, 1, false, kSmall);
    EXPECT_EQ(UnpackItems(one, items, true), items) << "level " << level;
    EXPECT_EQ(Pack(level, items, true, 8, false, kSmall), one) << "level " << level;
    LzEncoder lz(level, kSmall);
    for (size_t i = 0; i < items.size(); i++) {
      pack::MemorySink sink;
      lz.BeginFile(i > 0, &sink);
      lz.Encode(items[i].data(), items[i].size());
      lz.EndFile();
    }
    // The one item longer than a segment ends in three pieces instead of
    // an open part (see LargeItemsEndInPiecesParsedSideBySide).
    EXPECT_LE(lz.Written().segments, total / kSmall + 2 + 2) << "level " << level;
  }
  // A non-solid item in the middle starts its own stream.
  std::vector<Bytes> packed = Pack(3, items, false, 1, false, kSmall);
  EXPECT_EQ(UnpackItems(packed, items, false), items);
  EXPECT_EQ(Pack(3, items, false, 8, false, kSmall), packed);
}

// A solid run with held items (LzEncoder::HoldItems); item `fresh` (if
// not 0) starts a fresh stream. Each item must be reported once, in item
// order, with all of its bytes already in its sink, and every item by the
// time FinishHeld returns.
std::vector<Bytes> PackHeld(int level, const std::vector<Bytes>& items, int threads, uint32_t segment,
                            size_t fresh = 0, size_t last = SIZE_MAX, uint64_t expected = 0) {
  struct Reports {
    std::mutex mutex;
    std::vector<const pack::ByteSink*> order;
    std::vector<uint64_t> sizes;
  } reports;
  auto done = [](void* context, pack::ByteSink* sink) {
    auto* r = static_cast<Reports*>(context);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->order.push_back(sink);
    r->sizes.push_back(sink->Position());
  };
  std::vector<std::unique_ptr<pack::MemorySink>> sinks;
  {
    LzEncoder lz(level, segment);
    lz.SetThreads(threads);
    lz.HoldItems(done, &reports, expected);
    for (size_t i = 0; i < items.size(); i++) {
      sinks.push_back(std::make_unique<pack::MemorySink>());
      lz.BeginFile(i > 0 && i != fresh, sinks.back().get());
      lz.Encode(items[i].data(), items[i].size());
      if (i == last) lz.LastItem();
      lz.EndFile();
    }
    lz.FinishHeld();
    EXPECT_EQ(lz.MatchFinderRepairs(), 0u);
    std::lock_guard<std::mutex> lock(reports.mutex);
    EXPECT_EQ(reports.order.size(), items.size());
  }
  std::vector<Bytes> packed;
  for (size_t i = 0; i < sinks.size(); i++) {
    if (i < reports.order.size()) {
      EXPECT_EQ(reports.order[i], sinks[i].get()) << "item " << i << " reported out of turn";
      EXPECT_EQ(reports.sizes[i], sinks[i]->bytes.size()) << "item " << i << " reported before its end";
    }
    packed.push_back(sinks[i]->bytes);
  }
  return packed;
}

// Held items: the stream's segments are cut at fixed offsets over the
// items, parsed in pieces that end at the items' ends and coded on their own,
// so the stream is the same for every thread count (also with threads
// refused) and decodes item by item. Item ends fall before, at and after
// segment ends; empty items lie between, also right at a segment's end; two
// items cover several segments, one of them planned in regions past its
// first megabyte; small items carry code and audio (filter records in
// pieces); a non-solid item in the middle starts a fresh stream.
TEST(LzSegments, HeldItemsGiveTheSameStreamForEveryThreadCount) {
  constexpr uint32_t kSmall = 64u << 10;
  const size_t sizes[] = {3000,  0,      9000, kSmall - 12000, 0,     1,     2,  40000, 7000, 30000,
                          250000, 12345, kSmall, 0,            5,     800,   1300000, 20000, 33000};
  std::vector<Bytes> items;
  uint64_t seed = 40;
  for (size_t size : sizes) {
    Bytes item = seed % 4 == 0   ? X86Like(size + 64, seed)
                 : seed % 4 == 1 ? Audio16(size / 4 + 1, seed)
                 : seed % 4 == 2 ? Records(size / 16 + 1, 16, seed)
                                 : TextLike(size + 1, seed);
    item.resize(size);
    items.push_back(item);
    seed++;
  }
  for (int level : {1, 2, 3}) {
    std::string what = "level " + std::to_string(level);
    std::vector<Bytes> one = PackHeld(level, items, 1, kSmall);
    EXPECT_EQ(UnpackItems(one, items, true), items) << what;
    for (int threads : {2, 8}) EXPECT_EQ(PackHeld(level, items, threads, kSmall), one) << what << ", " << threads;
    for (int refusedFrom : {1, 3}) {
      os::ClearFaults();
      os::InjectFault(os::FaultKind::Thread, refusedFrom, 0, os::FaultMode::FromThenOn);
      std::vector<Bytes> packed = PackHeld(level, items, 6, kSmall);
      os::ClearFaults();
      EXPECT_EQ(packed, one) << what << ", threads refused from " << refusedFrom;
    }
    // A table set more per segment at most, against items coded at their end.
    size_t held = 0, coded = 0;
    for (const Bytes& p : one) held += p.size();
    for (const Bytes& p : Pack(level, items, true, 1, false, kSmall)) coded += p.size();
    EXPECT_LE(held, coded + coded / 100) << what;
  }
  // Items of exactly a segment each: every item ends where a segment does,
  // and where a planning region does every 16 items, whenever the planning
  // gets there.
  std::vector<Bytes> aligned;
  for (int i = 0; i < 40; i++) aligned.push_back(i % 3 ? TextLike(kSmall, 70 + i) : Audio16(kSmall / 4, 70 + i));
  std::vector<Bytes> alignedOne = PackHeld(3, aligned, 1, kSmall);
  EXPECT_EQ(UnpackItems(alignedOne, aligned, true), aligned);
  EXPECT_EQ(PackHeld(3, aligned, 8, kSmall), alignedOne);
  // The stream's size given at the start: its first segments cut in
  // quarters and its last ones shrinking, as one item's; a wrong size moves
  // the cuts, and the stream still decodes.
  uint64_t total = 0;
  for (const Bytes& item : items) total += item.size();
  for (uint64_t expected : {total, total / 3, total * 2}) {
    std::vector<Bytes> shaped = PackHeld(3, items, 1, kSmall, 0, SIZE_MAX, expected);
    EXPECT_EQ(UnpackItems(shaped, items, true), items) << expected;
    for (int threads : {2, 8}) EXPECT_EQ(PackHeld(3, items, threads, kSmall, 0, SIZE_MAX, expected), shaped) << expected;
    if (expected == total) {
      EXPECT_NE(shaped, PackHeld(3, items, 1, kSmall)) << "the size shapes the segments";
    }
  }
  std::vector<Bytes> fresh = PackHeld(3, items, 1, kSmall, 9);
  std::vector<Bytes> front(items.begin(), items.begin() + 9), back(items.begin() + 9, items.end());
  std::vector<Bytes> packedFront(fresh.begin(), fresh.begin() + 9), packedBack(fresh.begin() + 9, fresh.end());
  EXPECT_EQ(UnpackItems(packedFront, front, true), front);
  EXPECT_EQ(UnpackItems(packedBack, back, true), back);
  EXPECT_EQ(PackHeld(3, items, 8, kSmall, 9), fresh);
}

// An item of a segment or more ends in pieces of at least a quarter segment,
// parsed side by side and coded on their own, when its last part holds two
// such pieces; a shorter last part, or that of a smaller item, stays open
// and the next solid item goes on with it, while after pieces it starts a
// segment of its own. The same stream for every thread count.
TEST(LzSegments, LargeItemsEndInPiecesParsedSideBySide) {
  constexpr uint32_t kPiece = kSegment / 4;
  struct Case {
    size_t size;
    uint64_t segments;  // with the small solid item after it
    uint64_t coded;
  };
  const Case cases[] = {
      {3 * kSegment + 2 * kPiece - 1, 4, 3},  // last part open, the next item goes on with it
      {3 * kSegment + 2 * kPiece, 6, 5},      // two pieces, then the next item's own segment
      {4 * kSegment - 1, 7, 6},               // three pieces
      {4 * kSegment, 5, 4},                   // no last part
      {kSegment / 2, 1, 0},                   // smaller than a segment: open
  };
  for (const Case& c : cases) {
    std::vector<Bytes> items = {Concat({TextLike(c.size / 2, 40), X86Like(c.size - c.size / 2, 41)}),
                                TextLike(5000, 42)};
    LzEncoder lz(3, kSegment);
    std::vector<Bytes> one;
    for (size_t i = 0; i < items.size(); i++) {
      pack::MemorySink sink;
      lz.BeginFile(i > 0, &sink);
      lz.Encode(items[i].data(), items[i].size());
      lz.EndFile(i == 0);
      one.push_back(sink.bytes);
    }
    EXPECT_EQ(lz.Written().segments, c.segments) << c.size;
    EXPECT_EQ(lz.Written().codedSegments, c.coded) << c.size;
    EXPECT_EQ(UnpackItems(one, items, true), items) << c.size;
    for (int threads : {2, 8}) EXPECT_EQ(Pack(3, items, true, threads), one) << c.size << ", " << threads << " threads";
  }
}

// An item whose size is given at its start ends in segments that shrink
// towards that end, every one parsed side by side and coded on its own
// (none left open for the encoder's thread). A size that is wrong (larger or
// smaller than the item) changes where the cuts fall, never whether the
// stream decodes or whether it is the same for every thread count; a size
// below a segment changes nothing.
TEST(LzSegments, ItemsOfAGivenSizeEndInShrinkingSegments) {
  Bytes item = Concat({TextLike(6 * kSegment, 44), X86Like(5 * kSegment, 45), Audio16(kSegment, 46)});
  const size_t size = item.size();
  auto pack = [&](uint64_t expected, int threads, LzCounters* written) {
    LzEncoder lz(3, kSegment);
    lz.SetThreads(threads);
    pack::MemorySink sink;
    lz.BeginFile(false, &sink, expected);
    for (size_t at = 0; at < size; at += 70001) lz.Encode(item.data() + at, std::min<size_t>(70001, size - at));
    lz.EndFile();
    if (written) *written = lz.Written();
    return sink.bytes;
  };
  LzCounters unknown;
  Bytes plain = pack(0, 1, &unknown);
  EXPECT_EQ(pack(kSegment - 1, 1, nullptr), plain);
  const uint64_t sizes[] = {size, size + 3 * kSegment + 5, size - 2 * kSegment - 3, kSegment};
  for (uint64_t expected : sizes) {
    std::string what = "item of " + std::to_string(size) + " bytes, " + std::to_string(expected) + " given";
    LzCounters written;
    Bytes one = pack(expected, 1, &written);
    EXPECT_EQ(UnpackItems({one}, {item}, false), std::vector<Bytes>{item}) << what;
    for (int threads : {2, 8}) EXPECT_EQ(pack(expected, threads, nullptr), one) << what << ", " << threads << " threads";
    if (expected == size) {
      EXPECT_GT(written.segments, unknown.segments + 2) << what;
      EXPECT_EQ(written.codedSegments, written.segments) << what;
      // About what the item would be in full segments and pieces.
      EXPECT_LT(one.size(), plain.size() + plain.size() / 200) << what;
    }
  }
  // The optimal parser's levels keep full segments whatever the size, also
  // through the PPM coder (the text in PPM blocks, whose bytes the segments
  // count as another coder's).
  PpmSettings settings;
  ASSERT_TRUE(PpmSettingsForLevel(4, settings));
  auto mixed = [&](uint64_t expected, int threads) {
    LzEncoder lz(4, kSegment);
    lz.SetThreads(threads);
    PpmItemEncoder ppm(settings, &lz);
    pack::MemorySink sink;
    ppm.BeginFile(false, &sink, expected);
    ppm.Encode(item.data(), size);
    ppm.EndFile();
    EXPECT_TRUE(ppm.Ok());
    return sink.bytes;
  };
  Bytes one = mixed(size, 1);
  EXPECT_EQ(UnpackItems({one}, {item}, false), std::vector<Bytes>{item});
  EXPECT_EQ(mixed(size, 8), one);
  // (Another size the PPM model is sized the same for: its least pool.)
  EXPECT_EQ(mixed(size + 3 * kSegment, 1), one);
}

// After the item named the last one the threads let go of their memory as
// they run out of work, and set up again when more items come after all:
// the same stream as without, solid or not, held or not.
TEST(LzSegments, ThreadsLetGoOfTheirMemoryAfterTheLastItem) {
  std::vector<Bytes> items = Items();
  items.push_back(items[0]);  // large again after the small ones
  for (bool solid : {false, true}) {
    std::vector<Bytes> one = Pack(3, items, solid, 1);
    for (size_t last : {size_t{0}, size_t{1}, items.size() - 1}) {
      std::string what = std::string(solid ? "solid" : "not solid") + ", last item " + std::to_string(last);
      LzEncoder lz(3, kSegment);
      lz.SetThreads(4);
      std::vector<Bytes> packed;
      for (size_t i = 0; i < items.size(); i++) {
        pack::MemorySink sink;
        lz.BeginFile(solid && i > 0, &sink);
        lz.Encode(items[i].data(), items[i].size());
        if (i == last) lz.LastItem();
        lz.EndFile(solid && i + 1 < items.size());
        packed.push_back(sink.bytes);
      }
      EXPECT_EQ(packed, one) << what;
    }
  }
  // Held items let go where the stream ends (here at a non-solid item too).
  std::vector<Bytes> held = PackHeld(3, items, 1, kSegment, 2);
  for (size_t last : {size_t{0}, items.size() - 1})
    EXPECT_EQ(PackHeld(3, items, 4, kSegment, 2, last), held) << "held, last item " << last;
}

// Threads the system refuses are not used (none at all: the encoder's own
// thread parses), and no further start is tried after a refusal.
TEST(LzSegments, RefusedThreadsChangeNothing) {
  std::vector<Bytes> items = Items();
  std::vector<Bytes> one = Pack(3, items, true, 1);
  for (int refusedFrom : {1, 3}) {
    os::ClearFaults();
    os::InjectFault(os::FaultKind::Thread, refusedFrom, 0, os::FaultMode::FromThenOn);
    std::vector<Bytes> packed = Pack(3, items, true, 6);
    EXPECT_EQ(os::FaultsTaken(), 1) << refusedFrom;
    os::ClearFaults();
    EXPECT_EQ(packed, one) << "threads refused from " << refusedFrom;
  }
}

// Segments in flight are bounded by the memory budget, never below one; the
// planning threads' buffers count too.
TEST(LzSegments, ThreadsFollowTheMemoryBudget) {
  for (int level : {1, 3, 5}) {
    LzEncoder enc(level);
    size_t unit = LzEncoder::SegmentMemory(LzLevel(level));
    EXPECT_GT(unit, size_t{8} << 20) << level;
    size_t five = LzEncoder::ThreadedMemory(LzLevel(level), 5);
    EXPECT_GT(five, 5 * unit + (size_t{15} << 20)) << level;
    enc.SetThreads(16, five + unit / 2);
    EXPECT_EQ(enc.ParallelSegments(), 5) << level;
    enc.SetThreads(16, five - 1);
    EXPECT_EQ(enc.ParallelSegments(), 4) << level;
    enc.SetThreads(16, unit / 2);
    EXPECT_EQ(enc.ParallelSegments(), 1) << level;
    enc.SetThreads(3, unit * 100);
    EXPECT_EQ(enc.ParallelSegments(), 3) << level;
  }
}

}  // namespace
}  // namespace kez::test
