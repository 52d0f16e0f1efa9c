// PPM streams through the real LzDecoder: items written by the PPM item
// encoder alone and mixed with LZ blocks, solid sequences, and matches across
// the window's wrap.
#include <gtest/gtest.h>

#include <random>

#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "pack/ppm_encoder.h"
#include "unpack/lz_decoder.h"
#include "unpack/lz_decoder_io.h"

namespace kez::test {
namespace {

std::vector<uint8_t> Words(size_t size, uint32_t seed) {
  static const char* kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "the ", "of ",
                                 "model ", "window ", "escape ", "order, ", "pool. ", "unit "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const char* w = kWords[rng() % 12];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> Binary(size_t size, uint32_t seed) {
  // Structured binary: little-endian counters and random bytes, far from text.
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = (i % 8 < 4) ? static_cast<uint8_t>((i / 8) >> (8 * (i % 4))) : rng() % 7;
  return out;
}

struct Item {
  std::vector<uint8_t> data;
  bool solid;
  std::vector<uint8_t> packed;
};

// Encodes the items with one PpmItemEncoder (with or without an LZ encoder
// sharing the stream) and decodes them with one LzDecoder.
void RoundTrip(std::vector<Item>& items, const PpmSettings& settings, bool withLz,
               uint32_t* ppmBlocks = nullptr, uint32_t* lzBlocks = nullptr) {
  LzEncoder lz(3);
  PpmItemEncoder encoder(settings, withLz ? &lz : nullptr);
  for (Item& item : items) {
    pack::MemorySink sink;
    encoder.BeginFile(item.solid, &sink);
    // Hand the data over in uneven pieces.
    for (size_t pos = 0; pos < item.data.size();) {
      size_t n = std::min<size_t>(item.data.size() - pos, 70001);
      encoder.Encode(item.data.data() + pos, n);
      pos += n;
    }
    encoder.EndFile();
    ASSERT_TRUE(encoder.Ok());
    item.packed = std::move(sink.bytes);
  }
  if (ppmBlocks) *ppmBlocks = encoder.PpmBlocks();
  if (lzBlocks) *lzBlocks = encoder.LzBlocks();

  MemoryUnpackStream stream;
  LzDecoder decoder(stream);
  decoder.SetWindow();
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "item " << i);
    const Item& item = items[i];
    std::vector<uint8_t> out(item.data.size() + 16);
    stream.SetInput(item.packed.data(), item.packed.size());
    stream.SetOutput(out.data(), out.size());
    decoder.TargetSize = static_cast<int64_t>(item.data.size());
    decoder.Decode(29, item.solid);
    ASSERT_EQ(stream.Written(), item.data.size());
    out.resize(item.data.size());
    EXPECT_TRUE(out == item.data);
  }
}

TEST(PpmThroughLzDecoder, SolidAndNonSolidItems) {
  std::vector<Item> items;
  const bool solid[] = {false, true, true, false, true};
  for (int i = 0; i < 5; ++i) items.push_back({Words(30000 + 11111 * i, i), solid[i], {}});
  items.push_back({{}, true, {}});  // an empty solid item
  items.push_back({items[2].data, true, {}});
  for (int order : {2, 6, 64}) {
    SCOPED_TRACE(order);
    RoundTrip(items, PpmSettings{order, 2, true}, false);
  }
}

TEST(PpmThroughLzDecoder, MixedPpmAndLzBlocks) {
  // Stretches that do not look like text go to LZ blocks; the switches both
  // ways happen inside items and at item boundaries of a solid stream.
  std::vector<uint8_t> a = Words(300000, 1), b = Binary(300000, 2), c = Words(280000, 3);
  std::vector<uint8_t> mixed = a;
  mixed.insert(mixed.end(), b.begin(), b.end());
  mixed.insert(mixed.end(), c.begin(), c.end());
  mixed.insert(mixed.end(), b.begin(), b.begin() + 100000);
  std::vector<Item> items = {{mixed, false, {}}, {b, true, {}}, {{}, true, {}}, {c, true, {}},
                             {{}, true, {}},
                             {Words(1000, 4), true, {}}, {Binary(270000, 5), false, {}},
                             {a, true, {}}};
  uint32_t ppmBlocks = 0, lzBlocks = 0;
  RoundTrip(items, PpmSettings{5, 4, true}, true, &ppmBlocks, &lzBlocks);
  // LZ -> PPM inside the first item, PPM -> LZ at the second, and back.
  EXPECT_GE(ppmBlocks, 3u);
  EXPECT_GE(lzBlocks, 2u);
}

TEST(PpmThroughLzDecoder, MatchesAcrossTheWindowWrap) {
  // More than the 4 MB window of repeated pieces: long matches everywhere,
  // also where source and destination wrap around the window's end.
  std::mt19937 rng(9);
  std::vector<uint8_t> piece(4000);
  for (auto& x : piece) x = static_cast<uint8_t>(rng());
  std::vector<uint8_t> data;
  while (data.size() < (4u << 20) + 300000) {
    size_t from = rng() % 3000;
    data.insert(data.end(), piece.begin() + from, piece.begin() + from + 500 + rng() % 500);
    data.push_back(static_cast<uint8_t>(rng()));
  }
  std::vector<Item> items = {{data, false, {}}};
  RoundTrip(items, PpmSettings{2, 1, true}, false);
  EXPECT_LT(items[0].packed.size(), data.size() / 8);
}

}  // namespace
}  // namespace kez::test
