// The PPM-coded sample archives written by other software: every item must
// decode to its original file with a matching CRC.
#include <gtest/gtest.h>

#include "common/sample_archives.h"
#include "common/temp_dir.h"
#include "crypt/crc32.h"
#include "ppm/ppm_test_util.h"
#include "unpack/lz_decoder.h"
#include "unpack/lz_decoder_io.h"

namespace kez::test {
namespace {

// The parameter is an archive's file name, which both tests join to the samples directory.
// Googletest builds a fresh fixture for each run, so nothing carries over from one archive to the
// next.
class PpmSamples : public ::testing::TestWithParam<const char*> {};

TEST_P(PpmSamples, DecodeWithMatchingCrc) {
  std::string dir = SamplesDir();
  if (dir.empty()) GTEST_SKIP() << "sample archives not present";
  std::vector<SampleItem> items;
  ASSERT_TRUE(ReadSampleItems(dir + "/" + GetParam(), items));
  ASSERT_FALSE(items.empty());
  // One decoder serves the whole archive: a solid item goes on with the model, escape byte and
  // history the item before it left, so the items must be decoded in archive order.
  PpmStreamDecoder decoder;
  for (const SampleItem& item : items) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(item.unpackVersion, 29);
    std::vector<uint8_t> out;
    auto result = decoder.DecodeItem(item.packed.data(), item.packed.size(), item.solid, out);
    EXPECT_EQ(result, PpmStreamDecoder::Result::kEndOfFile);
    ASSERT_EQ(out.size(), item.unpackedSize);
    EXPECT_EQ(Crc32(out.data(), out.size()), item.crc);
    // Stored names may hold folders with either separator, while the expected files lie in one
    // flat folder: "docs/a.txt" is compared with "expected/a.txt".
    size_t slash = item.name.find_last_of("/\\");
    std::string base = slash == std::string::npos ? item.name : item.name.substr(slash + 1);
    std::vector<unsigned char> expected = ReadWholeFile(dir + "/expected/" + base);
    // When no expected bytes were read, the size and CRC checks above have to do.
    if (!expected.empty()) {
      EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin(), expected.end()));
    }
  }
}

// The same items through the LZ decoder's PPM step, as extraction runs them.
TEST_P(PpmSamples, DecodeThroughLzDecoder) {
  std::string dir = SamplesDir();
  if (dir.empty()) GTEST_SKIP() << "sample archives not present";
  std::vector<SampleItem> items;
  ASSERT_TRUE(ReadSampleItems(dir + "/" + GetParam(), items));
  MemoryUnpackStream stream;
  LzDecoder decoder(stream);
  // The window is set up once, before the loop, because solid items refer back to data of earlier
  // ones.
  decoder.SetWindow();
  for (const SampleItem& item : items) {
    SCOPED_TRACE(item.name);
    std::vector<uint8_t> out(item.unpackedSize);
    stream.SetInput(item.packed.data(), item.packed.size());
    stream.SetOutput(out.data(), out.size());
    // The input, the output and the target size belong to a single item and must all be in place
    // before Decode.
    decoder.TargetSize = static_cast<int64_t>(item.unpackedSize);
    decoder.Decode(item.unpackVersion, item.solid);
    EXPECT_EQ(stream.Written(), item.unpackedSize);
    EXPECT_EQ(Crc32(out.data(), out.size()), item.crc);
  }
}

INSTANTIATE_TEST_SUITE_P(All, PpmSamples,
                         ::testing::Values("ppm-text.kez", "ppm-two-images.kez",
                                           "ppm-solid-text.kez", "ppm-solid-two-images.kez"));

}  // namespace
}  // namespace kez::test
