// Metadata of extracted items: times, attributes, security descriptors and
// named streams. Folder times, descriptors and streams exist on the NT family
// only; elsewhere the tests check that they are skipped without a trace.
#include "extract/metadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "os/process.h"
#include "paths/paths_test_util.h"
#include "support/archive_time.h"
#include "support/file_access.h"
#include "support/path_utils.h"
#include "ui/error_reporter.h"

namespace kez {
namespace {

using test::ScopedCurrentDir;
using test::TempDir;
using test::ToU16;
using test::WideName;
using test::WriteWholeFile;

bool IsNt() { return os::WindowsNtMajorVersion() > 0; }

ArchiveTime MakeTime(int year, int month, int day, int hour, int minute, int second, int remainder) {
  ArchiveTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.remainder = remainder;
  return t;
}

void ExpectSameTime(const ArchiveTime& a, const ArchiveTime& b) {
  EXPECT_EQ(a.year, b.year);
  EXPECT_EQ(a.month, b.month);
  EXPECT_EQ(a.day, b.day);
  EXPECT_EQ(a.hour, b.hour);
  EXPECT_EQ(a.minute, b.minute);
  EXPECT_EQ(a.second, b.second);
  EXPECT_EQ(a.remainder, b.remainder);
}

class FakeSource : public ServiceDataSource {
 public:
  std::string data;
  bool fail = false;
  int memoryCalls = 0, fileCalls = 0;
  bool UnpackToMemory(GrowableArray<uint8_t>& bytes) override {
    memoryCalls++;
    if (fail) return false;
    bytes.Clear();
    bytes.Grow(data.size());
    memcpy(bytes.Data(), data.data(), data.size());
    return true;
  }
  bool UnpackToFile(FileAccess& output) override {
    fileCalls++;
    output.WriteBytes(data.data(), static_cast<uint32_t>(data.size()));
    return !fail;
  }
};

std::vector<uint8_t> StreamName(const std::u16string& name) {
  std::vector<uint8_t> bytes;
  for (char16_t c : name) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

TEST(Times, RoundTripOnAnExtractedFile) {
  TempDir dir;
  std::string name = dir.File("t.bin");
  FileAccess out;
  ASSERT_TRUE(out.CreateNew(name.c_str(), nullptr));
  out.WriteBytes("data", 4);
  const ArchiveTime modification = MakeTime(2001, 2, 3, 4, 5, 6, 1234567);
  const ArchiveTime creation = MakeTime(1999, 12, 31, 23, 59, 58, 10);
  const ArchiveTime access = MakeTime(2010, 7, 8, 9, 10, 11, 0x120000);
  EXPECT_TRUE(FinishExtractedFile(out, &modification, &creation, &access, 0x20 | kAttrReadOnly));
  EXPECT_FALSE(out.IsOpen());

  FoundFile found;
  ASSERT_TRUE(FindSingle(name.c_str(), nullptr, found));
  ExpectSameTime(found.modificationTime, modification);
  ExpectSameTime(found.accessTime, access);
  if (IsNt() && !test::RunningUnderWine()) ExpectSameTime(found.creationTime, creation);
  EXPECT_NE(found.attributes & kAttrReadOnly, 0u);
  EXPECT_TRUE(WriteAttributes(name.c_str(), nullptr, 0));
}

TEST(Times, AbsentAndInvalidTimesAreLeftUnchanged) {
  TempDir dir;
  std::string name = dir.File("u.bin");
  ASSERT_TRUE(WriteWholeFile(name, "x"));
  FoundFile before, after;
  ASSERT_TRUE(FindSingle(name.c_str(), nullptr, before));

  FileAccess file;
  ASSERT_TRUE(file.OpenExisting(name.c_str(), nullptr, true));
  const ArchiveTime absent;                                  // year 0
  const ArchiveTime invalid = MakeTime(2001, 13, 1, 0, 0, 0, 0);
  StampOpenFile(file, &absent, &invalid, nullptr);
  ASSERT_TRUE(file.CloseFile());
  ASSERT_TRUE(FindSingle(name.c_str(), nullptr, after));
  EXPECT_EQ(after.rawWriteTime, before.rawWriteTime);
  EXPECT_EQ(after.rawCreationTime, before.rawCreationTime);

  // One time given: only that one changes.
  ASSERT_TRUE(file.OpenExisting(name.c_str(), nullptr, true));
  const ArchiveTime old = MakeTime(1990, 1, 2, 3, 4, 5, 0);
  StampOpenFile(file, &old, nullptr, nullptr);
  ASSERT_TRUE(file.CloseFile());
  ASSERT_TRUE(FindSingle(name.c_str(), nullptr, after));
  ExpectSameTime(after.modificationTime, old);
  EXPECT_EQ(after.rawAccessTime, before.rawAccessTime);
}

TEST(Times, FolderTimesOnTheNtFamilyOnly) {
  TempDir dir;
  ScopedCurrentDir here(dir.Path());
  ASSERT_EQ(CreateFolder("f", nullptr, 0x10 | kAttrReadOnly), kFolderCreated);
  FoundFile before, after;
  ASSERT_TRUE(FindSingle("f", nullptr, before));
  const ArchiveTime stamp = MakeTime(2005, 6, 7, 8, 9, 10, 500);
  StampFolderByPath("f", &stamp, &stamp, &stamp);
  ASSERT_TRUE(FindSingle("f", nullptr, after));
  if (IsNt()) {
    ExpectSameTime(after.modificationTime, stamp);
    if (!test::RunningUnderWine()) ExpectSameTime(after.creationTime, stamp);
    // Read-only again afterwards.
    EXPECT_EQ(after.attributes, before.attributes);
  } else {
    EXPECT_EQ(after.rawWriteTime, before.rawWriteTime);
  }
  WriteAttributes("f", nullptr, 0x10);
}

TEST(Streams, TargetNames) {
  struct Case {
    std::u16string item, stream;
    bool ok;
    std::u16string target;
  };
  const Case cases[] = {
      {u"file.txt", u":s", true, u"file.txt:s"},
      {u"a", u":s", true, u".\\a:s"},  // not a drive letter
      {u"d\\f", u":..\\..\\x", true, u"d\\f:x"},
      {u"f", u":C:\\\\srv\\shr\\x", true, u".\\f:x"},
      {u"f", u"s", false, u""},  // no ':'
      {u"f", u"", false, u""},
      {u"ff", u":..", false, u""},  // nothing left of the stream name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stream.begin(), c.stream.end()));
    WideName item(c.item);
    std::vector<uint8_t> name = StreamName(c.stream);
    wchar16 target[kMaxStreamPath];
    EXPECT_EQ(BuildStreamTarget(item.text, name.data(), name.size(), target), c.ok);
    if (c.ok) {
      EXPECT_EQ(ToU16(target), c.target);
    }
  }
  // An odd last byte is dropped; a zero unit ends the name.
  WideName item(u"ff");
  std::vector<uint8_t> odd = StreamName(u":ab");
  odd.push_back('z');
  wchar16 target[kMaxStreamPath];
  ASSERT_TRUE(BuildStreamTarget(item.text, odd.data(), odd.size(), target));
  EXPECT_EQ(ToU16(target), u"ff:ab");
  std::vector<uint8_t> zero = StreamName(std::u16string(u":a\0junk", 7));
  ASSERT_TRUE(BuildStreamTarget(item.text, zero.data(), zero.size(), target));
  EXPECT_EQ(ToU16(target), u"ff:a");
  // Item and stream name together must stay below 1026 units.
  std::u16string longItem(1000, u'i');
  WideName big(longItem);
  std::vector<uint8_t> fits = StreamName(u":" + std::u16string(24, u's'));
  EXPECT_TRUE(BuildStreamTarget(big.text, fits.data(), fits.size(), target));
  std::vector<uint8_t> tooLong = StreamName(u":" + std::u16string(25, u's'));
  EXPECT_FALSE(BuildStreamTarget(big.text, tooLong.data(), tooLong.size(), target));
}

TEST(Streams, ApplyNamedStream) {
  TempDir dir;
  ScopedCurrentDir here(dir.Path());
  ASSERT_TRUE(WriteWholeFile(dir.File("main.txt"), "main"));
  ASSERT_TRUE(WriteAttributes("main.txt", nullptr, 0x20 | kAttrReadOnly));
  FoundFile before, after;
  ASSERT_TRUE(FindSingle("main.txt", nullptr, before));

  gErrors.ResetCode();
  FakeSource source;
  source.data = "stream data";
  std::vector<uint8_t> name = StreamName(u":extra");
  ApplyServiceData("STM", name.data(), name.size(), source, "main.txt", nullptr);
  ASSERT_TRUE(FindSingle("main.txt", nullptr, after));
  EXPECT_EQ(after.attributes, before.attributes);
  EXPECT_EQ(after.rawWriteTime, before.rawWriteTime);
  if (IsNt()) {
    EXPECT_EQ(source.fileCalls, 1);
    FileAccess stream;
    if (stream.OpenExisting("main.txt:extra", nullptr)) {
      char buffer[32] = {};
      EXPECT_EQ(stream.ReadBytes(buffer, sizeof buffer), 11);
      EXPECT_STREQ(buffer, "stream data");
      stream.CloseFile();
    } else {
      // A file system without streams: the creation failure is reported.
      EXPECT_EQ(gErrors.Code(), ExitCreateFailed);
    }
  } else {
    EXPECT_EQ(source.fileCalls, 0);
    EXPECT_EQ(gErrors.Code(), ExitNoError);
    EXPECT_FALSE(PathExists("main.txt:extra"));
  }

  // A stream name without the ':' is refused with code 3 on the NT family.
  gErrors.ResetCode();
  std::vector<uint8_t> bad = StreamName(u"extra");
  ApplyServiceData("STM", bad.data(), bad.size(), source, "main.txt", nullptr);
  EXPECT_EQ(gErrors.Code(), IsNt() ? ExitDataDamaged : ExitNoError);
  WriteAttributes("main.txt", nullptr, 0);
  gErrors.ResetCode();
}

// Owner and group S-1-1-0 and a list that grants it everything: 72 bytes.
std::vector<uint8_t> SoundDescriptor() {
  return {
      1, 0, 0x04, 0x80,  // revision, control: self-relative, list present
      20, 0, 0, 0,       // owner
      32, 0, 0, 0,       // group
      0, 0, 0, 0,        // system list
      44, 0, 0, 0,       // discretionary list
      1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,   // 20: S-1-1-0
      1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,   // 32: S-1-1-0
      2, 0, 28, 0, 1, 0, 0, 0,              // 44: list, size 28, one entry
      0, 0, 20, 0, 0xFF, 0x01, 0x1F, 0x00,  // 52: allow, size 20, all access
      1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,   // 60: S-1-1-0
  };
}

TEST(Security, DescriptorBounds) {
  std::vector<uint8_t> sound = SoundDescriptor();
  EXPECT_TRUE(IsSelfRelativeDescriptorSound(sound.data(), sound.size()));
  EXPECT_FALSE(IsSelfRelativeDescriptorSound(sound.data(), sound.size() - 1));
  EXPECT_FALSE(IsSelfRelativeDescriptorSound(nullptr, 0));
  struct Damage {
    size_t offset;
    uint8_t value;
  };
  const Damage damages[] = {
      {0, 2},      // revision
      {3, 0x00},   // not self-relative
      {4, 200},    // owner beyond the data
      {8, 66},     // group reaching past the end
      {21, 15},    // owner with 15 sub-authorities
      {46, 29},    // list larger than the data
      {48, 2},     // two entries, one present
      {54, 40},    // entry larger than its list
      {54, 2},     // entry smaller than its header
      {61, 3},     // entry's SID larger than the entry
  };
  for (const Damage& d : damages) {
    std::vector<uint8_t> bytes = sound;
    bytes[d.offset] = d.value;
    EXPECT_FALSE(IsSelfRelativeDescriptorSound(bytes.data(), bytes.size())) << d.offset;
  }
}

TEST(Security, ServiceBlocksByName) {
  TempDir dir;
  std::string name = dir.File("s.txt");
  ASSERT_TRUE(WriteWholeFile(name, "x"));
  gErrors.ResetCode();
  FakeSource source;
  std::vector<uint8_t> descriptor = SoundDescriptor();
  source.data.assign(descriptor.begin(), descriptor.end());

  // Names are compared exactly; other blocks are ignored.
  for (const char* other : {"acl", "stm", "RR", "AV", "ACL2"})
    ApplyServiceData(other, nullptr, 0, source, name.c_str(), nullptr);
  EXPECT_EQ(source.memoryCalls + source.fileCalls, 0);
  // Descriptors are not restored when the command says so.
  ApplyServiceData("ACL", nullptr, 0, source, name.c_str(), nullptr, false);
  EXPECT_EQ(source.memoryCalls, 0);

  ApplyServiceData("ACL", nullptr, 0, source, name.c_str(), nullptr);
  EXPECT_EQ(source.memoryCalls, IsNt() ? 1 : 0);
  EXPECT_EQ(gErrors.Code(), ExitNoError);  // applied on the NT family
  // A damaged descriptor is refused with code 1; unreadable data is left to
  // the reader's report.
  gErrors.ResetCode();
  source.data.resize(30);
  ApplyServiceData("ACL", nullptr, 0, source, name.c_str(), nullptr);
  EXPECT_EQ(gErrors.Code(), IsNt() ? ExitNonFatal : ExitNoError);
  gErrors.ResetCode();
  source.fail = true;
  ApplyServiceData("ACL", nullptr, 0, source, name.c_str(), nullptr);
  EXPECT_EQ(gErrors.Code(), ExitNoError);

  EnableSecurityPrivileges();
  EnableSecurityPrivileges();
  if (!IsNt()) {
    EXPECT_FALSE(SecurityPrivilegeHeld());
  }
}

}  // namespace
}  // namespace kez
