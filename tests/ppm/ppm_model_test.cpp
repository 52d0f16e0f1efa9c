// Block headers, model set-up and failure paths of the PPM model, on
// hand-made bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/temp_dir.h"
#include "ppm/ppm_test_util.h"
#include "unpack/ppm_model.h"

namespace kez::test {
namespace {

struct HeaderCase {
  std::vector<uint8_t> bytes;
  bool started;
  int order;
  uint32_t poolMegabytes;
};

TEST(PpmModel, BlockHeaders) {
  const HeaderCase cases[] = {
      // 0x80 PPM, 0x20 restart, order code 1 -> order 2; memory code 9 -> 10 MB.
      {{0xA1, 0x09, 0, 0, 0, 0}, true, 2, 10},
      // Order code 0x1F -> order 64.
      {{0xBF, 0x00, 0, 0, 0, 0}, true, 64, 1},
      // Order codes above 15 step by three: 16 -> 19, 17 -> 22.
      {{0xB0, 0x00, 0, 0, 0, 0}, true, 19, 1},
      {{0xB1, 0x00, 0, 0, 0, 0}, true, 22, 1},
      {{0xAF, 0x00, 0, 0, 0, 0}, true, 16, 1},
      // Largest memory code: 256 MB.
      {{0xA5, 0xFF, 0, 0, 0, 0}, true, 6, 256},
      // Order code 0 -> order 1: stops the pool, the block does not start.
      {{0xA0, 0x05, 0, 0, 0, 0}, false, 0, 0},
      // No restart before any model: nothing to continue.
      {{0x80, 0, 0, 0, 0}, false, 0, 0},
      {{0xC0, 0x07, 0, 0, 0, 0}, false, 0, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "header 0x" << std::hex << int(c.bytes[0]));
    PpmModel model;
    MemoryPpmInput in(c.bytes.data(), c.bytes.size());
    uint32_t escape = 2;
    EXPECT_EQ(model.StartPpmBlock(in, escape), c.started);
    if (c.started) {
      EXPECT_EQ(model.OrderLimit(), c.order);
      EXPECT_EQ(model.Pool().PoolBytes(), c.poolMegabytes << 20);
    } else {
      EXPECT_EQ(model.Pool().PoolBytes(), 0u);
      EXPECT_FALSE(model.HasContext());
    }
  }
}

TEST(PpmModel, EscapeByteAndContinuation) {
  PpmModel model;
  uint32_t escape = 2;
  const uint8_t first[] = {0xE3, 0x00, 0x7F, 1, 2, 3, 4};  // restart, order 4, escape 0x7F
  MemoryPpmInput in(first, sizeof(first));
  ASSERT_TRUE(model.StartPpmBlock(in, escape));
  EXPECT_EQ(escape, 0x7Fu);
  EXPECT_EQ(in.Position(), 7u);  // flags, memory, escape, four code bytes
  // A block without restart goes on with the model and the escape byte.
  const uint8_t second[] = {0x80, 0, 0, 0, 0};
  in.Reset(second, sizeof(second));
  EXPECT_TRUE(model.StartPpmBlock(in, escape));
  EXPECT_EQ(escape, 0x7Fu);
  EXPECT_EQ(model.OrderLimit(), 4);
  EXPECT_EQ(in.Position(), 5u);
  // Order code 0 after a model: the pool goes, and later blocks cannot continue.
  const uint8_t stop[] = {0xA0, 0x00, 0, 0, 0, 0};
  in.Reset(stop, sizeof(stop));
  EXPECT_FALSE(model.StartPpmBlock(in, escape));
  in.Reset(second, sizeof(second));
  EXPECT_FALSE(model.StartPpmBlock(in, escape));
}

TEST(PpmModel, InitialTables) {
  PpmModel model;
  model.StartModel(6, 1);
  // 16 384 - 0x3CDD / 2 for row 0, column 0; the seeds repeat every 8 columns.
  EXPECT_EQ(model.SingleProb(0, 0), 8594);
  EXPECT_EQ(model.SingleProb(0, 8), 8594);
  EXPECT_EQ(model.SingleProb(0, 1), 16384 - 0x1F3F / 2);
  EXPECT_EQ(model.SingleProb(127, 7), 16384 - 0x6051 / 129);
  EXPECT_TRUE(model.HasContext());
}

TEST(PpmModel, EscapeFromRootFails) {
  // A fresh model decodes at the root: 256 symbols of frequency 1 and a
  // total of 257. Range / 257 = 16 711 935; a code of 256 times that is the
  // escape. All symbols are then masked, and the next escape would leave the
  // root.
  const uint8_t bytes[] = {0xA1, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0, 0, 0, 0};
  PpmModel model;
  MemoryPpmInput in(bytes, sizeof(bytes));
  uint32_t escape = 2;
  ASSERT_TRUE(model.StartPpmBlock(in, escape));
  EXPECT_EQ(model.DecodePpmByte(), -1);
  // The failed model refuses to go on until it is rebuilt.
  EXPECT_FALSE(model.HasContext());
  EXPECT_EQ(model.DecodePpmByte(), -1);
  const uint8_t next[] = {0x80, 0, 0, 0, 0};
  in.Reset(next, sizeof(next));
  EXPECT_FALSE(model.StartPpmBlock(in, escape));
  model.FallBackModel();
  EXPECT_TRUE(model.HasContext());
  EXPECT_EQ(model.OrderLimit(), 2);
  EXPECT_EQ(model.Pool().PoolBytes(), 1u << 20);
}

TEST(PpmModel, FirstSymbolsOfFreshModel) {
  // At the root every symbol has frequency 1: code / (range / 257) picks the
  // symbol directly. Code 0 is symbol 0; 'A' * 16 711 935 is 'A'.
  const uint32_t step = 0xFFFFFFFFu / 257;
  for (uint32_t symbol : {0u, 0x41u, 255u}) {
    uint32_t code = symbol * step;
    const uint8_t bytes[] = {0xA1, 0x00, uint8_t(code >> 24), uint8_t(code >> 16),
                             uint8_t(code >> 8), uint8_t(code), 0, 0, 0, 0};
    PpmModel model;
    MemoryPpmInput in(bytes, sizeof(bytes));
    uint32_t escape = 2;
    ASSERT_TRUE(model.StartPpmBlock(in, escape));
    EXPECT_EQ(model.DecodePpmByte(), static_cast<int>(symbol));
  }
}

TEST(PpmModel, DamagedStreamsNeverCrash) {
  // Random bytes after a valid header: the decoder must end in -1 or keep
  // producing bytes, never read outside its pool (the sanitizer build checks).
  uint32_t seed = 12345;
  auto next = [&]() {
    seed = seed * 1103515245 + 12345;
    return static_cast<uint8_t>(seed >> 16);
  };
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(0xA0 | (trial % 16 + 1)), 0};
    for (int i = 0; i < 4000; ++i) bytes.push_back(next());
    PpmModel model;
    MemoryPpmInput in(bytes.data(), bytes.size());
    uint32_t escape = 2;
    ASSERT_TRUE(model.StartPpmBlock(in, escape));
    for (int i = 0; i < 20000; ++i) {
      if (model.DecodePpmByte() < 0) {
        model.FallBackModel();
        break;
      }
    }
  }
}

}  // namespace
}  // namespace kez::test

namespace kez::test {
namespace {

// The fuzz target's seed corpus, replayed on every test run.
TEST(PpmModel, FuzzCorpusReplays) {
  std::string dir = std::string(KEZ_TEST_DATA_DIR) + "/../../fuzz/corpus/ppm_decoder";
  std::error_code ec;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::vector<unsigned char> bytes = ReadWholeFile(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    PpmStreamDecoder decoder;
    std::vector<uint8_t> out;
    decoder.DecodeItem(bytes.data(), bytes.size(), false, out, 1u << 16);
    ++files;
  }
  EXPECT_GE(files, 5u);
}

}  // namespace
}  // namespace kez::test
