// bench_lz_decoder: the LZ decoder alone, in memory, against zlib's inflate
// on the same data and against the plain reference decoder of the tests
// (the steps of the format, one bit peek and one byte at a time).
//
//   bench_lz_decoder [--quick] [--level N] [--runs N]
//
// Each corpus category is packed once by our LZ coder (level 3 by default)
// and by zlib at level 9; decoding is the best of --runs runs, and every run
// checks the output against the input. Printed ratios: ours / zlib inflate
// and ours / plain decoder (MB/s of output; > 1 is faster).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/unpack/reference_decoder.cpp"
#include "corpus.h"
#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "unpack/lz_decoder.h"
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

}  // namespace

int main(int argc, char** argv) {
  int level = 3, runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--level") && i + 1 < argc) level = atoi(argv[++i]);
    if (!strcmp(argv[i], "--runs") && i + 1 < argc) runs = atoi(argv[++i]);
  }
  bool quick = bench::QuickRequested(argc, argv);
  bench::Corpus corpus;
  if (!bench::LoadCorpus(quick, corpus)) {
    fprintf(stderr, "bench_lz_decoder: cannot build the corpus\n");
    return 1;
  }
  printf("bench_lz_decoder: %s%s, level %d, best of %d\n", corpus.dir.c_str(),
         quick ? " (quick)" : "", level, runs);
  printf("%-8s %10s %9s %9s %9s %9s %8s %8s\n", "data", "size", "ours", "plain", "zlib", "", "/zlib",
         "/plain");
  bool ok = true;
  double sumOurs = 0, sumPlain = 0, sumZlib = 0, total = 0;
  for (const bench::CorpusCategory& c : corpus.categories) {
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
