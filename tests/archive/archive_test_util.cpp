/*
 * Installs the scripted front end and clears the error code before each test, then writes archive
 * bytes into the temporary folder so that the reader opens them by path. The appenders build a
 * header field by field, with its check and size left as placeholders. SealHeader fills in both
 * and takes the size from the end of the buffer, so it must run once the header is complete and
 * before any data follows it.
 */
#include "archive_test_util.h"

#include "crypt/crc32.h"
#include "support/charset.h"
#include "ui/error_reporter.h"

namespace kez::test {

void ArchiveTest::SetUp() {
  FillCodePageInfo(gCodePage);
  gErrors.ResetCode();
  SetUserInterface(&ui);
}

// The registered pointer refers to a member of this fixture, so it is cleared before the fixture
// goes away.
void ArchiveTest::TearDown() { SetUserInterface(nullptr); }

std::string ArchiveTest::Save(const Bytes& bytes, const std::string& name) {
  std::string path = dir.File(name);
  EXPECT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size()));
  return path;
}

bool ArchiveTest::Open(ArchiveReader& reader, const Bytes& bytes, const std::string& name) {
  std::string path = Save(bytes, name);
  return reader.OpenAsArchive(path.c_str(), nullptr);
}

std::string ArchiveTest::ErrorText() const {
  std::string all;
  for (const std::string& line : ui.ErrorLines()) all += line + "\n";
  return all;
}

void Put8(Bytes& b, uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
void Put16(Bytes& b, uint32_t v) {
  Put8(b, v);
  Put8(b, v >> 8);
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v);
  Put16(b, v >> 16);
}
void PutText(Bytes& b, const std::string& text) { b.insert(b.end(), text.begin(), text.end()); }

void SealHeader(Bytes& b, size_t start, size_t checkedEnd) {
  size_t size = b.size() - start;
  // The size is stored before the CRC is computed because bytes 5 and 6 lie inside the checked
  // range.
  b[start + 5] = static_cast<uint8_t>(size);
  b[start + 6] = static_cast<uint8_t>(size >> 8);
  size_t end = checkedEnd == 0 ? b.size() : checkedEnd;
  uint32_t crc = ~UpdateCrc(0xFFFFFFFFu, b.data() + start + 2, end - start - 2);
  b[start] = static_cast<uint8_t>(crc);
  b[start + 1] = static_cast<uint8_t>(crc >> 8);
}

Bytes MarkerBytes() { return Bytes(kMarker, kMarker + kMarkerSize); }

Bytes PlainMainHeader() {
  return {0xCF, 0x90, 0x73, 0x00, 0x00, 0x0D, 0x00, 0, 0, 0, 0, 0, 0};
}

}  // namespace kez::test
