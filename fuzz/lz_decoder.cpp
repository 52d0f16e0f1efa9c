// Fuzz target for the LZ decoder with its Huffman tables, PPM blocks and
// filter records, over a solid chain of up to three items.
//
// Input: packed bytes, then four parameter bytes at the end:
//   p[0] bits 0-1  items in the chain (1..3); 0: one item, with the native
//                  filters on a filter thread, as kez x and kez t run them
//        bit  2    also run the plain reference decoder and compare
//        bits 3-4  read size of the stream: any, 1..16, 16-byte multiples, odd
//        bits 5-7  target size: large (256 KB), or small values that cut the output
//   p[1], p[2]     split points of the chain (fractions of the packed bytes)
//   p[3]           low byte of the small target sizes
// Every run must stay in bounds (the sanitizers check); with bit 2 both
// decoders must give the same bytes (the thread changes nothing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/unpack/reference_decoder.cpp"
#include "unpack/filter_thread.h"
#include "unpack/lz_decoder.h"

namespace {

// Packed bytes from memory; the output is only counted, and hashed when the
// two decoders are compared, so large outputs cost no buffers.
class HashingStream : public kez::MemoryUnpackStream {
 public:
  explicit HashingStream(bool hash) : hashing_(hash) {}
  void WriteUnpacked(const uint8_t* buffer, uint32_t size) override {
    if (hashing_) {
      for (uint32_t i = 0; i < size; ++i) hash_ = (hash_ ^ buffer[i]) * 0x100000001B3ull;
    }
    written_ += size;
  }
  uint64_t TakeResult() {
    uint64_t r = hash_ ^ (written_ << 40);
    hash_ = 0xCBF29CE484222325ull;
    written_ = 0;
    return r;
  }
  uint64_t WrittenNow() const { return written_; }

 private:
  bool hashing_;
  uint64_t hash_ = 0xCBF29CE484222325ull;
  uint64_t written_ = 0;
};

// Output of one item at most: a stream that keeps producing is stopped here
// rather than by the fuzzer's timeout. Far matches still read the whole
// window; its wrap-around (past 4 MB) is left to the unit tests, as before.
constexpr int64_t kLargeTarget = 256 << 10;

struct Params {
  int items = 1;
  bool filterThread = false;
  bool compare = false;
  int32_t readLimit = 0;
  int64_t target = kLargeTarget;
  size_t split[2] = {0, 0};
};

Params ReadParams(const uint8_t* p, size_t packedSize) {
  Params r;
  r.items = (p[0] & 3) == 0 ? 1 : (p[0] & 3);
  r.filterThread = (p[0] & 3) == 0;
  r.compare = (p[0] & 4) != 0;
  switch ((p[0] >> 3) & 3) {
    case 0: r.readLimit = 0; break;
    case 1: r.readLimit = 1 + (p[3] & 15); break;
    case 2: r.readLimit = 16 * (1 + (p[3] & 63)); break;
    default: r.readLimit = 1 + p[3] * 37; break;
  }
  uint32_t t = (p[0] >> 5) & 7;
  if (t >= 5) r.target = (t - 4) * 97 + p[3];
  size_t a = packedSize * p[1] / 256, b = packedSize * p[2] / 256;
  if (a > b) std::swap(a, b);
  r.split[0] = a;
  r.split[1] = b;
  return r;
}

std::vector<std::vector<uint8_t>> Items(const uint8_t* data, size_t size, const Params& p) {
  std::vector<std::vector<uint8_t>> items;
  size_t cuts[4] = {0, p.split[0], p.split[1], size};
  if (p.items == 1) {
    cuts[1] = cuts[2] = size;
  } else if (p.items == 2) {
    cuts[2] = size;
  }
  for (int i = 0; i < p.items; ++i) {
    items.emplace_back(data + cuts[i], data + cuts[i + 1]);
  }
  return items;
}

std::vector<uint64_t> RunFast(const std::vector<std::vector<uint8_t>>& items, const Params& p) {
  std::vector<uint64_t> results;
  HashingStream stream(p.compare);
  stream.SetReadLimit(p.readLimit);
  kez::FilterThread filters;
  kez::LzDecoder decoder(stream);
  if (p.filterThread) {
    decoder.SetFilterRunner(&filters);
    // Looks for complete blocks often: most outputs here are short.
    decoder.FilterJobStep = 64;
  }
  decoder.SetWindow();
  for (size_t i = 0; i < items.size(); ++i) {
    stream.SetInput(items[i].data(), items[i].size());
    decoder.TargetSize = p.target;
    decoder.Decode(29, i > 0);
    if (stream.WrittenNow() > static_cast<uint64_t>(p.target)) abort();  // never past the target
    results.push_back(stream.TakeResult());
  }
  return results;
}

std::vector<uint64_t> RunReference(const std::vector<std::vector<uint8_t>>& items,
                                   const Params& p) {
  std::vector<uint64_t> results;
  HashingStream stream(true);
  stream.SetReadLimit(p.readLimit);
  kez::test::ReferenceDecoder decoder(stream);
  for (size_t i = 0; i < items.size(); ++i) {
    stream.SetInput(items[i].data(), items[i].size());
    decoder.TargetSize = p.target;
    decoder.Decode(i > 0);
    results.push_back(stream.TakeResult());
  }
  return results;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Filter programs: commands per run and the credit of each input (every
  // input has decoders of its own). Real programs need a few commands per
  // byte; endless ones stop as they would at the format's limits, only
  // sooner, and no longer take most of the time.
  kez::FilterMachine::Limits limits;
  limits.commandsPerRun = 5000;
  limits.startCredit = 100000;
  limits.creditPerByte = 4;
  kez::FilterMachine::SetDefaultLimits(limits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t packed = size - 4;
  Params p = ReadParams(data + packed, packed);
  std::vector<std::vector<uint8_t>> items = Items(data, packed, p);
  std::vector<uint64_t> fast = RunFast(items, p);
  if (p.compare && fast != RunReference(items, p)) abort();
  return 0;
}
