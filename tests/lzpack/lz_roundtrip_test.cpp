// Round trips through the module's decoder: every level, every kind of input,
// solid sequences, window wrap, filters.
#include <gtest/gtest.h>

#include "lzpack_util.h"
#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"

namespace kez::test {
namespace {

struct Input {
  const char* name;
  Bytes data;
};

std::vector<Input> SmallInputs() {
  std::vector<Input> v;
  v.push_back({"empty", {}});
  v.push_back({"one", {'x'}});
  v.push_back({"two", {'a', 'b'}});
  v.push_back({"three-same", {7, 7, 7}});
  v.push_back({"random", RandomBytes(150000, 1)});
  v.push_back({"zeros", Bytes(700000, 0)});
  v.push_back({"period3", [] {
                 Bytes b(90000);
                 for (size_t i = 0; i < b.size(); i++) b[i] = "abc"[i % 3];
                 return b;
               }()});
  v.push_back({"text", TextLike(400000, 2)});
  v.push_back({"structured", Structured(600000, 3, 300000)});
  return v;
}

class LevelTest : public ::testing::TestWithParam<int> {};

TEST_P(LevelTest, SmallAndMediumInputsRoundTrip) {
  int level = GetParam();
  for (const Input& in : SmallInputs()) {
    size_t packed = 0;
    EXPECT_TRUE(RoundTrip(level, {in.data}, false, &packed)) << in.name;
    if (in.data.size() > 10000 && std::string(in.name) != "random") {
      EXPECT_LT(packed, in.data.size() / 2) << in.name;
    }
    if (std::string(in.name) == "random") {
      // Incompressible data costs little more than its size.
      EXPECT_LT(packed, in.data.size() + in.data.size() / 50) << in.name;
    }
  }
}

// Over 4 MB with matches reaching far back (a random stretch repeated 4 MB
// later): the window wraps, and the encoder's buffer (kept small here)
// slides many times. (Tree links were once indexed by buffer position, which
// the slide moves: the trees came apart after the first slide.)
TEST_P(LevelTest, LargeInputWrapsTheWindow) {
  int level = GetParam();
  Bytes unique = RandomBytes(256u << 10, 40 + level);
  Bytes data = unique;
  Bytes text = LongRepeats(3800000, 50 + level);
  data.insert(data.end(), text.begin(), text.end());
  data.insert(data.end(), unique.begin(), unique.end());
  Bytes tail = TextLike(150000, 60 + level);
  data.insert(data.end(), tail.begin(), tail.end());
  size_t packed = 0;
  EXPECT_TRUE(RoundTrip(level, {data}, false, &packed, 0, 512u << 10));
  // The repeated stretch is found 4 MB back (the fastest level keeps too few
  // candidates to find it).
  if (level > 1) {
    EXPECT_LT(packed, unique.size() + 300000);
  }
  EXPECT_LT(packed, data.size() / 4);
}

// The binary trees stay sound over slides: every match they report holds.
// A second optimal pass searches nothing itself; it finds the first
// pass's matches for every position it looks at. (A long match taken at once
// used to stop at a length that depended on the distance history, so the
// passes fell out of step.)
TEST(LzEncoder, TreesStaySoundAndPassesInStep) {
  // Periods of 380 bytes: a random block, text with a marginal 3-byte match
  // at the period's distance (taken or not depending on prices), and the block
  // again, a long match at that distance which may or may not be in the
  // distance history.
  Bytes data = TextLike(1000, 69);
  Bytes words = TextLike(80 * 2000, 70);
  Rng r(71);
  for (int i = 0; i < 2000; i++) {
    Bytes block = RandomBytes(300, 1000 + i);
    data.insert(data.end(), block.begin(), block.end());
    data.insert(data.end(), words.begin() + i * 80, words.begin() + i * 80 + 40);
    for (int k = 0; k < 3; k++) data.push_back(data[data.size() - 380]);
    data.insert(data.end(), words.begin() + i * 80 + 43, words.begin() + i * 80 + 80);
    data.insert(data.end(), block.begin(), block.end());
    if (r.Below(2)) data.push_back(static_cast<uint8_t>(r.Next()));
  }
  Bytes more = LongRepeats(4200000, 72);
  data.insert(data.end(), more.begin(), more.end());
  // The best level's trees with one parsing pass, with a second one
  // everywhere, and with the level's own choice of where a second one runs.
  struct Passes {
    int passes;
    bool everywhere;
  };
  for (Passes p : {Passes{1, false}, Passes{2, true}, Passes{2, false}}) {
    LzLevelParams params = LzLevel(5);
    ASSERT_EQ(params.finder.kind, MatchFinderKind::kBinaryTree);
    params.optimalPasses = p.passes;
    if (p.everywhere) params.secondPassGain = 0;
    LzEncoder enc(params, 512u << 10);
    pack::MemorySink sink;
    enc.BeginFile(false, &sink);
    enc.Encode(data.data(), data.size());
    enc.EndFile();
    EXPECT_EQ(enc.MatchFinderRepairs(), 0u) << p.passes << p.everywhere;
    EXPECT_EQ(enc.ReplayMisses(), 0u) << p.passes << p.everywhere;
    EXPECT_EQ(UnpackItems({sink.bytes}, {data}, false)[0], data) << p.passes << p.everywhere;
  }
}

// Copies of earlier records with a byte changed here and there, or a few
// bytes in a row (as code differs in a register or an offset): the optimal
// parser's steps of a match, literals and the same distance again must
// decode, and pay: one literal where single bytes changed, several where
// runs of bytes did.
TEST(LzEncoder, MatchLiteralRepeatStepsRoundTripAndPay) {
  struct Changes {
    const char* name;
    uint32_t shortest, longest;  // bytes in a row changed
  };
  for (Changes c : {Changes{"single bytes", 1, 1}, Changes{"runs of 2 to 4", 2, 4}}) {
    Rng r(73);
    std::vector<Bytes> records;
    for (int i = 0; i < 64; i++) records.push_back(RandomBytes(120, 2000 + i));
    Bytes data;
    for (int i = 0; i < 6000; i++) {
      Bytes rec = records[r.Below(64)];
      for (uint32_t k = 0, n = 1 + r.Below(3); k < n; k++) {
        uint32_t at = r.Below(120 - c.longest), run = c.shortest + r.Below(c.longest - c.shortest + 1);
        for (uint32_t b = 0; b < run; b++) rec[at + b] = static_cast<uint8_t>(r.Next());
      }
      data.insert(data.end(), rec.begin(), rec.end());
    }
    size_t packed[kLzMaxLiteralsThenRepeat + 1] = {};
    for (uint32_t literals : {0u, 1u, 4u}) {
      LzLevelParams params = LzLevel(5);
      params.literalsThenRepeat = literals;
      LzEncoder enc(params);
      pack::MemorySink sink;
      enc.BeginFile(false, &sink);
      enc.Encode(data.data(), data.size());
      enc.EndFile();
      EXPECT_EQ(UnpackItems({sink.bytes}, {data}, false)[0], data) << c.name << " " << literals;
      packed[literals] = sink.bytes.size();
    }
    EXPECT_LT(packed[4], packed[0]) << c.name;
    if (c.longest == 1) {
      EXPECT_LT(packed[1], packed[0]) << c.name;
    } else {
      EXPECT_LT(packed[4], packed[1]) << c.name;
    }
  }
}

// Stretches of different kinds one after another: the splitter may start a
// block a few chunks back, and, looking back, holds a block until the next
// one ends to weigh their boundary again (the held block is written at a
// later chunk, at the end of an item, or when the items held reach the most
// a block takes: the random stretch, an item a byte). The blocks it writes
// (and the statistics they are coded with) must still add up to the items,
// byte for byte, as one item and as solid items.
TEST(LzEncoder, BlocksMayStartSomeChunksBack) {
  std::vector<Bytes> parts;
  for (int i = 0; i < 12; i++) {
    parts.push_back(i % 3 == 0   ? TextLike(30000 + 7000 * i, 80 + i)
                    : i % 3 == 1 ? X86Like(50000 + 3000 * i, 90 + i)
                                 : Records(2000 + 300 * i, 16, 100 + i));
  }
  parts.push_back(RandomBytes(1200000, 112));
  parts.push_back(X86Like(60000, 113));
  Bytes data;
  for (const Bytes& part : parts) data.insert(data.end(), part.begin(), part.end());
  uint64_t blocks[2] = {};
  for (int lookback : {1, 8}) {
    LzLevelParams params = LzLevel(5);
    params.blockLookback = lookback;
    LzEncoder enc(params);
    pack::MemorySink sink;
    enc.BeginFile(false, &sink);
    enc.Encode(data.data(), data.size());
    enc.EndFile();
    EXPECT_EQ(UnpackItems({sink.bytes}, {data}, false)[0], data) << lookback;
    blocks[lookback > 1] = enc.Written().blocks;

    LzEncoder solid(params);
    std::vector<Bytes> packed;
    for (size_t k = 0; k < parts.size(); k++) {
      pack::MemorySink item;
      solid.BeginFile(k > 0, &item);
      solid.Encode(parts[k].data(), parts[k].size());
      solid.EndFile(k + 1 < parts.size());
      packed.push_back(item.bytes);
    }
    EXPECT_EQ(UnpackItems(packed, parts, true), parts) << lookback;
  }
  EXPECT_GT(blocks[0], 3u);
  EXPECT_GT(blocks[1], 3u);
}

// Far matches whose distances share their low four bits: the low-distance
// repeat symbol covers 16 of them at a time, and the decoder's repeat count
// runs in step with the encoder's, also across blocks.
TEST(LzEncoder, LowDistanceRepeatsStayInStep) {
  Bytes base = RandomBytes(65536, 80);
  Bytes data = base;
  Rng r(81);
  while (data.size() < 1200000) {
    uint32_t rec = r.Below(2048) * 32;
    data.insert(data.end(), base.begin() + rec, base.begin() + rec + 32);
  }
  for (int level : {2, 5}) {
    LzEncoder enc(level);
    pack::MemorySink sink;
    enc.BeginFile(false, &sink);
    enc.Encode(data.data(), data.size());
    enc.EndFile();
    EXPECT_GT(enc.Written().lowRepeats, 100u) << level;
    EXPECT_GT(enc.Written().blocks, 1u) << level;
    EXPECT_EQ(UnpackItems({sink.bytes}, {data}, false)[0], data) << level;
  }
}

// Small solid items like the ones before them go on with the table set in
// effect instead of writing their own, when told that a solid item follows.
TEST(LzEncoder, SolidItemsReuseTheTableSet) {
  std::vector<Bytes> items;
  for (int i = 0; i < 30; i++) items.push_back(TextLike(800 + 50 * i, 90 + i));
  size_t total[2] = {};
  for (bool hint : {false, true}) {
    LzEncoder enc(3);
    std::vector<Bytes> packed;
    for (size_t i = 0; i < items.size(); i++) {
      pack::MemorySink sink;
      enc.BeginFile(i > 0, &sink);
      enc.Encode(items[i].data(), items[i].size());
      enc.EndFile(hint && i + 1 < items.size());
      packed.push_back(sink.bytes);
      total[hint] += sink.bytes.size();
    }
    if (hint) {
      EXPECT_GT(enc.Written().reusedTables, 10u);
    }
    EXPECT_EQ(UnpackItems(packed, items, true), items);
  }
  EXPECT_LT(total[1], total[0]);
}

TEST_P(LevelTest, SolidSequenceRoundTrips) {
  int level = GetParam();
  std::vector<Bytes> items;
  for (int i = 0; i < 12; i++) {
    Bytes t = TextLike(1000 + 3000 * (i % 4), 100 + i / 2);
    if (i == 5) t.clear();
    if (i == 7) t = RandomBytes(5000, i);
    items.push_back(t);
  }
  size_t solid = 0, separate = 0;
  EXPECT_TRUE(RoundTrip(level, items, true, &solid));
  EXPECT_TRUE(RoundTrip(level, items, false, &separate));
  EXPECT_LT(solid, separate);
}

// Random solid sequences: kinds of data, sizes, piece sizes and the solid
// hint drawn at random, so that the encoder's mirror of the decoder state
// (history, tables, low-distance state, filters) is exercised in many orders.
TEST_P(LevelTest, RandomSolidSequences) {
  int level = GetParam();
  Rng r(500 + level);
  std::vector<Bytes> items;
  for (int i = 0; i < 16; i++) {
    size_t n = r.Below(4) == 0 ? r.Below(40) : r.Below(60000);
    uint64_t seed = r.Next();
    switch (r.Below(6)) {
      case 0: items.push_back(TextLike(n, seed)); break;
      case 1: items.push_back(RandomBytes(n, seed)); break;
      case 2: items.push_back(Structured(n, seed, 100000)); break;
      case 3: items.push_back(X86Like(n, seed)); break;
      case 4: items.push_back(Audio16(n / 4, seed)); break;
      default: items.push_back(Records(n / 8, 8, seed)); break;
    }
  }
  LzEncoder enc(level);
  std::vector<Bytes> packed;
  for (size_t i = 0; i < items.size(); i++) {
    pack::MemorySink sink;
    enc.BeginFile(i > 0, &sink);
    size_t piece = 1 + r.Below(20000);
    for (size_t at = 0; at < items[i].size(); at += piece) {
      size_t n = items[i].size() - at < piece ? items[i].size() - at : piece;
      enc.Encode(items[i].data() + at, n);
    }
    enc.EndFile(r.Below(2) == 0);
    packed.push_back(sink.bytes);
  }
  std::vector<Bytes> back = UnpackItems(packed, items, true);
  for (size_t i = 0; i < items.size(); i++) EXPECT_EQ(back[i], items[i]) << "item " << i;
}

// Over data without matches the parsers skip ahead and the match finder
// takes positions sparsely (the optimal levels, once far into such a
// stretch, look only at the sparse index); a later copy of such a stretch
// must still be found and coded as matches: after text, straight after the
// stretch while still skipping, and after more noise, far back; in one
// segment, and with small segments, where the copy starts in segments whose
// window before them holds the original (put into the search structures
// sparsely, or only into the sparse index).
TEST_P(LevelTest, CopiesOfIncompressibleStretchesAreFound) {
  int level = GetParam();
  Bytes noise = RandomBytes(300000, 40 + level);
  struct Gap {
    const char* name;
    Bytes bytes;
  };
  const Gap gaps[] = {
      {"text", TextLike(20000, 3)},
      {"none", {}},
      {"noise", RandomBytes(1500000, 70 + level)},
  };
  for (const Gap& gap : gaps) {
    Bytes data = noise;
    data.insert(data.end(), gap.bytes.begin(), gap.bytes.end());
    data.insert(data.end(), noise.begin() + 1, noise.end());
    for (uint32_t segment : {0u, 64u << 10}) {
      size_t packed = 0;
      EXPECT_TRUE(RoundTrip(level, {data}, false, &packed, 0, segment)) << gap.name << " " << segment;
      // Levels 2 and 3 fill the window before a segment into rows too
      // narrow to keep a copy 1.8 MB back.
      bool farAcrossSegments = segment != 0 && gap.bytes.size() > 100000;
      if (farAcrossSegments && (level == 2 || level == 3)) continue;
      EXPECT_LT(packed, noise.size() + gap.bytes.size() + noise.size() / 20) << gap.name << " " << segment;
    }
  }
}

// A non-solid item codes the same whatever the encoder coded before it, so
// that items compressed by separate encoders (threads) give the same archive:
// after a large item (the match finder's tables cleared whole) and after
// small ones (only the entries their positions took emptied), also of the
// item's own first bytes, which take the very entries the item will.
TEST_P(LevelTest, NonSolidItemDependsOnItsBytesAlone) {
  int level = GetParam();
  Bytes item = Structured(150000, 9, 100000);
  Bytes text = TextLike(40000, 9);
  item.insert(item.end(), text.begin(), text.end());
  Bytes large = RandomBytes(200000, 8);
  Bytes x86 = X86Like(100000, 8);
  large.insert(large.end(), x86.begin(), x86.end());
  Bytes small(item.begin() + 150000, item.begin() + 160000);
  std::vector<Bytes> alone = PackItems(level, {item}, false);
  Bytes head(item.begin(), item.begin() + 12000);
  const std::vector<Bytes> befores[] = {{large}, {small}, {head}, {large, head}};
  for (const std::vector<Bytes>& before : befores) {
    std::vector<Bytes> items = before;
    items.push_back(item);
    std::vector<Bytes> after = PackItems(level, items, false);
    EXPECT_EQ(alone[0], after.back()) << before.size() << " before, " << before[0].size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelTest, ::testing::Range(1, 6));

TEST(LzEncoder, PieceByPieceInputGivesTheSameStream) {
  Bytes data = TextLike(700000, 7);
  Bytes more = Structured(300000, 7, 500000);
  data.insert(data.end(), more.begin(), more.end());
  for (int level : {1, 3, 5}) {
    std::vector<Bytes> whole = PackItems(level, {data}, false, 0, 512u << 10);
    std::vector<Bytes> pieces = PackItems(level, {data}, false, 77777, 512u << 10);
    EXPECT_EQ(whole[0], pieces[0]) << "level " << level;
  }
}

// More than the window and the default buffer together, in blocks of the
// largest size: the slide of a full-size buffer, and blocks cut at their
// item limit. (A block that reached the limit used to be written twice.)
TEST(LzEncoder, LongInputAtTheDefaultBuffer) {
  Bytes data = TextLike(9u << 20, 31);
  size_t packed = 0;
  EXPECT_TRUE(RoundTrip(1, {data}, false, &packed));
  EXPECT_LT(packed, data.size() / 3);
}

// A solid stream continues over many items larger and smaller than the
// window, each item's data ending on its own.
TEST(LzEncoder, SolidItemsAcrossTheWindow) {
  std::vector<Bytes> items;
  Bytes base = LongRepeats(1200000, 21);
  for (int i = 0; i < 4; i++) {
    Bytes b = base;
    for (size_t j = 0; j < b.size(); j += 997) b[j] ^= static_cast<uint8_t>(i + 1);
    items.push_back(b);
  }
  items.push_back({});
  items.push_back(Bytes(3, 'q'));
  for (int level : {2, 4}) {
    size_t packed = 0;
    EXPECT_TRUE(RoundTrip(level, items, true, &packed)) << level;
    // Later items mostly repeat the first one.
    EXPECT_LT(packed, base.size()) << level;
  }
}

// After a non-solid item the encoder starts afresh, like the decoder.
TEST(LzEncoder, NonSolidItemAfterSolidOnesStartsAfresh) {
  std::vector<Bytes> items = {TextLike(50000, 1), TextLike(50000, 1), TextLike(50000, 2)};
  for (int level : {1, 5}) {
    LzEncoder enc(level);
    std::vector<Bytes> packed;
    for (size_t i = 0; i < items.size(); i++) {
      pack::MemorySink sink;
      enc.BeginFile(i == 1, &sink);
      enc.Encode(items[i].data(), items[i].size());
      enc.EndFile();
      packed.push_back(sink.bytes);
    }
    // Each non-solid item decodes with a fresh decoder.
    std::vector<Bytes> last = UnpackItems({packed[2]}, {items[2]}, false);
    EXPECT_EQ(last[0], items[2]);
    std::vector<Bytes> firstTwo = UnpackItems({packed[0], packed[1]}, {items[0], items[1]}, true);
    EXPECT_EQ(firstTwo[1], items[1]);
    EXPECT_LT(packed[1].size(), packed[0].size() / 4);
  }
}

}  // namespace
}  // namespace kez::test
