// The fast decoder against the plain reference decoder on many streams:
// random bytes, random (nonsense) code length sets, well-formed generated
// streams with every symbol kind, filter records and solid chains, small and
// odd read sizes, target sizes below the output, and one stream long enough to
// wrap the window with matches of nearly the window size. The fast decoder
// runs twice: filtering at the flush, and with a filter thread that starts
// the jobs of every complete block at once.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "os/fault_injection.h"
#include "reference_decoder.h"
#include "stream_generator.h"
#include "unpack/filter_thread.h"
#include "unpack_test_util.h"

namespace kez::test {
namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> outputs;
  std::vector<int64_t> written;
  uint32_t windowPos = 0, flushedPos = 0, lastDistance = 0, lastLength = 0;
  uint32_t old[4] = {};
  bool tablesRead = false;
  uint64_t commandsRun = 0;
};

struct Scenario {
  std::vector<std::vector<uint8_t>> items;
  std::vector<int64_t> targets;
  int32_t readLimit = 0;
  // Output kept for the comparison (beyond it bytes are only counted).
  int64_t keep = 1 << 21;
};

// One fast and one reference decoder for a whole test, as the extraction
// driver keeps one decoder for a run: every scenario starts with a non-solid
// item, and both decoders have seen the same scenarios before (a stream may
// copy from window bytes it never wrote).
struct Decoders {
  MemoryUnpackStream fastStream, asideStream, refStream;
  LzDecoder fast{fastStream};
  FilterThread thread{FilterThread::kMaxThreads};
  LzDecoder aside{asideStream};
  ReferenceDecoder ref{refStream};
  Decoders() {
    fast.SetWindow();
    aside.SetWindow();
    aside.SetFilterRunner(&thread);
    aside.FilterJobStep = 1;
  }
};

Outcome RunFast(LzDecoder& d, MemoryUnpackStream& stream, const Scenario& s) {
  Outcome o;
  stream.SetReadLimit(s.readLimit);
  for (size_t i = 0; i < s.items.size(); ++i) {
    std::vector<uint8_t> out(static_cast<size_t>(std::min<int64_t>(s.targets[i], s.keep)) + 4096);
    stream.SetInput(s.items[i].data(), s.items[i].size());
    stream.SetOutput(out.data(), out.size());
    d.TargetSize = s.targets[i];
    d.Decode(29, i > 0);
    out.resize(std::min<uint64_t>(stream.Written(), out.size()));
    o.outputs.push_back(out);
    o.written.push_back(d.WrittenSize);
  }
  o.windowPos = d.WindowPos() & kWindowMask;
  o.flushedPos = d.FlushedPos() & kWindowMask;
  o.lastDistance = d.LastDistance();
  o.lastLength = d.LastLength();
  for (int i = 0; i < 4; ++i) o.old[i] = d.OldDistances()[i];
  o.tablesRead = d.TablesRead();
  o.commandsRun = d.Machine().CommandsRun();
  return o;
}

Outcome RunFast(Decoders& ds, const Scenario& s) { return RunFast(ds.fast, ds.fastStream, s); }

Outcome RunReference(Decoders& ds, const Scenario& s) {
  Outcome o;
  MemoryUnpackStream& stream = ds.refStream;
  ReferenceDecoder& d = ds.ref;
  stream.SetReadLimit(s.readLimit);
  for (size_t i = 0; i < s.items.size(); ++i) {
    std::vector<uint8_t> out(static_cast<size_t>(std::min<int64_t>(s.targets[i], s.keep)) + 4096);
    stream.SetInput(s.items[i].data(), s.items[i].size());
    stream.SetOutput(out.data(), out.size());
    d.TargetSize = s.targets[i];
    d.Decode(i > 0);
    out.resize(std::min<uint64_t>(stream.Written(), out.size()));
    o.outputs.push_back(out);
    o.written.push_back(d.WrittenSize);
  }
  o.windowPos = d.WindowPos & kWindowMask;
  o.flushedPos = d.FlushedPos & kWindowMask;
  o.lastDistance = d.LastDistance;
  o.lastLength = d.LastLength;
  for (int i = 0; i < 4; ++i) o.old[i] = d.OldDistances[i];
  o.tablesRead = d.TablesRead;
  return o;
}

void ExpectSameAs(const Outcome& fast, const Outcome& ref, const std::string& what) {
  ASSERT_EQ(fast.outputs.size(), ref.outputs.size());
  for (size_t i = 0; i < fast.outputs.size(); ++i) {
    ASSERT_EQ(fast.outputs[i].size(), ref.outputs[i].size()) << what << " item " << i;
    ASSERT_TRUE(fast.outputs[i] == ref.outputs[i]) << what << " item " << i;
    ASSERT_EQ(fast.written[i], ref.written[i]) << what << " item " << i;
  }
  EXPECT_EQ(fast.windowPos, ref.windowPos) << what;
  EXPECT_EQ(fast.flushedPos, ref.flushedPos) << what;
  EXPECT_EQ(fast.lastDistance, ref.lastDistance) << what;
  EXPECT_EQ(fast.lastLength, ref.lastLength) << what;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fast.old[i], ref.old[i]) << what;
  EXPECT_EQ(fast.tablesRead, ref.tablesRead) << what;
}

void ExpectSame(Decoders& ds, const Scenario& s, const std::string& what) {
  Outcome fast = RunFast(ds, s);
  Outcome ref = RunReference(ds, s);
  ExpectSameAs(fast, ref, what);
  if (::testing::Test::HasFatalFailure()) return;
  Outcome aside = RunFast(ds.aside, ds.asideStream, s);
  ExpectSameAs(aside, ref, what + " (filter thread)");
  // The same filter work, run or taken from the thread.
  EXPECT_EQ(aside.commandsRun, fast.commandsRun) << what;
}

int32_t RandomReadLimit(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return 1 + static_cast<int32_t>(rng() % 40);
    case 2: return 16 * (1 + static_cast<int32_t>(rng() % 64));
    default: return 1 + static_cast<int32_t>(rng() % 5000);
  }
}

TEST(LzDifferential, RandomBytes) {
  auto ds = std::make_unique<Decoders>();
  std::mt19937 rng(1234);
  for (int iter = 0; iter < 300; ++iter) {
    Scenario s;
    size_t size = 1 + rng() % 3000;
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    // Mostly LZ blocks; PPM ones with a small pool only.
    if (rng() % 8 != 0) {
      bytes[0] &= 0x7F;
    } else if (size > 2) {
      bytes[0] |= 0xA0;
      bytes[1] &= 1;
    }
    s.items.push_back(bytes);
    s.targets.push_back(rng() % 5 == 0 ? rng() % 200 : 1 << 20);
    s.readLimit = RandomReadLimit(rng);
    ExpectSame(*ds, s, "random bytes " + std::to_string(iter));
    if (HasFatalFailure()) return;
  }
}

TEST(LzDifferential, NonsenseLengthSets) {
  auto ds = std::make_unique<Decoders>();
  std::mt19937 rng(99);
  for (int iter = 0; iter < 200; ++iter) {
    PutBits out;
    std::vector<uint8_t> lengths;
    for (uint32_t n : {299u, 60u, 17u, 28u}) {
      std::vector<uint8_t> l = RandomAnyLengths(rng, n);
      lengths.insert(lengths.end(), l.begin(), l.end());
    }
    PutTables(out, lengths, false);
    for (int i = 0; i < 2000; ++i) out(rng() & 0xFF, 8);
    Scenario s;
    s.items.push_back(out.Bytes());
    s.targets.push_back(1 << 20);
    s.readLimit = RandomReadLimit(rng);
    ExpectSame(*ds, s, "nonsense lengths " + std::to_string(iter));
    if (HasFatalFailure()) return;
  }
}

// A solid chain of well-formed items.
Scenario GeneratedScenario(uint32_t seed, int items, int opsPerItem) {
  StreamGenerator g(seed);
  std::mt19937& rng = g.Rng();
  Scenario s;
  bool tablesNeeded = true;
  uint32_t filterNumbers = 0;
  for (int item = 0; item < items; ++item) {
    if (tablesNeeded) g.Tables(false);
    for (int op = 0; op < opsPerItem; ++op) {
      uint32_t r = rng() % 1000;
      if (r < 3) {
        g.NewBlock();
      } else if (r < 5) {
        bool isNew = filterNumbers == 0 || rng() % 3 == 0;
        uint32_t number = isNew ? filterNumbers++ : rng() % filterNumbers;
        uint32_t kinds[] = {1, 2, 3, 4, 5, 6};
        uint32_t kind = kinds[rng() % 6];
        g.StandardFilterRecord(number, isNew, kind, rng() % 300, 16 + rng() % 4000);
      } else {
        g.RandomOp();
      }
    }
    tablesNeeded = rng() % 2 == 0;
    g.EndOfFile(tablesNeeded);
    s.items.push_back(g.TakeItem());
    s.targets.push_back(rng() % 6 == 0 ? static_cast<int64_t>(rng() % 5000) : 1 << 24);
  }
  s.readLimit = RandomReadLimit(rng);
  return s;
}

TEST(LzDifferential, GeneratedSolidChains) {
  auto ds = std::make_unique<Decoders>();
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    Scenario s = GeneratedScenario(seed, 1 + seed % 3, 500 + static_cast<int>(seed % 7) * 300);
    ExpectSame(*ds, s, "generated seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

// Runs the jobs on the calling thread and inverts their output, so that the
// bytes the decoder took from a job show.
class InvertingRunner : public FilterJobRunner {
 public:
  uint64_t Submit(const FilterJob& job) override {
    RunFilterJob(job, scratch_.data());
    for (uint32_t i = 0; i < job.length; ++i) job.output[i] ^= 0xFF;
    bytes += job.length;
    return jobs++;
  }
  void WaitForAll() override {}
  uint64_t jobs = 0, bytes = 0;

 private:
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(kFilterMemoryAllocation);
};

TEST(LzDifferential, FlushTakesTheOutputOfTheJobs) {
  // Image and audio filters (filter numbers 0 and 1) on blocks of a long
  // stream: a decoder with the inverting runner puts out exactly the
  // inverted job output where the plain one puts out the filtered block.
  // (The machine then holds inverted bytes too, which only a filter that
  // reads bytes it has not written would notice: there is none here.)
  StreamGenerator g(31);
  std::mt19937& rng = g.Rng();
  g.Tables(false, true);
  for (int op = 0; op < 400000; ++op) {
    if (op % 2000 == 1000) {
      uint32_t kind = op % 4000 == 1000 ? StandardRgb : StandardAudio;
      g.StandardFilterRecord(kind == StandardRgb ? 0 : 1, op < 4000, kind, rng() % 200, 1000 + rng() % 30000);
    }
    g.RandomOp();
  }
  g.EndOfFile(false);
  Scenario s;
  s.items.push_back(g.TakeItem());
  s.targets.push_back(64 << 20);
  s.keep = 64 << 20;
  Decoders plain;
  Outcome expected = RunFast(plain, s);
  InvertingRunner runner;
  plain.aside.SetFilterRunner(&runner);
  plain.aside.FilterJobStep = 4096;
  Outcome inverted = RunFast(plain.aside, plain.asideStream, s);
  ASSERT_EQ(inverted.outputs[0].size(), expected.outputs[0].size());
  EXPECT_GT(expected.outputs[0].size(), 2u * kWindowSize) << "the stream should wrap the window";
  uint64_t inverse = 0, other = 0;
  for (size_t i = 0; i < expected.outputs[0].size(); ++i) {
    uint8_t x = expected.outputs[0][i] ^ inverted.outputs[0][i];
    inverse += x == 0xFF;
    other += x != 0 && x != 0xFF;
  }
  EXPECT_GT(runner.jobs, 50u);
  EXPECT_EQ(other, 0u);
  // Every job's output is taken.
  EXPECT_EQ(inverse, runner.bytes);
  EXPECT_EQ(inverted.commandsRun, expected.commandsRun);
}

TEST(LzDifferential, FilterThreadsTheSystemRefuses) {
  // No thread (the jobs run inside Submit) or one of the two: the same
  // output, the waiting jobs taken by the flush.
  for (int refusedFrom : {1, 2}) {
    os::ClearFaults();
    os::InjectFault(os::FaultKind::Thread, refusedFrom, 0, os::FaultMode::FromThenOn);
    auto ds = std::make_unique<Decoders>();
    for (uint32_t seed = 200; seed < 230; ++seed) {
      Scenario s = GeneratedScenario(seed, 2, 2000);
      ExpectSame(*ds, s, "threads refused from " + std::to_string(refusedFrom) + ", seed " + std::to_string(seed));
      if (HasFatalFailure()) break;
    }
    EXPECT_EQ(os::FaultsTaken(), 3 - refusedFrom) << refusedFrom;
    os::ClearFaults();
    if (HasFatalFailure()) return;
  }
}

TEST(LzDifferential, WrapsTheWindowWithFarMatches) {
  auto ds = std::make_unique<Decoders>();
  // Long matches (slots of 16 and 18 extra bits, lengths near the maximum)
  // move the output past 4 MB several times; distances near the window size
  // read the oldest bytes just ahead of the write position.
  StreamGenerator g(7);
  std::mt19937& rng = g.Rng();
  g.Tables(false, true);
  for (int i = 0; i < 70000; ++i) {
    uint32_t r = rng() % 10;
    if (r < 6) {
      g.LongMatch(24 + rng() % 4);
    } else if (r < 8) {
      g.RandomOp();
    } else {
      g.Literal();
    }
  }
  g.EndOfFile(false);
  Scenario s;
  s.items.push_back(g.TakeItem());
  s.targets.push_back(64 << 20);
  s.keep = 32 << 20;
  ExpectSame(*ds, s, "window wrap");
  Decoders again;
  Outcome o = RunFast(again, s);
  EXPECT_GT(o.outputs[0].size(), 2u * kWindowSize) << "the stream should wrap the window";
}

TEST(LzDifferential, MatchesReadTheOldestBytesJustAfterAMatch) {
  // Wide copies write past the end of a match and put the bytes back; a
  // match right after it at a distance of nearly the window size reads
  // exactly those bytes, the oldest of the window.
  auto ds = std::make_unique<Decoders>();
  StreamGenerator g(11);
  std::mt19937& rng = g.Rng();
  g.Tables(false, true);
  for (int i = 0; i < 60000; ++i) {
    if (rng() % 3 == 0) {
      g.Literal();
    } else {
      g.LongMatch(20 + rng() % 8);
    }
  }
  for (int i = 0; i < 3000; ++i) {
    // A match of a short or long distance (16 and more: the widest copy),
    // then one that starts with the bytes the first one's copy overshot.
    // (A long match with random low bits first while a low-distance repeat
    // is running.)
    while (!g.MatchAt(rng() % 28, 16 + rng() % 5000)) g.LongMatch(20);
    while (!g.MatchAt(rng() % 28, kWindowSize - rng() % 40)) g.LongMatch(20);
    // A literal, then a match that starts with the byte after it.
    g.Literal();
    while (!g.MatchAt(rng() % 28, kWindowSize - rng() % 3)) g.LongMatch(20);
  }
  g.EndOfFile(false);
  Scenario s;
  s.items.push_back(g.TakeItem());
  s.targets.push_back(64 << 20);
  s.keep = 32 << 20;
  ExpectSame(*ds, s, "matches at the window's size");
  Decoders again;
  Outcome o = RunFast(again, s);
  EXPECT_GT(o.outputs[0].size(), uint64_t{kWindowSize}) << "the stream should wrap the window";
}

}  // namespace
}  // namespace kez::test
