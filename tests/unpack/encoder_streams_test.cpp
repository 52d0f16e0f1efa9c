// Streams written by the project's own LZ and PPM coders: text, executable
// code (the coders attach filters), incompressible and mixed data, solid
// chains, and data whose repeats lie nearly a window apart. Both the fast
// decoder and the plain reference must give back the input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "pack/archive_writer.h"
#include "pack/bit_writer.h"
#include "pack/lz_encoder.h"
#include "pack/ppm_encoder.h"
#include "reference_decoder.h"
#include "unpack_test_util.h"

namespace kez::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(size_t size, uint32_t seed) {
  static const char* words[] = {"the ", "window ", "decoder ", "of ", "a ", "stream ", "and ",
                                "filter ", "block ", "match ", "table ", "\n", "length ",
                                "distance, ", "literal. ", "Huffman ", "code "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
    out.insert(out.end(), w, w + strlen(w));
  }
  out.resize(size);
  return out;
}

// Something like x86 code: opcodes with relative calls and jumps (E8/E9 with
// 32-bit offsets), so the coder's executable filter applies.
Bytes Code(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  const uint8_t ops[] = {0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0x83, 0xC4, 0x5D, 0xC3, 0x90};
  while (out.size() < size) {
    if (rng() % 5 == 0) {
      out.push_back(rng() % 2 ? 0xE8 : 0xE9);
      uint32_t target = static_cast<uint32_t>(rng() % 4096) * 16 - static_cast<uint32_t>(out.size());
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(target >> (8 * i)));
    } else {
      out.push_back(ops[rng() % sizeof(ops)]);
    }
  }
  out.resize(size);
  return out;
}

Bytes Random(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Decodes a chain with both decoders and checks them against the input.
void CheckBoth(const std::vector<Bytes>& packed, const std::vector<Bytes>& items, bool solid,
               const std::string& what) {
  for (int which = 0; which < 2; ++which) {
    MemoryUnpackStream stream;
    stream.SetReadLimit(which ? 1000 : 0);
    LzDecoder fast(stream);
    fast.SetWindow();
    ReferenceDecoder reference(stream);
    for (size_t i = 0; i < items.size(); ++i) {
      Bytes out(items[i].size() + 64);
      stream.SetInput(packed[i].data(), packed[i].size());
      stream.SetOutput(out.data(), out.size());
      bool continues = solid && i > 0;
      if (which == 0) {
        fast.TargetSize = static_cast<int64_t>(items[i].size());
        fast.Decode(29, continues);
      } else {
        reference.TargetSize = static_cast<int64_t>(items[i].size());
        reference.Decode(continues);
      }
      ASSERT_EQ(stream.Written(), items[i].size()) << what << (which ? " reference" : " fast") << " item " << i;
      out.resize(items[i].size());
      ASSERT_TRUE(out == items[i]) << what << (which ? " reference" : " fast") << " item " << i;
    }
  }
}

std::vector<Bytes> PackLz(int level, const std::vector<Bytes>& items, bool solid,
                          uint64_t* filterRecords = nullptr) {
  std::vector<Bytes> packed;
  LzEncoder enc(level);
  for (size_t i = 0; i < items.size(); ++i) {
    pack::MemorySink sink;
    enc.BeginFile(solid && i > 0, &sink);
    enc.Encode(items[i].data(), items[i].size());
    enc.EndFile();
    packed.push_back(sink.bytes);
  }
  if (filterRecords) *filterRecords = enc.FilterRecordsWritten();
  return packed;
}

std::vector<Bytes> PackPpm(const std::vector<Bytes>& items, bool solid, bool withLz) {
  std::vector<Bytes> packed;
  LzEncoder lz(3);
  PpmItemEncoder enc(PpmSettings{6, 8, true}, withLz ? &lz : nullptr);
  for (size_t i = 0; i < items.size(); ++i) {
    pack::MemorySink sink;
    enc.BeginFile(solid && i > 0, &sink);
    enc.Encode(items[i].data(), items[i].size());
    enc.EndFile();
    EXPECT_TRUE(enc.Ok());
    packed.push_back(sink.bytes);
  }
  return packed;
}

TEST(EncoderStreams, LzLevelsOnMixedData) {
  std::vector<Bytes> items = {Text(200000, 1), Code(150000, 2), Random(30000, 3),
                              Concat({Text(20000, 4), Code(40000, 5), Text(20000, 4)})};
  uint64_t records = 0;
  for (int level : {1, 3, 5}) {
    for (bool solid : {false, true}) {
      uint64_t n = 0;
      CheckBoth(PackLz(level, items, solid, &n), items, solid,
                "level " + std::to_string(level) + (solid ? " solid" : ""));
      if (HasFatalFailure()) return;
      records += n;
    }
  }
  EXPECT_GT(records, 0u) << "the code item should have brought filter records";
}

TEST(EncoderStreams, PpmAlone) {
  Bytes text = Text(120000, 8);
  text[500] = 2;  // the escape byte itself, as data
  text[501] = 2;
  Bytes runs = Concat({Text(3000, 9), Bytes(5000, 'x'), Text(3000, 9)});
  std::vector<Bytes> items = {text, runs};
  for (bool solid : {false, true}) {
    CheckBoth(PackPpm(items, solid, false), items, solid, solid ? "ppm solid" : "ppm");
    if (HasFatalFailure()) return;
  }
}

TEST(EncoderStreams, PpmEscapesMatchesAndBlockChanges) {
  // Escape bytes that are frequent in the data (escape + 1), long repeats the
  // model has forgotten and runs (escape + 4, escape + 5), and a second block
  // with a new escape byte after escape + 0.
  Bytes block = Random(8000, 30);
  Bytes data = Concat({block, Random(80000, 31), block, Bytes(3000, 'r'), Text(5000, 32)});
  for (int escape : {2, 0xFF}) {
    Bytes withEscapes = data;
    // In the filler between the two copies of the block only.
    for (size_t i = 8000; i < 88000; i += 11) withEscapes[i] = static_cast<uint8_t>(escape);
    Bytes second = Text(20000, 33);
    second[100] = 0x99;
    pack::MemorySink sink;
    BitWriter writer;
    writer.SetSink(&sink);
    PpmEncoder encoder;
    encoder.BeginBlock(writer, true, PpmSettings{5, 1, true}, escape);
    encoder.Encode(withEscapes.data(), withEscapes.size());
    encoder.EndBlock(PpmBlockEnd::kNextBlock);
    encoder.BeginBlock(writer, false, PpmSettings{}, 0x99);
    encoder.Encode(second.data(), second.size());
    encoder.EndBlock(PpmBlockEnd::kEndOfItem);
    writer.Finish();
    ASSERT_TRUE(encoder.Ok());
    EXPECT_GT(encoder.MatchesCoded(), 0u);
    EXPECT_GT(encoder.RunsCoded(), 0u);
    CheckBoth({sink.bytes}, {Concat({withEscapes, second})}, false,
              "ppm escape " + std::to_string(escape));
    if (HasFatalFailure()) return;
  }
}

TEST(EncoderStreams, PpmAndLzBlocksInOneStream) {
  std::vector<Bytes> items = {Concat({Text(60000, 10), Code(60000, 11), Text(60000, 12)}),
                              Concat({Random(20000, 13), Text(30000, 14)})};
  CheckBoth(PackPpm(items, true, true), items, true, "ppm with lz");
}

TEST(EncoderStreams, RepeatsNearlyAWindowApart) {
  // A random block, 4 MB minus a little of other data, the block again: its
  // matches reach back nearly the whole window, and the output wraps it.
  Bytes block = Random(100000, 20);
  Bytes filler = Text(kWindowSize - 150000, 21);
  std::vector<Bytes> items = {Concat({block, filler, block, Text(300000, 22)})};
  CheckBoth(PackLz(3, items, false), items, false, "far repeats");
}

}  // namespace
}  // namespace kez::test
