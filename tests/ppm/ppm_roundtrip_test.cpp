// The PPM encoder's output decoded by the model: orders, memory sizes, pool
// exhaustion and model restarts, escape bytes, matches and runs, several
// blocks in one item, solid sequences.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pack/archive_writer.h"
#include "pack/bit_writer.h"
#include "pack/ppm_encoder.h"
#include "ppm/ppm_test_util.h"

namespace kez::test {
namespace {

// English-like words and source-like lines from a seeded generator.
std::vector<uint8_t> MakeText(size_t size, uint32_t seed) {
  static const char* kWords[] = {
      "the",    "of",      "and",   "archive", "window",  "model",   "context", "symbol",
      "to",     "in",      "is",    "that",    "decoder", "stream",  "block",   "header",
      "which",  "for",     "with",  "escape",  "order",   "memory",  "pool",    "unit",
      "return", "if",      "else",  "while",   "const",   "uint32_t", "state",  "frequency"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  std::string line;
  while (out.size() < size) {
    int kind = rng() % 4;
    line.clear();
    if (kind == 0) {
      line = "  if (" + std::string(kWords[rng() % 32]) + " < " + std::to_string(rng() % 1000) +
             ") return " + kWords[rng() % 32] + ";\n";
    } else {
      int words = 5 + rng() % 10;
      for (int i = 0; i < words; ++i) {
        if (i) line += ' ';
        line += kWords[rng() % 32];
      }
      line += rng() % 3 ? ".\n" : ", and\n";
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> MakeRandom(size_t size, uint32_t seed, int values = 256) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng() % values);
  return out;
}

std::vector<uint8_t> EncodeItem(const std::vector<uint8_t>& data, const PpmSettings& settings) {
  pack::MemorySink sink;
  BitWriter writer;
  writer.SetSink(&sink);
  PpmEncoder encoder;
  encoder.BeginBlock(writer, true, settings, ChoosePpmEscape(data.data(), data.size()));
  encoder.Encode(data.data(), data.size());
  encoder.EndBlock(PpmBlockEnd::kEndOfItem);
  writer.Finish();
  EXPECT_TRUE(encoder.Ok());
  return sink.bytes;
}

void ExpectRoundTrip(const std::vector<uint8_t>& data, const PpmSettings& settings,
                     uint32_t* restarts = nullptr) {
  std::vector<uint8_t> packed = EncodeItem(data, settings);
  PpmStreamDecoder decoder;
  std::vector<uint8_t> out;
  EXPECT_EQ(decoder.DecodeItem(packed.data(), packed.size(), false, out),
            PpmStreamDecoder::Result::kEndOfFile);
  ASSERT_EQ(out.size(), data.size());
  EXPECT_TRUE(out == data);
  if (restarts) *restarts = decoder.Model().RestartCount();
}

TEST(PpmRoundTrip, OrdersAndMemorySizes) {
  std::vector<uint8_t> text = MakeText(120000, 1);
  const uint32_t sizes[] = {1, 3, 16, 256};
  int i = 0;
  for (int order : {2, 3, 4, 5, 6, 8, 11, 16, 19, 25, 40, 64}) {
    uint32_t mb = sizes[i++ % 4];
    SCOPED_TRACE(testing::Message() << "order " << order << ", " << mb << " MB");
    ExpectRoundTrip(text, PpmSettings{order, mb, true});
  }
}

TEST(PpmRoundTrip, ExhaustedPoolRestartsTheModel) {
  // Little context sharing and a high order fill 1 MB quickly.
  std::vector<uint8_t> data = MakeRandom(250000, 7, 40);
  std::vector<uint8_t> text = MakeText(150000, 8);
  data.insert(data.end(), text.begin(), text.end());
  for (int order : {8, 64}) {
    SCOPED_TRACE(order);
    uint32_t restarts = 0;
    ExpectRoundTrip(data, PpmSettings{order, 1, true}, &restarts);
    EXPECT_GT(restarts, 0u);
  }
}

TEST(PpmRoundTrip, BinaryDataAndEveryEscapeByte) {
  std::vector<uint8_t> data = MakeRandom(30000, 3);
  // The escape byte is the rarest byte; make one byte very common and check
  // a stream where even the escape byte is frequent.
  for (int escape : {0, 2, 0x41, 255}) {
    SCOPED_TRACE(escape);
    std::vector<uint8_t> withEscapes = data;
    for (size_t i = 0; i < withEscapes.size(); i += 7) withEscapes[i] = static_cast<uint8_t>(escape);
    pack::MemorySink sink;
    BitWriter writer;
    writer.SetSink(&sink);
    PpmEncoder encoder;
    encoder.BeginBlock(writer, true, PpmSettings{5, 2, true}, escape);
    encoder.Encode(withEscapes.data(), withEscapes.size());
    encoder.EndBlock(PpmBlockEnd::kEndOfItem);
    writer.Finish();
    PpmStreamDecoder decoder;
    std::vector<uint8_t> out;
    EXPECT_EQ(decoder.DecodeItem(sink.bytes.data(), sink.bytes.size(), false, out),
              PpmStreamDecoder::Result::kEndOfFile);
    EXPECT_EQ(decoder.Escape(), static_cast<uint32_t>(escape));
    EXPECT_TRUE(out == withEscapes);
  }
}

TEST(PpmRoundTrip, EmptyAndTinyItems) {
  for (size_t size : {0, 1, 2, 5}) {
    ExpectRoundTrip(MakeText(size, 4), PpmSettings{6, 1, true});
  }
}

TEST(PpmRoundTrip, MatchesAndRuns) {
  // A block of random bytes repeated after the model has forgotten it (a
  // 1 MB pool restarts in between), and long runs: both should become
  // match codes, and the result must decode.
  std::vector<uint8_t> block = MakeRandom(20000, 11);
  std::vector<uint8_t> data = block;
  std::vector<uint8_t> filler = MakeRandom(300000, 12, 64);
  data.insert(data.end(), filler.begin(), filler.end());
  data.insert(data.end(), block.begin(), block.end());
  data.insert(data.end(), 5000, 0);
  data.insert(data.end(), block.begin(), block.begin() + 3000);
  for (int i = 0; i < 300; ++i) data.insert(data.end(), 300, static_cast<uint8_t>(i));

  pack::MemorySink sink;
  BitWriter writer;
  writer.SetSink(&sink);
  PpmEncoder encoder;
  encoder.BeginBlock(writer, true, PpmSettings{16, 1, true}, ChoosePpmEscape(data.data(), data.size()));
  encoder.Encode(data.data(), data.size());
  encoder.EndBlock(PpmBlockEnd::kEndOfItem);
  writer.Finish();
  EXPECT_GT(encoder.Model().RestartCount(), 0u);
  EXPECT_GT(encoder.MatchesCoded(), 0u);
  EXPECT_GT(encoder.RunsCoded(), 0u);
  PpmStreamDecoder decoder;
  std::vector<uint8_t> out;
  EXPECT_EQ(decoder.DecodeItem(sink.bytes.data(), sink.bytes.size(), false, out),
            PpmStreamDecoder::Result::kEndOfFile);
  ASSERT_EQ(out.size(), data.size());
  EXPECT_TRUE(out == data);

  // Without matches the repeat costs far more.
  std::vector<uint8_t> plain = EncodeItem(data, PpmSettings{16, 1, false});
  EXPECT_LT(sink.bytes.size() + 10000, plain.size());
}

TEST(PpmRoundTrip, SeveralBlocksInOneItem) {
  // escape + 0 ends a block; the next one goes on with the model (and may
  // bring a new escape byte) or restarts it with other parameters.
  std::vector<uint8_t> a = MakeText(30000, 21), b = MakeText(30000, 22), c = MakeRandom(20000, 23);
  pack::MemorySink sink;
  BitWriter writer;
  writer.SetSink(&sink);
  PpmEncoder encoder;
  encoder.BeginBlock(writer, true, PpmSettings{6, 2, true}, 2);
  encoder.Encode(a.data(), a.size());
  encoder.EndBlock(PpmBlockEnd::kNextBlock);
  encoder.BeginBlock(writer, false, PpmSettings{}, 0x99);
  encoder.Encode(b.data(), b.size());
  encoder.EndBlock(PpmBlockEnd::kNextBlock);
  encoder.BeginBlock(writer, true, PpmSettings{3, 1, true}, -1);
  encoder.Encode(c.data(), c.size());
  encoder.EndBlock(PpmBlockEnd::kEndOfItem);
  writer.Finish();

  PpmStreamDecoder decoder;
  std::vector<uint8_t> out;
  EXPECT_EQ(decoder.DecodeItem(sink.bytes.data(), sink.bytes.size(), false, out),
            PpmStreamDecoder::Result::kEndOfFile);
  EXPECT_EQ(decoder.BlocksStarted(), 3u);
  EXPECT_EQ(decoder.Model().OrderLimit(), 3);
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_TRUE(out == expected);
}

TEST(PpmRoundTrip, SolidSequenceOfItems) {
  // Items of one solid stream: each starts a block that goes on with the
  // model; matches may reach into earlier items. A non-solid item in the
  // middle starts afresh.
  std::vector<std::vector<uint8_t>> items;
  for (int i = 0; i < 5; ++i) items.push_back(MakeText(20000 + i * 7000, 30 + i));
  items.push_back(items[1]);  // an exact repeat of an earlier item
  const bool solid[] = {false, true, true, false, true, true};

  PpmItemEncoder encoder(PpmSettings{6, 4, true}, nullptr);
  std::vector<std::vector<uint8_t>> packed;
  for (size_t i = 0; i < items.size(); ++i) {
    pack::MemorySink sink;
    encoder.BeginFile(solid[i], &sink);
    encoder.Encode(items[i].data(), items[i].size());
    encoder.EndFile();
    ASSERT_TRUE(encoder.Ok());
    packed.push_back(sink.bytes);
  }
  EXPECT_EQ(encoder.PpmBlocks(), items.size());
  PpmStreamDecoder decoder;
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> out;
    EXPECT_EQ(decoder.DecodeItem(packed[i].data(), packed[i].size(), solid[i], out),
              PpmStreamDecoder::Result::kEndOfFile);
    EXPECT_TRUE(out == items[i]);
  }
  // Only the items that restart the model carry its parameters.
  EXPECT_NE(packed[0][0] & 0x20, 0);
  EXPECT_EQ(packed[1][0] & 0x20, 0);
  EXPECT_NE(packed[3][0] & 0x20, 0);
}

TEST(PpmRoundTrip, TruncatedStreamEndsWithoutCrash) {
  std::vector<uint8_t> data = MakeText(40000, 41);
  std::vector<uint8_t> packed = EncodeItem(data, PpmSettings{6, 1, true});
  for (size_t cut : {packed.size() / 2, packed.size() - 3, size_t{7}}) {
    PpmStreamDecoder decoder;
    std::vector<uint8_t> out;
    decoder.DecodeItem(packed.data(), cut, false, out, data.size() + 1000);
    EXPECT_LE(out.size(), data.size() + 2000);
  }
}

TEST(PpmEncoderChoice, OrdersAndTextDetection) {
  EXPECT_EQ(EncodablePpmOrder(1), 2);
  EXPECT_EQ(EncodablePpmOrder(16), 16);
  EXPECT_EQ(EncodablePpmOrder(18), 16);
  EXPECT_EQ(EncodablePpmOrder(21), 19);
  EXPECT_EQ(EncodablePpmOrder(100), 64);
  std::vector<uint8_t> text = MakeText(10000, 5);
  std::vector<uint8_t> binary = MakeRandom(10000, 6);
  EXPECT_GT(TextLikeness(text.data(), text.size()), 0.95);
  EXPECT_LT(TextLikeness(binary.data(), binary.size()), 0.7);
  PpmSettings best, settings;
  EXPECT_TRUE(ChoosePpm(text.data(), text.size(), 5, best));
  EXPECT_FALSE(ChoosePpm(binary.data(), binary.size(), 5, settings));
  EXPECT_TRUE(ChoosePpm(text.data(), text.size(), 4, settings));
  // The pool follows the input's size; the best level allows more for a
  // large input; all stays within what a header can state.
  EXPECT_EQ(EncodablePpmOrder(settings.order), settings.order);
  EXPECT_GT(PpmMegabytesFor(best, 40u << 20), PpmMegabytesFor(settings, 40u << 20));
  EXPECT_LE(best.megabytes, PpmMemoryPool::kMaxMegabytes);
  EXPECT_EQ(PpmSettingsFor(best, 40u << 20).megabytes, PpmMegabytesFor(best, 40u << 20));
  const struct {
    uint64_t bytes;
    uint32_t megabytes;
  } pools[] = {{0, settings.megabytes}, {1000, 16}, {10u << 20, 50}, {1u << 30, settings.megabytes}};
  for (const auto& pool : pools) EXPECT_EQ(PpmMegabytesFor(settings, pool.bytes), pool.megabytes) << pool.bytes;
  EXPECT_FALSE(ChoosePpm(text.data(), text.size(), 3, settings));
  EXPECT_LT(PpmCompressedSize(text.data(), text.size(), settings), text.size() / 3);
}

}  // namespace
}  // namespace kez::test
