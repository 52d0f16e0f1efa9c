// Inputs that trigger each filter: the encoder must pick the filter, write
// its record, and the decoder must give the original bytes back.
#include <gtest/gtest.h>

#include "lzpack_util.h"
#include <random>

#include "pack/archive_writer.h"
#include "pack/filter_encoders.h"
#include "pack/lz_encoder.h"
#include "pack/lz_encoder_filters.h"

namespace kez::test {
namespace {

struct FilterCase {
  const char* name;
  Bytes data;
};

// The detectors alone (by the entropy of the filtered bytes) would filter it.
bool IsDataFilterChoice(const Bytes& data) {
  FilterChoice c = ChooseFilter(data.data(), uint32_t(data.size() < 65536 ? data.size() : 65536));
  return c.filter == StandardDelta || c.filter == StandardAudio || c.filter == StandardRgb;
}

// Packs with `level`, decodes, and returns the packed size and the number of
// filter records.
void PackAndCheck(int level, const std::vector<Bytes>& items, bool solid, size_t* packed,
                  uint64_t* records) {
  LzEncoder enc(level);
  std::vector<Bytes> out;
  for (size_t i = 0; i < items.size(); i++) {
    pack::MemorySink sink;
    enc.BeginFile(solid && i > 0, &sink);
    enc.Encode(items[i].data(), items[i].size());
    enc.EndFile();
    out.push_back(sink.bytes);
  }
  std::vector<Bytes> back = UnpackItems(out, items, solid);
  for (size_t i = 0; i < items.size(); i++) ASSERT_EQ(back[i], items[i]) << "item " << i;
  *packed = 0;
  for (const Bytes& p : out) *packed += p.size();
  *records = enc.FilterRecordsWritten();
}

TEST(LzFilters, EachKindOfDataGetsItsFilterAndRoundTrips) {
  std::vector<FilterCase> cases = {
      {"x86", X86Like(300000, 1)},
      {"audio", Audio16(60000, 2)},
      {"image", Image24(640, 200, 3)},
      {"records", Records(20000, 12, 4)},
  };
  for (const FilterCase& c : cases) {
    for (int level : {2, 5}) {
      size_t packed = 0;
      uint64_t records = 0;
      PackAndCheck(level, {c.data}, false, &packed, &records);
      EXPECT_GT(records, 0u) << c.name << " level " << level;
      EXPECT_LT(packed, c.data.size()) << c.name;
    }
  }
}

// Level 1 tries only the x86 filter.
TEST(LzFilters, FastestLevelFiltersCodeOnly) {
  size_t packed = 0;
  uint64_t records = 0;
  PackAndCheck(1, {X86Like(300000, 5)}, false, &packed, &records);
  EXPECT_GT(records, 0u);
  PackAndCheck(1, {Audio16(60000, 6)}, false, &packed, &records);
  EXPECT_EQ(records, 0u);
}

// Text and random bytes get no filter.
TEST(LzFilters, PlainDataStaysUnfiltered) {
  size_t packed = 0;
  uint64_t records = 0;
  PackAndCheck(5, {TextLike(300000, 7), RandomBytes(200000, 8)}, false, &packed, &records);
  EXPECT_EQ(records, 0u);
}

// Smooth 16-bit values, but made of a few phrases that recur whole: per-byte
// deltas flatten the bytes (what the entropy test sees), yet they split every
// phrase over two channel areas and tie its first bytes to what came before,
// so the LZ coder does better on the table as it is.
Bytes RecurringSmoothPhrases(size_t phrases, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<Bytes> dictionary(48);
  for (Bytes& phrase : dictionary) {
    uint32_t v = uint32_t(random() % 40000) + 10000;
    for (int i = 0; i < 24; i++) {
      v += uint32_t(random() % 64);
      phrase.push_back(uint8_t(v));
      phrase.push_back(uint8_t(v >> 8));
    }
  }
  Bytes out;
  for (size_t i = 0; i < phrases; i++) {
    const Bytes& phrase = dictionary[random() % dictionary.size()];
    out.insert(out.end(), phrase.begin(), phrase.end());
  }
  return out;
}

TEST(LzFilters, DataFilterOnlyWhereTheLzCoderGains) {
  Bytes table = RecurringSmoothPhrases(6000, 19);
  ASSERT_TRUE(IsDataFilterChoice(table));
  for (int level : {2, 5}) {
    size_t packed = 0;
    uint64_t records = 0;
    PackAndCheck(level, {table}, false, &packed, &records);
    EXPECT_EQ(records, 0u) << level;
  }
}

// A solid stream reuses filter numbers across items; mixed items switch
// between filters and plain data; the address filter sees item positions.
TEST(LzFilters, SolidItemsMixFiltersAndPlainData) {
  std::vector<Bytes> items = {X86Like(250000, 9), TextLike(60000, 10), Audio16(30000, 11),
                              X86Like(150000, 12), Image24(300, 100, 13), {}, Audio16(20000, 14)};
  Bytes mixed = TextLike(40000, 15);
  Bytes code = X86Like(150000, 16);
  mixed.insert(mixed.end(), code.begin(), code.end());
  Bytes sound = Audio16(30000, 17);
  mixed.insert(mixed.end(), sound.begin(), sound.end());
  items.push_back(mixed);
  for (int level : {3, 4}) {
    size_t packed = 0;
    uint64_t records = 0;
    PackAndCheck(level, items, true, &packed, &records);
    EXPECT_GT(records, 6u) << level;
  }
}

// Small items of a solid stream, each planned to its end as a region plans
// them: after a full search that found no data filter worth it, the next
// search waits until a unit (64 KB) further on, as within one large item;
// then sound is found again, and the filter found is tried first on each
// item after it.
TEST(LzFilters, SmallItemsAfterAFruitlessSearchAreSearchedAUnitLater) {
  constexpr uint32_t kItem = 16u << 10;
  Bytes stream = RecurringSmoothPhrases(1000, 19);
  stream.resize(kItem);
  ASSERT_TRUE(IsDataFilterChoice(stream));
  for (uint64_t seed = 50; seed < 57; seed++) {
    Bytes sound = Audio16(kItem / 4, seed);
    stream.insert(stream.end(), sound.begin(), sound.end());
  }
  const Bytes original = stream;
  for (uint64_t base : {uint64_t{0}, uint64_t{5} << 32}) {
    stream = original;
    LzFilterPlanner planner(true, true);
    GrowableArray<LzFilterBlock> blocks;
    for (uint64_t at = 0; at < stream.size(); at += kItem) {
      planner.SetFileStart(base + at);
      planner.Plan(stream.data(), base, base + at, base + at + kItem, true, blocks);
    }
    std::vector<int> filtered(stream.size() / kItem, 0);
    for (size_t i = 0; i < blocks.Count(); i++) {
      EXPECT_EQ(blocks[i].filter, StandardAudio);
      EXPECT_EQ((blocks[i].start - base) % kItem, 0u);
      EXPECT_EQ(blocks[i].length, kItem);
      filtered[(blocks[i].start - base) / kItem] = 1;
    }
    EXPECT_EQ(filtered, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1})) << base;
  }
}

// Filtered stretches larger than the window, so filter blocks are pending
// while the decoder's window wraps.
TEST(LzFilters, LongFilteredInputWrapsTheWindow) {
  Bytes data = X86Like(4500000, 18);
  size_t packed = 0;
  uint64_t records = 0;
  PackAndCheck(2, {data}, false, &packed, &records);
  EXPECT_GT(records, 15u);
}

}  // namespace
}  // namespace kez::test
