// Shared pieces of the archive tests: a fixture with a scripted front end and
// a temporary folder, and builders for archive bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "common/scripted_ui.h"
#include "common/temp_dir.h"
#include "pack/archive_writer.h"

namespace kez::test {

using Bytes = std::vector<uint8_t>;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes `bytes` to a file in the temporary folder and returns its path.
  std::string Save(const Bytes& bytes, const std::string& name = "test.kez");
  // Saves and opens with OpenAsArchive; the reader keeps its own command
  // unless one is given.
  bool Open(ArchiveReader& reader, const Bytes& bytes, const std::string& name = "test.kez");

  std::string ErrorText() const;

  ScriptedUi ui;
  TempDir dir;
};

// Little-endian appenders for hand-made fixtures.
void Put8(Bytes& b, uint32_t v);
void Put16(Bytes& b, uint32_t v);
void Put32(Bytes& b, uint32_t v);
void PutText(Bytes& b, const std::string& text);
// Sets the size field (bytes 5-6) of the header at `start` to its length up
// to the end of `b`, and the check value over bytes 2 .. `checkedEnd` (the
// end when 0). Written from the layout, independently of the writer.
void SealHeader(Bytes& b, size_t start, size_t checkedEnd = 0);

Bytes MarkerBytes();
// The 13-byte main header of a plain archive, as other software writes it.
Bytes PlainMainHeader();

// An archive built by the writer: marker, main header, then whatever the
// callback writes, then an end block unless `withEnd` is false.
struct BuiltArchive {
  pack::MemorySink sink;
  pack::ArchiveWriter writer{sink};
  Bytes& bytes() { return sink.bytes; }
};

}  // namespace kez::test
