// The sample archives written by other software, read by the reader and
// listed by the kez tool.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "archive_test_util.h"
#include "ui/error_reporter.h"

namespace kez::test {
namespace {

struct SampleItem {
  const char* name;
  uint64_t size;
  uint64_t packed;
  uint32_t crc;
  uint8_t method;
  uint16_t flags;  // of those the listing shows: encrypted, solid
};

// The items stand in archive order, because the reader test takes them one by one as file headers
// turn up. An archive whose headers need a password still lists its items here, as they look once
// the password is given.
struct Sample {
  const char* file;
  bool solid;
  bool encryptedHeaders;
  std::vector<SampleItem> items;
};

// The table is a function-local static, built on the first call and then shared by the reader test
// and the listing test. Both loop over it, so a new row is checked by the reader and by the tool
// at once.
const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = {
      {"ppm-text.kez", false, false, {{"testfile.txt", 12, 27, 0x6EC18FFE, 0x35, 0}}},
      {"ppm-two-images.kez",
       false,
       false,
       {{"testfile.jpg", 220, 182, 0xDA70B16C, 0x35, 0},
        {"testfile.png", 87, 84, 0xAFB0AC62, 0x35, 0}}},
      {"ppm-solid-text.kez", true, false, {{"testfile.txt", 12, 27, 0x6EC18FFE, 0x35, 0}}},
      {"ppm-solid-two-images.kez",
       true,
       false,
       {{"testfile.png", 87, 84, 0xAFB0AC62, 0x35, 0},
        {"testfile.jpg", 220, 182, 0xDA70B16C, 0x35, kFileSolid}}},
      {"lz-python-source.kez", false, false, {{"minesweeper.py", 6723, 2193, 0x45621533, 0x33, 0}}},
      {"lz-binary.kez", false, false, {{"proxy", 13968, 5010, 0xBD83248C, 0x33, 0}}},
      {"lz-small-text.kez", false, false, {{"test.txt", 9, 17, 0xF5B66763, 0x33, 0}}},
      {"enc-data.kez",
       false,
       false,
       {{"1", 4, 4, 0xD87F7E0C, 0x30, 0}, {"2", 4, 16, 0xD87F7E0C, 0x33, kFileEncrypted}}},
      {"enc-headers.kez", false, true, {{"test.txt", 0, 16, 0, 0x33, kFileEncrypted}}},
  };
  return samples;
}

// Looks up the sample folder once per test and skips the test when there is none. Tests deriving
// from this fixture can build paths as samples_ + "/" + file without checking again.
class SamplesTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    samples_ = SamplesDir();
    if (samples_.empty()) GTEST_SKIP() << "sample archives absent";
  }
  std::string samples_;
};

TEST_F(SamplesTest, ReaderReadsEverySample) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.file);
    // The code is cleared for each sample so that the check at the end of the loop body speaks for
    // this sample alone.
    gErrors.ResetCode();
    ExtractCommand command;
    // The same password is set for every sample, so the encrypted ones need no case of their own.
    strcpy(command.CommandPassword, "password");
    ArchiveReader reader(&command);
    ASSERT_TRUE(reader.OpenAsArchive((samples_ + "/" + sample.file).c_str(), nullptr));
    EXPECT_EQ(reader.IsSolid(), sample.solid);
    EXPECT_EQ(reader.HeadersEncrypted(), sample.encryptedHeaders);
    size_t index = 0;
    // Tells the two ways out of the loop apart: the end block was reached, or ReadNextHeader
    // returned zero or less before it.
    bool ended = false;
    while (reader.ReadNextHeader() > 0) {
      EXPECT_TRUE(reader.HeaderCheckMatches());
      if (reader.LastBlockType() == kEndBlock) {
        ended = true;
        break;
      }
      ASSERT_EQ(reader.LastBlockType(), kFileBlock);
      // Must come before the indexing below: an archive with more items than the table expects
      // then fails here instead of reading past the vector.
      ASSERT_LT(index, sample.items.size());
      const SampleItem& item = sample.items[index++];
      const FileHeader& f = reader.FileHead();
      EXPECT_STREQ(f.ItemName, item.name);
      EXPECT_EQ(f.FullUnpackedSize, item.size);
      EXPECT_EQ(f.FullPackedSize, item.packed);
      EXPECT_EQ(f.DataCrc, item.crc);
      EXPECT_EQ(f.Method, item.method);
      // Other header flags may be set in the file. They are masked off because the table records
      // just these two.
      EXPECT_EQ(f.HeaderFlags & (kFileEncrypted | kFileSolid), item.flags);
      // No item is unpacked in this test, so the CRC compared above is the one stored in the
      // header, not one computed from data.
      reader.SkipToNextHeader();
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(index, sample.items.size());
    // The end block has to be the last thing in the file, with no bytes left over behind it.
    EXPECT_EQ(reader.NextBlockStart(), reader.SizeOfFile());
    EXPECT_EQ(gErrors.Code(), 0);
  }
  // Checked once after the loop, so it covers the messages of all samples together.
  EXPECT_EQ(ErrorText(), "");
}

// ---- the kez tool

struct ToolRun {
  // Stays -1 unless the process ends with an exit code, so a tool that was killed cannot match an
  // expected code.
  int code = -1;
  std::string out, err;
};

// Path of the kez executable of this build, or "" when it cannot be found.
std::string KezPath() {
  const char* binaryDir = getenv("KEZ_TEST_BINARY_DIR");
  if (binaryDir == nullptr) return "";
#ifdef _WIN32
  std::string path = std::string(binaryDir) + "/src/kez.exe";
#else
  std::string path = std::string(binaryDir) + "/src/kez";
#endif
  return FileExists(path) ? path : "";
}

// Runs the tool through the shell and collects its output from two files in the test's folder,
// which each run overwrites. The arguments are pasted in as they are, so the caller has to quote
// paths that may hold spaces.
ToolRun RunKez(const std::string& arguments, const TempDir& dir) {
  ToolRun run;
  std::string errFile = dir.File("stderr.txt");
  std::string outFile = dir.File("stdout.txt");
#ifdef _WIN32
  const char* noInput = "<NUL";
#else
  // With the null device as input, a tool that asks for something reads end of file instead of
  // leaving the test waiting.
  const char* noInput = "</dev/null";
#endif
  std::string command = "\"" + KezPath() + "\" " + arguments + " >\"" + outFile + "\" 2>\"" +
                        errFile + "\" " + noInput;
#ifdef _WIN32
  command = "\"" + command + "\"";  // cmd.exe strips one pair of quotes
#endif
  int status = system(command.c_str());
#ifdef _WIN32
  run.code = status;
#else
  // On POSIX, system returns a wait status rather than the exit code, so the code has to be
  // extracted. A process ended by a signal has none and gives -1.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  std::vector<unsigned char> out = ReadWholeFile(outFile), err = ReadWholeFile(errFile);
  run.out.assign(out.begin(), out.end());
  run.err.assign(err.begin(), err.end());
  return run;
}

class KezListTest : public SamplesTest {
 protected:
  void SetUp() override {
    SamplesTest::SetUp();
    // GTEST_SKIP returns only from the function it stands in. Without this test, SetUp would go on
    // here after the base class had already skipped.
    if (IsSkipped()) return;
    if (KezPath().empty()) GTEST_SKIP() << "kez executable not found (KEZ_TEST_BINARY_DIR)";
  }
};

TEST_F(KezListTest, ListsEverySample) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.file);
    ToolRun run = RunKez("list -n -ppassword \"" + samples_ + "/" + sample.file + "\"", dir);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const SampleItem& item : sample.items) {
      char line[128];
      // Rebuilds the two size columns of a row: for 12 and 27 each number is padded to 12 places,
      // with single spaces around the columns. No two items of one sample share both sizes, so the
      // first match is the right row.
      snprintf(line, sizeof line, " %12llu %12llu ", static_cast<unsigned long long>(item.size),
               static_cast<unsigned long long>(item.packed));
      size_t at = run.out.find(line);
      ASSERT_NE(at, std::string::npos) << run.out;
      size_t end = run.out.find('\n', at);
      // If the row is the last one and has no newline, end is npos and the count becomes larger
      // than the text left; substr then takes everything up to the end.
      std::string rest = run.out.substr(at, end - at);
      // Some items are named just "1" or "2". The two spaces in front keep such a name from
      // matching a digit inside a number.
      EXPECT_NE(rest.find(std::string("  ") + item.name), std::string::npos) << rest;
      EXPECT_EQ(rest.find("encrypted") != std::string::npos, (item.flags & kFileEncrypted) != 0)
          << rest;
    }
    EXPECT_EQ(run.out.find("solid\n") != std::string::npos || run.out.find("solid,") != std::string::npos,
              sample.solid) << run.out;
    EXPECT_EQ(run.out.find("encrypted headers") != std::string::npos, sample.encryptedHeaders);
  }
}

TEST_F(KezListTest, SelfExtractingFileWithComment) {
  pack::MemorySink sink;
  pack::ArchiveWriter writer(sink);
  // The stub is longer than 65535 bytes, so an offset cut to 16 bits would show up as 4464 instead
  // of 70000.
  Bytes stub(70000, 0xCC);
  writer.WriteStub(stub.data(), stub.size());
  pack::MainFields main;
  main.flags = kMainSolid;
  writer.WriteMainHeader(main);
  // The length 18 counts the newline but not the terminating null.
  writer.WriteComment("Setup=install.exe\n", 18, false);
  pack::ItemHeader item = pack::StoredItem("bin/install.exe", "MZ", 2);
  writer.WriteItem(item, "MZ", 2);
  writer.WriteEnd(pack::EndFields{});
  std::string path = Save(sink.bytes, "setup.exe");
  ToolRun run = RunKez("list \"" + path + "\"", dir);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("self-extracting"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("offset 70000"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Comment:\nSetup=install.exe\n"), std::string::npos) << run.out;
#ifdef _WIN32
  const char* shown = "bin\\install.exe";
#else
  const char* shown = "bin/install.exe";  // listings show the system's separator
#endif
  EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
}

TEST_F(KezListTest, DamagedArchiveListsWhatCanBeRead) {
  pack::MemorySink sink;
  pack::ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  writer.WriteItem(pack::StoredItem("first.txt", "one", 3), "one", 3);
  // Taken before the item is written, so it is the offset where the second item's header begins.
  size_t second = sink.bytes.size();
  writer.WriteItem(pack::StoredItem("second.txt", "two", 3), "two", 3);
  writer.WriteItem(pack::StoredItem("third.txt", "333", 3), "333", 3);
  Bytes archive = sink.bytes;
  // In the layout that ReadSampleItems parses, byte 20 lies after the CRC and before the version
  // byte. The sizes and the name stay intact, so the listing can still show this item and find the
  // next.
  archive[second + 20] ^= 0x40;  // the second header's check fails
  // No end block was written, so the byte removed is the last of "333". The third header is whole
  // and its name can still be listed.
  archive.resize(archive.size() - 1);  // and the last item's data is cut short
  std::string path = Save(archive, "damaged.kez");
  ToolRun run = RunKez("list \"" + path + "\"", dir);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.out.find("first.txt"), std::string::npos);
  EXPECT_NE(run.out.find("second.txt"), std::string::npos);
  EXPECT_NE(run.out.find("third.txt"), std::string::npos);
  EXPECT_NE(run.err.find("The file \"second.txt\" header is corrupt"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Unexpected end of archive"), std::string::npos) << run.err;
}

TEST_F(KezListTest, ControlCharactersDoNotReachTheTerminal) {
  pack::MemorySink sink;
  pack::ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  const std::string comment = "line\x1b]0;title\x07\r\nnext";
  writer.WriteComment(comment.data(), comment.size(), false);
  size_t second = sink.bytes.size();
  writer.WriteItem(pack::StoredItem("evil\x1b[2J.txt", "x", 1), "x", 1);
  writer.WriteEnd(pack::EndFields{});
  Bytes archive = sink.bytes;
  archive[second + 20] ^= 1;  // the header message quotes the name too
  ToolRun run = RunKez("list \"" + Save(archive, "evil.kez") + "\"", dir);
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("evil?[2J.txt"), std::string::npos) << run.out;
  // The escape and bell characters each become a question mark, while the carriage return and line
  // feed pair comes out as one newline.
  EXPECT_NE(run.out.find("line?]0;title?\nnext"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("evil?[2J.txt"), std::string::npos) << run.err;
}

TEST_F(KezListTest, FailuresGiveTheReadersCodes) {
  // Has to exist before the loop runs, since the second case opens it to get the unknown format
  // message.
  Save(Bytes(50, 'x'), "plain.bin");
  struct Case {
    std::string arguments;
    int code;
    const char* message;
  };
  // A wrong password and a missing one share code 3, as the three command line mistakes share code
  // 7. The message fragment is what tells such cases apart.
  const Case cases[] = {
      {"list \"" + dir.File("missing.kez") + "\"", 6, "Cannot open"},
      {"list \"" + dir.File("plain.bin") + "\"", 2, "unknown format or damaged"},
      {"list -n -pwrong \"" + samples_ + "/enc-headers.kez\"", 3, "(wrong password ?)"},
      {"list -n \"" + samples_ + "/enc-headers.kez\"", 3, "no password was given"},
      {"list", 7, "needs an ARCHIVE"},
      {"frobnicate x", 7, "unknown command"},
      {"list -z x", 7, "unknown option -z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolRun run = RunKez(c.arguments, dir);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kez::test
