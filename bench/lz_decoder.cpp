// bench_lz_decoder: the LZ decoder alone, in memory, against zlib's inflate
// on the same data and against the plain reference decoder of the tests
// (the steps of the format, one bit peek and one byte at a time).
//
//   bench_lz_decoder [--quick] [--level N] [--runs N] [--only CATEGORY] [--filters]
//   bench_lz_decoder --tools [--quick] [--levels 1,3,5] [--runs N] [--only CATEGORY] [--keep DIR]
//
// Each corpus category is packed once by our LZ coder (level 3 by default)
// and by zlib at level 9; decoding is the best of --runs runs, and every run
// checks the output against the input. Printed ratios: ours / zlib inflate
// and ours / plain decoder (MB/s of output; > 1 is faster).
//
// --filters times the native filters alone instead: each on the category it
// is made for, in blocks of the largest size the decoder filters, the input
// made by the encoder's forward transform and every output checked.
//
// --tools compares processes instead, as a user sees them: each category is
// written as an archive with one LZ item per level (LZ even where the level
// would pick PPM) and extracted with `kez x -c` to /dev/null, against
// `libdeflate-gunzip -c` and `gzip -d -c` on gzip -9's file of the same
// bytes. The runs are interleaved (--runs rounds, default 11) and each side
// takes its median wall time; a run that fails (a CRC error, for kez) fails
// the benchmark. Target: every level at least as fast as libdeflate-gunzip
// in every category. KEZ_TOOL=path/to/kez overrides the tool's location.
// --keep DIR writes the archives and gzip files there and leaves them, for
// profiling the extraction of one of them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// --- processes against processes -------------------------------------------

extern "C" char** environ;

// Wall time of one run of `args` with standard output on /dev/null; negative
// when it cannot be started or exits with a non-zero status.
double TimeProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Clock::time_point t0 = Clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  double s = Seconds(t0, Clock::now());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// An archive with `data` as one item packed by the LZ encoder at `level`.
std::vector<uint8_t> LzArchive(const std::string& name, const std::vector<uint8_t>& data, int level) {
  std::vector<uint8_t> packed = Pack(level, data);
  pack::ItemHeader item = pack::StoredItem(name, data.data(), data.size());
  item.method = static_cast<uint8_t>(kMethodStored + (level < 1 ? 1 : level > 5 ? 5 : level));
  item.unpackVersion = 29;
  pack::MemorySink sink;
  pack::ArchiveWriter writer(sink);
  writer.WriteMainHeader(pack::MainFields{});
  writer.WriteItem(item, packed.data(), packed.size());
  writer.WriteEnd(pack::EndFields{});
  return std::move(sink.bytes);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int RunTools(const bench::Corpus& corpus, const std::vector<int>& levels, int runs, const char* only,
             const std::string& kez, const char* keep) {
  if (TimeProcess({"libdeflate-gunzip", "-V"}) < 0) {
    fprintf(stderr, "bench_lz_decoder: libdeflate-gunzip is not installed (scripts/setup.sh)\n");
    return 1;
  }
  char templ[] = "/tmp/kez-bench-lzdec-XXXXXX";
  if (keep) {
    if (mkdir(keep, 0755) != 0 && errno != EEXIST) return 1;
  } else if (!mkdtemp(templ)) {
    return 1;
  }
  const std::string tmp = keep ? keep : templ;
  printf("bench_lz_decoder --tools: %s, %s, median of %d interleaved runs, output to /dev/null\n",
         corpus.dir.c_str(), kez.c_str(), runs);
  printf("%-7s %9s %12s %12s", "data", "MB", "libdeflate", "gzip -d");
  for (int level : levels) printf("   level %d (vs libdeflate)", level);
  printf("\n");
  bool ok = true, met = true;
  double worst = 1e30;
  for (const bench::CorpusCategory& c : corpus.categories) {
    if (only && c.name != only) continue;
    const std::string raw = tmp + "/" + c.name;
    if (!WriteFile(raw, c.data)) return 1;
    if (std::system(("gzip -9 -c '" + raw + "' > '" + raw + ".gz'").c_str()) != 0) return 1;
    std::vector<std::string> archives;
    for (int level : levels) {
      archives.push_back(raw + ".l" + std::to_string(level) + ".kez");
      if (!WriteFile(archives.back(), LzArchive(c.name, c.data, level))) return 1;
    }
    std::vector<double> ld, gz;
    std::vector<std::vector<double>> ours(levels.size());
    bool failed = false;
    for (int r = 0; r < runs && !failed; ++r) {
      double t = TimeProcess({"libdeflate-gunzip", "-c", raw + ".gz"});
      double g = TimeProcess({"gzip", "-d", "-c", raw + ".gz"});
      failed |= t < 0 || g < 0;
      ld.push_back(t);
      gz.push_back(g);
      for (size_t i = 0; i < levels.size(); ++i) {
        double k = TimeProcess({kez, "x", "-q", "-c", archives[i]});
        failed |= k < 0;
        ours[i].push_back(k);
      }
    }
    if (failed) {
      printf("%-7s a run FAILED\n", c.name.c_str());
      ok = false;
      continue;
    }
    const double mb = c.data.size() / 1e6;
    const double ldTime = Median(ld);
    printf("%-7s %9.1f %7.0f MB/s %7.0f MB/s", c.name.c_str(), mb, mb / ldTime, mb / Median(gz));
    for (size_t i = 0; i < levels.size(); ++i) {
      double t = Median(ours[i]);
      double ratio = ldTime / t;
      worst = std::min(worst, ratio);
      met &= ratio >= 1.0;
      printf("   %7.0f MB/s (%5.2fx)", mb / t, ratio);
    }
    printf("\n");
    fflush(stdout);
  }
  if (!keep) std::system(("rm -rf '" + tmp + "'").c_str());
  printf("target: every level and category at least as fast as libdeflate-gunzip: slowest %.2fx  %s\n",
         worst, met ? "met" : "MISSED");
  return ok ? (met ? 0 : 2) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int level = 3, runs = 5;
  bool filters = false, tools = false;
  std::vector<int> levels = {1, 3, 5};
  const char* only = nullptr;
  const char* keep = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--keep") && i + 1 < argc) keep = argv[++i];
    if (!strcmp(argv[i], "--level") && i + 1 < argc) level = atoi(argv[++i]);
    if (!strcmp(argv[i], "--runs") && i + 1 < argc) runs = atoi(argv[++i]);
    if (!strcmp(argv[i], "--filters")) filters = true;
    if (!strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
    if (!strcmp(argv[i], "--tools")) tools = true;
    if (!strcmp(argv[i], "--levels") && i + 1 < argc) {
      levels.clear();
      for (const char* p = argv[++i]; *p;) {
        levels.push_back(atoi(p));
        while (*p && *p != ',') ++p;
        if (*p) ++p;
      }
    }
  }
  bool runsGiven = false;
  for (int i = 1; i < argc; ++i) runsGiven |= !strcmp(argv[i], "--runs");
  bool quick = bench::QuickRequested(argc, argv);
  bench::Corpus corpus;
  if (!bench::LoadCorpus(quick, corpus)) {
    fprintf(stderr, "bench_lz_decoder: cannot build the corpus\n");
    return 1;
  }
  if (filters) return RunFilters(corpus, runs);
  if (tools) {
    const char* tool = std::getenv("KEZ_TOOL");
    std::string kez = tool ? tool : std::filesystem::absolute(std::filesystem::path(argv[0]).parent_path() /
                                                              "../src/kez").string();
    return RunTools(corpus, levels, runsGiven ? runs : 11, only, kez, keep);
  }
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
