// The LZ- and PPM-coded sample archives written by other software: every item
// decodes to its recorded size and CRC.
#include <gtest/gtest.h>

#include "common/sample_archives.h"
#include "common/temp_dir.h"
#include "unpack_test_util.h"

namespace kez::test {
namespace {

struct SampleCase {
  const char* file;
  bool solid;
};

class SampleArchives : public ::testing::TestWithParam<SampleCase> {};

// Decodes the items of one archive in order with a single decoder, because a solid item goes on
// from the state that earlier items leave. Without the samples directory the test is skipped, not
// failed.
TEST_P(SampleArchives, EveryItemMatchesItsCrc) {
  std::string dir = SamplesDir();
  if (dir.empty()) GTEST_SKIP() << "sample archives not present";
  std::vector<SampleItem> items;
  ASSERT_TRUE(ReadSampleItems(dir + "/" + GetParam().file, items));
  ASSERT_FALSE(items.empty());
  std::vector<std::vector<uint8_t>> packed;
  std::vector<int64_t> sizes;
  std::vector<bool> solid;
  for (const SampleItem& item : items) {
    ASSERT_TRUE(item.unpackVersion == 29 || item.unpackVersion == 36) << item.name;
    ASSERT_NE(item.method, 0x30) << item.name;
    // Bit 0x10 marks an item that continues the one before. A solid archive must have it on each
    // item but the first, the others on none, so a sample listed below with the wrong flag fails
    // here.
    EXPECT_EQ((item.flags & 0x10) != 0, GetParam().solid && &item != &items[0]) << item.name;
    packed.push_back(item.packed);
    sizes.push_back(static_cast<int64_t>(item.unpackedSize));
    solid.push_back((item.flags & 0x10) != 0);
  }
  std::vector<std::vector<uint8_t>> out = DecodeSolid(packed, sizes, solid);
  for (size_t i = 0; i < items.size(); ++i) {
    // The output buffer is larger than the recorded size, so this shows output that is too long as
    // well as too short.
    EXPECT_EQ(out[i].size(), items[i].unpackedSize) << items[i].name;
    EXPECT_EQ(Crc32Of(out[i]), items[i].crc) << items[i].name;
  }
  // The same items, each packed stream delivered in small reads.
  if (!GetParam().solid) {
    // Works only for independent items, since DecodeBytes starts a fresh decoder each time.
    for (size_t i = 0; i < items.size(); ++i) {
      std::vector<uint8_t> one = DecodeBytes(items[i].packed, sizes[i], 16);
      EXPECT_EQ(Crc32Of(one), items[i].crc) << items[i].name << " in 16-byte reads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SampleArchives,
    ::testing::Values(SampleCase{"lz-small-text.kez", false}, SampleCase{"lz-python-source.kez", false},
                      SampleCase{"lz-binary.kez", false}, SampleCase{"ppm-text.kez", false},
                      SampleCase{"ppm-two-images.kez", false}, SampleCase{"ppm-solid-text.kez", true},
                      SampleCase{"ppm-solid-two-images.kez", true}),
    [](const ::testing::TestParamInfo<SampleCase>& test) {
      // GoogleTest takes only letters, digits and underscores in these names, so lz-small-text.kez
      // becomes lz_small_text.
      std::string name = test.param.file;
      std::string out;
      for (char c : name) {
        if (c == '.') break;
        out += (c == '-') ? '_' : c;
      }
      return out;
    });

}  // namespace
}  // namespace kez::test
