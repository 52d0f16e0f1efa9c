// bench_lz_decoder: the LZ decoder alone, in memory, against zlib's inflate
// on the same data and against the plain reference decoder of the tests
// (the steps of the format, one bit peek and one byte at a time).
//
//   bench_lz_decoder [--quick] [--level N] [--runs N] [--only CATEGORY] [--filters]
//
// Each corpus category is packed once by our LZ coder (level 3 by default)
// and by zlib at level 9; decoding is the best of --runs runs, and every run
// checks the output against the input. Printed ratios: ours / zlib inflate
// and ours / plain decoder (MB/s of output; > 1 is faster).
//
// --filters times the native filters alone instead: each on the category it
// is made for, in blocks of the largest size the decoder filters, the input
// made by the encoder's forward transform and every output checked.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/unpack/reference_decoder.cpp"
#include "corpus.h"
#include "pack/archive_writer.h"
#include "pack/filter_encoders.h"
#include "pack/lz_encoder.h"
#include "unpack/lz_decoder.h"
#include "unpack/standard_filters.h"
#if KEZ_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

using namespace kez;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::vector<uint8_t> Pack(int level, const std::vector<uint8_t>& data) {
  LzEncoder enc(level);
  pack::MemorySink sink;
  enc.BeginFile(false, &sink);
  enc.Encode(data.data(), data.size());
  enc.EndFile();
  return sink.bytes;
}

// Best MB/s of `runs`, or 0 when an output differs from the input.
template <typename Decode>
double Time(const std::vector<uint8_t>& original, int runs, Decode decode) {
  std::vector<uint8_t> out(original.size() + 64);
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    std::memset(out.data(), 0, out.size());
    Clock::time_point t0 = Clock::now();
    size_t n = decode(out);
    double s = Seconds(t0, Clock::now());
    if (n != original.size() || std::memcmp(out.data(), original.data(), n) != 0) return 0;
    if (s < best) best = s;
  }
  return original.size() / best / 1e6;
}

const bench::CorpusCategory* Category(const bench::Corpus& corpus, const char* name) {
  for (const bench::CorpusCategory& c : corpus.categories)
    if (c.name == name) return &c;
  return nullptr;
}

// One native filter over a whole category: MB/s of filter output, best of
// `runs`; 0 when an output differs or the data does not suit the filter.
double TimeFilter(const std::vector<uint8_t>& data, StandardFilter filter, uint32_t r0, uint32_t r1,
                  int runs) {
  const bool address = filter == StandardE8 || filter == StandardE8E9;
  const uint32_t blockMax = address ? kAddressFilterLimit - 16 : kDataFilterLimit - 1;
  struct Block {
    uint32_t offset, length;
    std::vector<uint8_t> packed;
  };
  std::vector<Block> blocks;
  for (size_t off = 0; off < data.size(); off += blockMax) {
    uint32_t n = static_cast<uint32_t>(data.size() - off < blockMax ? data.size() - off : blockMax);
    if (filter == StandardRgb) n -= n % (r0 - 3);  // whole rows
    if (filter == StandardAudio || filter == StandardDelta) n -= n % r0;
    if (n == 0) break;
    Block b{static_cast<uint32_t>(off), n, std::vector<uint8_t>(n)};
    const uint8_t* in = data.data() + off;
    bool ok = false;
    switch (filter) {
      case StandardE8: ok = EncodeE8(in, b.packed.data(), n, b.offset, false); break;
      case StandardE8E9: ok = EncodeE8(in, b.packed.data(), n, b.offset, true); break;
      case StandardDelta: ok = EncodeDelta(in, b.packed.data(), n, r0); break;
      case StandardAudio: ok = EncodeAudio(in, b.packed.data(), n, r0); break;
      case StandardRgb: ok = EncodeRgb(in, b.packed.data(), n, r0, r1); break;
      default: break;
    }
    if (!ok) return 0;
    blocks.push_back(std::move(b));
  }
  FilterMachine machine;
  machine.AllocateMemory();
  uint8_t* mem = machine.Memory();
  double best = 1e30;
  uint64_t total = 0;
  for (int r = 0; r < runs; ++r) {
    double seconds = 0;
    total = 0;
    for (const Block& b : blocks) {
      uint32_t regs[8] = {r0, r1, 0, kFilterGlobalAddress, b.length, 0, b.offset, kFilterStackTop};
      Clock::time_point t0 = Clock::now();
      machine.SetMemory(0, b.packed.data(), b.length);
      RunStandardFilter(filter, mem, regs);
      seconds += Seconds(t0, Clock::now());
      uint32_t start = LoadLe32(mem + kFilterGlobalAddress + kGlobalBlockStart);
      if (std::memcmp(mem + start, data.data() + b.offset, b.length) != 0) return 0;
      total += b.length;
    }
    if (seconds < best) best = seconds;
  }
  return total / best / 1e6;
}

int RunFilters(const bench::Corpus& corpus, int runs) {
  struct Case {
    const char* name;
    const char* category;
    StandardFilter filter;
  };
  const Case cases[] = {{"e8", "elf64", StandardE8},       {"e8e9", "pe32", StandardE8E9},
                        {"delta", "audio", StandardDelta}, {"audio", "audio", StandardAudio},
                        {"rgb", "image", StandardRgb}};
  bool ok = true;
  for (const Case& c : cases) {
    const bench::CorpusCategory* cat = Category(corpus, c.category);
    if (!cat) continue;
    const std::vector<uint8_t>& data = cat->data;
    uint32_t sample = data.size() < kDataFilterLimit - 1 ? uint32_t(data.size()) : kDataFilterLimit - 1;
    uint32_t r0 = 0, r1 = 0;
    if (c.filter == StandardAudio || c.filter == StandardDelta) r0 = DetectAudioChannels(data.data(), sample);
    if (c.filter == StandardRgb) {
      RgbRecommendation rgb = DetectRgbWidth(data.data(), sample);
      r0 = rgb.width;
      r1 = rgb.redPosition;
    }
    if ((c.filter == StandardAudio || c.filter == StandardDelta || c.filter == StandardRgb) && r0 == 0) {
      printf("%-6s on %-6s: no parameters found\n", c.name, c.category);
      continue;
    }
    double mbs = TimeFilter(data, c.filter, r0, r1, runs);
    if (mbs == 0) ok = false;
    printf("%-6s on %-6s (r0 %u, r1 %u): %7.1f MB/s%s\n", c.name, c.category, r0, r1, mbs,
           mbs == 0 ? "  MISMATCH" : "");
  }
  printf("outputs %s\n", ok ? "all verified" : "MISMATCH");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 3, runs = 5;
  bool filters = false;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--level") && i + 1 < argc) level = atoi(argv[++i]);
    if (!strcmp(argv[i], "--runs") && i + 1 < argc) runs = atoi(argv[++i]);
    if (!strcmp(argv[i], "--filters")) filters = true;
    if (!strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
  }
  bool quick = bench::QuickRequested(argc, argv);
  bench::Corpus corpus;
  if (!bench::LoadCorpus(quick, corpus)) {
    fprintf(stderr, "bench_lz_decoder: cannot build the corpus\n");
    return 1;
  }
  if (filters) return RunFilters(corpus, runs);
  printf("bench_lz_decoder: %s%s, level %d, best of %d\n", corpus.dir.c_str(),
         quick ? " (quick)" : "", level, runs);
  printf("%-8s %10s %9s %9s %9s %9s %8s %8s\n", "data", "size", "ours", "plain", "zlib", "", "/zlib",
         "/plain");
  bool ok = true;
  double sumOurs = 0, sumPlain = 0, sumZlib = 0, total = 0;
  for (const bench::CorpusCategory& c : corpus.categories) {
    if (only && c.name != only) continue;
    const std::vector<uint8_t>& data = c.data;
    std::vector<uint8_t> packed = Pack(level, data);
    MemoryUnpackStream stream;
    LzDecoder decoder(stream);
    decoder.SetWindow();
    double ours = Time(data, runs, [&](std::vector<uint8_t>& out) {
      stream.SetInput(packed.data(), packed.size());
      stream.SetOutput(out.data(), out.size());
      decoder.TargetSize = static_cast<int64_t>(data.size());
      decoder.Decode(29, false);
      return static_cast<size_t>(stream.Written());
    });
    MemoryUnpackStream refStream;
    test::ReferenceDecoder reference(refStream);
    double plain = Time(data, runs < 2 ? runs : 2, [&](std::vector<uint8_t>& out) {
      refStream.SetInput(packed.data(), packed.size());
      refStream.SetOutput(out.data(), out.size());
      reference.TargetSize = static_cast<int64_t>(data.size());
      reference.Decode(false);
      return static_cast<size_t>(refStream.Written());
    });
    double zlib = 0;
#if KEZ_HAVE_ZLIB
    uLongf zlen = compressBound(data.size());
    std::vector<uint8_t> z(zlen);
    compress2(z.data(), &zlen, data.data(), data.size(), 9);
    zlib = Time(data, runs, [&](std::vector<uint8_t>& out) {
      uLongf n = out.size();
      uncompress(out.data(), &n, z.data(), zlen);
      return static_cast<size_t>(n);
    });
#endif
    if (ours == 0 || plain == 0) ok = false;
    printf("%-8s %10zu %6.1f MB/s %6.1f MB/s %6.1f MB/s %8.2f %8.2f\n", c.name.c_str(), data.size(),
           ours, plain, zlib, zlib > 0 ? ours / zlib : 0.0, plain > 0 ? ours / plain : 0.0);
    // Totals as time: MB / (MB/s).
    double mb = data.size() / 1e6;
    total += mb;
    if (ours > 0) sumOurs += mb / ours;
    if (plain > 0) sumPlain += mb / plain;
    if (zlib > 0) sumZlib += mb / zlib;
  }
  printf("all      %10.0f %6.1f MB/s %6.1f MB/s %6.1f MB/s %8.2f %8.2f\n", total * 1e6,
         total / sumOurs, total / sumPlain, sumZlib > 0 ? total / sumZlib : 0.0,
         sumZlib > 0 ? sumZlib / sumOurs : 0.0, sumPlain / sumOurs);
  printf("outputs %s\n", ok ? "all verified" : "MISMATCH");
  return ok ? 0 : 1;
}
