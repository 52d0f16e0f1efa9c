// Faults found by fuzzing whole archives through the extraction pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extract/extract_fixture.h"
#include "format/block_format.h"
#include "ui/error_reporter.h"

namespace kez::test {
namespace {

// A volume whose encrypted headers fail their check is closed by the reader.
// When an item that was not extracted continued from such a volume, the pass
// asked the closed reader for its position to switch volumes, and the failed
// seek ended the run (code 2, no message). The pass must end the archive with
// the check's own error instead.
TEST(ExtractionRegression, DamagedEncryptedHeaderBeforeAVolumeSwitch) {
  // Which volume is damaged, and where: the end block of the first volume, or
  // the first header after the main header of the second; once extracting,
  // once testing.
  struct Case {
    int damaged;
    bool testMode;
  };
  for (Case c : {Case{0, false}, Case{1, true}}) {
    TempDir dir;
    pack::BuildOptions options;
    options.level = 0;
    options.volumeSize = 2000;
    options.password = "pw";
    options.encryptHeaders = true;
    // Not selected (reserved name prefix), so the pass skips its first part
    // and reaches the end of the volume with the item still continuing.
    std::vector<std::string> volumes =
        Build(dir.File("set.kez"), {MemoryItem("__kez_skipped.bin", RandomBytes(4500, 3))}, options);
    ASSERT_EQ(volumes.size(), 3u);
    std::vector<unsigned char> bytes = ReadWholeFile(volumes[c.damaged]);
    size_t at = c.damaged == 0 ? bytes.size() - 6 : kFirstEncryptedOffset + 8 + 3;
    ASSERT_LT(at, bytes.size());
    bytes[at] ^= 0x5A;
    ASSERT_TRUE(WriteWholeFile(volumes[c.damaged], bytes.data(), bytes.size()));

    ScriptedUi ui;
    Extraction result = ExtractArchive(volumes[0], dir.File("out"), &ui, "pw", c.testMode);
    EXPECT_EQ(result.code, ExitDataDamaged) << c.damaged << ::testing::PrintToString(result.errors);
    EXPECT_EQ(ui.fatalCloseCount, 0);
    EXPECT_FALSE(result.errors.empty());
    EXPECT_TRUE(result.files.empty());
  }
}

}  // namespace
}  // namespace kez::test
