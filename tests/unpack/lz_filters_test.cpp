// Filter records in hand-made LZ streams: the record layout, the filter table
// and pending list, block positions, reuse, discarding, chains, blocks that
// wait for a later flush, and the output limits.
#include <gtest/gtest.h>

#include <string>

#include "stream_generator.h"
#include "unpack_test_util.h"

namespace kez::test {
namespace {

// Program bytes: byte 0 is the XOR of the others (the check), then the bits.
std::vector<uint8_t> Program(PutBits bits) {
  std::vector<uint8_t> p = bits.Bytes();
  uint8_t x = 0;
  for (uint8_t b : p) x ^= b;
  p.insert(p.begin(), x);
  return p;
}

// "mov [0x3C01C], size": the output block becomes the first `size` bytes.
std::vector<uint8_t> TruncateProgram(uint32_t size) {
  PutBits b;
  b(0, 1);              // no static data
  b(0, 4)(0, 1);        // opcode 0 (mov), not byte mode
  b(1, 2)(3, 2);        // memory operand at a displacement ("01 11")
  PutNumber(b, 0x3C01C);
  b(0, 2);              // immediate operand
  PutNumber(b, size);
  return Program(b);
}

// A program with no commands: the output block is the input block.
std::vector<uint8_t> PassProgram() { return {0x00}; }

struct Record {
  uint32_t first = 0;
  PutBits body;
};

// Symbol 257, the first byte with the body's length code, the body bytes.
void PutRecord(PutBits& out, const CanonicalCode& main, uint32_t first, const PutBits& body) {
  std::vector<uint8_t> bytes = body.Bytes();
  uint32_t n = static_cast<uint32_t>(bytes.size());
  main.Put(out, 257);
  if (n <= 6) {
    out((first & 0xF8) | (n - 1), 8);
  } else if (n < 7 + 256) {
    out((first & 0xF8) | 6, 8)(n - 7, 8);
  } else {
    out((first & 0xF8) | 7, 8)(n, 16);
  }
  for (uint8_t b : bytes) out(b, 8);
}

// Body of a record: explicit number `num` (1 = filter 0; 0 discards all),
// start offset, optional length, optional program.
PutBits Body(int num, uint32_t offset, int length, const std::vector<uint8_t>& program) {
  PutBits b;
  if (num >= 0) PutNumber(b, static_cast<uint32_t>(num));
  PutNumber(b, offset);
  if (length >= 0) PutNumber(b, static_cast<uint32_t>(length));
  if (!program.empty()) {
    PutNumber(b, static_cast<uint32_t>(program.size()));
    for (uint8_t c : program) b.Byte(c);
  }
  return b;
}
uint32_t Flags(int num, int length) { return (num >= 0 ? 0x80 : 0) | (length >= 0 ? 0x20 : 0); }

class FilterStream {
 public:
  FilterStream() {
    std::vector<uint8_t> lengths(404, 0);
    for (uint32_t c = 0; c < 256; ++c) lengths[c] = 9;
    lengths[256] = lengths[257] = 9;
    lengths[271 + 27] = 9;  // length 258 matches
    lengths[299] = 1;       // distance slot 0: distance 1
    main_ = MakeCanonicalCode(std::vector<uint8_t>(lengths.begin(), lengths.begin() + 299));
    PutTables(out_, lengths, false);
  }
  FilterStream& Text(const std::string& s) {
    for (char c : s) main_.Put(out_, static_cast<uint8_t>(c));
    return *this;
  }
  // `count` bytes equal to the last one, in matches of 258.
  FilterStream& Run(uint32_t count) {
    for (; count >= 258; count -= 258) {
      main_.Put(out_, 271 + 27);
      out_(31, 5);  // 224 + 3 + 31
      out_(0, 1);   // distance slot 0
    }
    for (; count > 0; --count) main_.Put(out_, 'z');
    return *this;
  }
  FilterStream& Filter(int num, uint32_t offset, int length, const std::vector<uint8_t>& program) {
    PutRecord(out_, main_, Flags(num, length), Body(num, offset, length, program));
    return *this;
  }
  FilterStream& Raw(uint32_t first, const PutBits& body) {
    PutRecord(out_, main_, first, body);
    return *this;
  }
  std::vector<uint8_t> End() {
    main_.Put(out_, 256);
    out_(0, 2);
    return out_.Bytes();
  }

 private:
  CanonicalCode main_;
  PutBits out_;
};

struct Decoded {
  std::string out;
  int64_t written = 0;
  uint32_t tableSize = 0, pending = 0;
};

Decoded DecodeStream(const std::vector<uint8_t>& packed, int64_t target = 1 << 24) {
  std::vector<uint8_t> out(static_cast<size_t>(std::min<int64_t>(target, 1 << 24)) + 1024);
  MemoryUnpackStream stream(packed.data(), packed.size(), out.data(), out.size());
  LzDecoder d(stream);
  d.SetWindow();
  d.TargetSize = target;
  d.Decode(29, false);
  Decoded r;
  r.out.assign(out.begin(), out.begin() + static_cast<long>(std::min<uint64_t>(stream.Written(), out.size())));
  r.written = d.WrittenSize;
  r.tableSize = d.FilterTableSize();
  r.pending = d.PendingFilterCount();
  return r;
}

TEST(LzFilters, BlockIsReplacedByTheProgramOutput) {
  FilterStream s;
  s.Text("<<").Filter(1, 0, 5, TruncateProgram(2)).Text("hello world");
  Decoded d = DecodeStream(s.End());
  EXPECT_EQ(d.out, "<<he world");
  EXPECT_EQ(d.written, 10);
  EXPECT_EQ(d.tableSize, 1u);
  EXPECT_EQ(d.pending, 0u);
}

TEST(LzFilters, StartOffsetAndThe258Flag) {
  FilterStream s;
  s.Filter(1, 3, 4, TruncateProgram(1)).Text("abcdefghij");
  EXPECT_EQ(DecodeStream(s.End()).out, "abcdhij");
  // 0x40 adds 258 to the start offset.
  FilterStream t;
  PutBits body = Body(1, 2, 3, TruncateProgram(1));
  t.Raw(0x80 | 0x40 | 0x20, body).Run(258).Text("0123456789");
  Decoded d = DecodeStream(t.End());
  ASSERT_EQ(d.out.size(), 258u + 10 - 2);
  // The run copies the (cleared) window's last byte; then "01", the block
  // [260, 263) cut to "2", and "56789".
  EXPECT_EQ(d.out.substr(258), "01256789");
}

TEST(LzFilters, ReuseTakesTheLastNumberAndLength) {
  FilterStream s;
  s.Filter(1, 0, 5, TruncateProgram(2)).Text("hello");
  // No number, no length: filter 0 again with the length 5 of its last use.
  s.Filter(-1, 0, -1, {}).Text("abcde!");
  Decoded d = DecodeStream(s.End());
  EXPECT_EQ(d.out, "heab!");
  EXPECT_EQ(d.tableSize, 1u);
}

TEST(LzFilters, NumberZeroDiscardsEverything) {
  FilterStream s;
  // Filter 0 waits for a block 20 bytes ahead; then a record with number 0
  // discards it (and the table) before it becomes filter 0 again.
  s.Filter(1, 20, 5, TruncateProgram(1)).Text("abc");
  s.Filter(0, 0, 3, TruncateProgram(2)).Text("xyz");
  s.Text(std::string(30, '.'));
  Decoded d = DecodeStream(s.End());
  EXPECT_EQ(d.out, "abcxy" + std::string(30, '.'));
  EXPECT_EQ(d.tableSize, 1u);
}

TEST(LzFilters, StackedFiltersRunAsAChain) {
  // Both on the same block: the second's length equals the first's output
  // size, so it runs on that output.
  FilterStream s;
  s.Filter(1, 0, 5, PassProgram()).Filter(2, 0, 5, TruncateProgram(3)).Text("hello!");
  EXPECT_EQ(DecodeStream(s.End()).out, "hel!");
  // A second length that does not match the first output: no chain; the
  // second waits for a block that is never decoded again.
  FilterStream t;
  t.Filter(1, 0, 5, PassProgram()).Filter(2, 0, 4, TruncateProgram(3)).Text("hello!");
  Decoded d = DecodeStream(t.End());
  EXPECT_EQ(d.out, "hello!");
  EXPECT_EQ(d.pending, 1u);
}

// 1,025 endless filters stacked on one block: each chained run used to earn
// its own credit from the block, so a 14 KB stream kept the machine busy for
// a minute. Every run now draws on the one credit that output earns.
TEST(LzFilters, ChainedEndlessProgramsShareOneCredit) {
  PutBits jump;
  jump(0, 1);                         // no static data
  jump(32, 6);                        // jmp
  jump(0, 2);                         // immediate target:
  PutNumber(jump, 256);               // command 0, itself
  const uint32_t block = 200000;
  FilterStream s;
  for (int i = 0; i < 1025; i++) s.Filter(i + 1, 0, static_cast<int>(block), Program(jump));
  s.Text("z").Run(block - 1);
  std::vector<uint8_t> packed = s.End();
  std::vector<uint8_t> out(block + 1024);
  MemoryUnpackStream stream(packed.data(), packed.size(), out.data(), out.size());
  LzDecoder d(stream);
  d.SetWindow();
  d.TargetSize = block;
  d.Decode(29, false);
  EXPECT_EQ(stream.Written(), block);
  EXPECT_EQ(std::string(out.begin(), out.begin() + block), std::string(block, 'z'));
  // A start credit of 100,000,000 commands and 256 per byte put out.
  EXPECT_GT(d.Machine().CommandsRun(), 0u);
  EXPECT_LE(d.Machine().CommandsRun(), 100000000u + 256u * block);
}

TEST(LzFilters, FailedCheckByteMeansNoCommands) {
  FilterStream s;
  s.Filter(1, 0, 5, {0x01, 0x00}).Text("hello!");  // XOR of the rest is 0, not 1
  EXPECT_EQ(DecodeStream(s.End()).out, "hello!");
}

TEST(LzFilters, RejectedRecordsEndTheItem) {
  // Program size 0.
  FilterStream a;
  a.Text("ab");
  PutBits body;
  PutNumber(body, 1);
  PutNumber(body, 0);
  PutNumber(body, 5);
  PutNumber(body, 0);  // program size 0
  a.Raw(0xA0, body).Text("cd");
  EXPECT_EQ(DecodeStream(a.End()).out, "ab");

  // A number beyond the table.
  FilterStream b;
  b.Text("ab").Filter(3, 0, 5, TruncateProgram(1)).Text("cd");  // filter 2 of 0
  Decoded d = DecodeStream(b.End());
  EXPECT_EQ(d.out, "ab");
  EXPECT_EQ(d.tableSize, 0u);

  // Global data beyond 8128 bytes.
  FilterStream c;
  PutBits g = Body(1, 0, 2, PassProgram());
  PutNumber(g, 8129);
  c.Text("ab").Raw(0x80 | 0x20 | 0x08, g).Text("cd");
  d = DecodeStream(c.End());
  EXPECT_EQ(d.out, "ab");
  EXPECT_EQ(d.pending, 0u) << "a rejected record leaves nothing queued";
}

TEST(LzFilters, OutputStopsAtTheTargetSize) {
  FilterStream s;
  s.Text("ab").Filter(1, 0, 5, PassProgram()).Text("hello");
  Decoded d = DecodeStream(s.End(), 4);
  EXPECT_EQ(d.out, "abhe");
  EXPECT_EQ(d.written, 7) << "the filter output still counts in full";
}

TEST(LzFilters, RecordRegistersReachTheProgram) {
  // "mov [0x3C01C], r0": the output size comes from register 0, set by the
  // record.
  PutBits b;
  b(0, 1);
  b(0, 4)(0, 1);
  b(1, 2)(3, 2);
  PutNumber(b, 0x3C01C);
  b(1, 1)(0, 3);  // register operand r0
  std::vector<uint8_t> program = Program(b);

  FilterStream s;
  PutBits withRegs;
  PutNumber(withRegs, 1);
  PutNumber(withRegs, 0);
  PutNumber(withRegs, 6);
  withRegs(1, 7);  // the last of the 7 bits is R[0]
  PutNumber(withRegs, 4);
  PutNumber(withRegs, static_cast<uint32_t>(program.size()));
  for (uint8_t c : program) withRegs.Byte(c);
  s.Raw(0x80 | 0x20 | 0x10, withRegs).Text("abcdef");
  EXPECT_EQ(DecodeStream(s.End()).out, "abcd");
}

TEST(LzFilters, BlockBeyondTheFlushedRangeWaitsForTheNextWindow) {
  // 'a' and runs of 258 reach position 4 194 049 = 1 + 258 x 16256, the first
  // step with fewer than 288 bytes free: the window is flushed there. One run
  // later (window position 3) a record names a block 4 194 056 bytes ahead:
  // past the flushed position, so in the next pass over the window (stream
  // position 8 388 363). The second flush, near the end of that pass, comes
  // before the block is written and must leave the filter alone; the final
  // flush runs it on the marker.
  FilterStream s;
  s.Text("a").Run(258 * 16257);
  PutBits body;
  PutNumber(body, 1);
  PutNumber(body, 4194056);
  PutNumber(body, 10);
  std::vector<uint8_t> program = TruncateProgram(1);
  PutNumber(body, static_cast<uint32_t>(program.size()));
  for (uint8_t c : program) body.Byte(c);
  s.Raw(0xA0, body);
  s.Run(4194056);  // 16256 runs of 'a', then 8 x 'z'
  s.Text("0123456789!");
  Decoded d = DecodeStream(s.End());
  std::string expected = std::string(1 + 258 * 16257 + 258 * 16256, 'a') + "zzzzzzzz" + "0!";
  ASSERT_EQ(d.out.size(), expected.size());
  EXPECT_TRUE(d.out == expected) << "tail: " << d.out.substr(d.out.size() - 12);
}

}  // namespace
}  // namespace kez::test
