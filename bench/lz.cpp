// bench_lz: the LZ encoder and decoder against gzip, bzip2, xz and zstd on the
// benchmark corpus (corpus.h), all in one run.
//
//   bench_lz [--quick] [--levels 1,3,5] [--runs N] [--compress-runs N] [--no-tools]
//   bench_lz --segments [--levels ...]   only the size cost of segments
//
// Each corpus category is one item (non-solid). For every level the run
// prints the packed size, the compression speed and the decoding speed, and
// ratios against the tools on the same data: size ratio = our size / tool
// size (below 1 is smaller), speed ratio = our MB/s / tool MB/s. Decoding is
// timed in memory, and every run checks the output against the input; the
// tools are timed as processes on files in a temporary folder (in the page
// cache), decoding to /dev/null. The decoding runs are interleaved, category
// by category: every level of ours, then gzip -d and xz -d, --runs times
// (default 5), and each takes its best run, so that all sides see the same
// machine when its speed drifts.
//
// Compression is timed as processor time (this thread for ours, the child
// processes for the tools), interleaved too: per category every level, then
// every tool, --compress-runs times (default 3), medians taken.
//
// Targets checked at the end: levels in order; random data at every level at
// most 2x level 1's time; the default level at most gzip -6's time at no more
// than 0.80x its size, level 1 at most half of gzip -6's time, level 5 at
// most xz -9 -T1's time; level 5 on the x86 categories at most 1.05x the size
// of xz -9 as one item and at most 1.15x with every file its own item (against
// xz -9 of the whole category; xz -9 of every file on its own is printed
// beside it, the like-for-like comparison for a non-solid archive);
// decoding at least 1.5x gzip -d and as fast as libdeflate-gunzip, the best
// level at most 0.85x the size of gzip -9, decoder heap at most the 4 MB
// window plus 2 MB.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "corpus.h"
#include "crypt/crc32.h"
#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "unpack/lz_decoder.h"
#include "unpack/lz_decoder_io.h"

namespace {

using namespace kez;
using namespace kez::bench;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Tool {
  const char* name;
  const char* compress;    // command prefix, input file appended, output to stdout
  const char* decompress;  // nullptr: not timed
  const char* ext;
  bool present = false;
  uint64_t size = 0;
  double compressSeconds = 0;  // processor time, sum of the categories' medians
  double decompressSeconds = 0;
  std::vector<uint64_t> perCategory{};
  std::vector<double> perCategorySeconds{};
};

// Processor time of the finished child processes (user + system).
double ChildSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr int kDefaultLevel = 3;

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool HaveCommand(const char* name) {
  return Run(std::string("command -v ") + name + " > /dev/null 2>&1");
}

struct LevelResult {
  int level = 0;
  uint64_t packed = 0;
  double encodeSeconds = 0;
  double decodeSeconds = 0;
  std::vector<uint64_t> perCategory;
  std::vector<double> perCategorySeconds;
  size_t encoderMemory = 0;
};

// Processor time of this thread: the comparisons between our own levels use
// it, so that a busy machine's scheduling does not reorder them.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

std::vector<uint8_t> Pack(int level, const std::vector<uint8_t>& data, double* seconds,
                          size_t* memory, double* cpuSeconds = nullptr) {
  pack::MemorySink sink;
  double c0 = ThreadSeconds();
  Clock::time_point t0 = Clock::now();
  LzEncoder enc(level);
  enc.BeginFile(false, &sink);
  enc.Encode(data.data(), data.size());
  enc.EndFile();
  Clock::time_point t1 = Clock::now();
  *seconds += Seconds(t0, t1);
  if (cpuSeconds) *cpuSeconds += ThreadSeconds() - c0;
  size_t m = enc.MemoryUse();
  if (m > *memory) *memory = m;
  return std::move(sink.bytes);
}

// One timed decoding into `out`; false when it gives other bytes.
bool Unpack(const std::vector<uint8_t>& packed, const std::vector<uint8_t>& original,
            std::vector<uint8_t>& out, double* seconds, size_t* heap) {
  MemoryUnpackStream stream(packed.data(), packed.size(), out.data(), out.size());
  size_t before = HeapInUse();
  Clock::time_point t0 = Clock::now();
  LzDecoder decoder(stream);
  decoder.SetWindow();
  decoder.TargetSize = static_cast<int64_t>(original.size());
  decoder.Decode(29, false);
  Clock::time_point t1 = Clock::now();
  size_t used = HeapInUse() - before;
  if (used > *heap) *heap = used;
  *seconds = Seconds(t0, t1);
  return stream.Written() == original.size() &&
         std::memcmp(out.data(), original.data(), original.size()) == 0;
}

size_t PackedSize(int level, const std::vector<uint8_t>& data, uint32_t segment) {
  pack::MemorySink sink;
  LzEncoder enc(level, segment);
  enc.BeginFile(false, &sink);
  enc.Encode(data.data(), data.size());
  enc.EndFile();
  return sink.bytes.size();
}

// What cutting the stream into segments (parsed each on its own, for
// threads) costs in size: each category, and the whole corpus as one item,
// with the default segments against one segment for all of it.
void SegmentLoss(const Corpus& corpus, const std::vector<int>& levels) {
  std::vector<uint8_t> all;
  for (const CorpusCategory& c : corpus.categories) all.insert(all.end(), c.data.begin(), c.data.end());
  std::printf("\nsegments: size with the default segments / with one segment for the whole input\n");
  std::printf("%-10s", "level");
  for (const CorpusCategory& c : corpus.categories) std::printf(" %9s", c.name.c_str());
  std::printf(" %9s\n", "all");
  for (int level : levels) {
    std::printf("%-10d", level);
    auto one = [&](const std::vector<uint8_t>& data) {
      uint32_t whole = data.size() < (64u << 10) ? (64u << 10) : static_cast<uint32_t>(data.size());
      size_t cut = PackedSize(level, data, 0), uncut = PackedSize(level, data, whole);
      std::printf(" %9.4f", static_cast<double>(cut) / static_cast<double>(uncut));
    };
    for (const CorpusCategory& c : corpus.categories) one(c.data);
    one(all);
    std::printf("\n");
  }
}

std::vector<int> ParseLevels(const char* s) {
  std::vector<int> v;
  for (const char* p = s; *p; p++) {
    if (*p >= '1' && *p <= '5') v.push_back(*p - '0');
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = QuickRequested(argc, argv);
  bool tools = true;
  bool segments = false;
  int runs = 5;
  int compressRuns = 3;
  std::vector<int> levels = {1, 2, 3, 4, 5};
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--no-tools") == 0) tools = false;
    if (std::strcmp(argv[i], "--segments") == 0) segments = true;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--compress-runs") == 0 && i + 1 < argc)
      compressRuns = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--levels") == 0 && i + 1 < argc) levels = ParseLevels(argv[++i]);
  }
  if (runs < 1) runs = 1;
  if (compressRuns < 1) compressRuns = 1;

  Corpus corpus;
  if (!LoadCorpus(quick, corpus)) {
    std::fprintf(stderr, "bench_lz: no corpus\n");
    return 1;
  }
  if (segments) {
    SegmentLoss(corpus, levels);
    return 0;
  }
  const double totalMb = corpus.TotalSize() / 1048576.0;
  std::printf("bench_lz: corpus %s%s, %.1f MB in %zu categories; crc %s; decode best of %d\n",
              corpus.dir.c_str(), quick ? " (quick: first tenth)" : "", totalMb,
              corpus.categories.size(), CrcImplementationName(), runs);
#if defined(__clang__)
  std::printf("build: clang %s\n", __clang_version__);
#elif defined(__GNUC__)
  std::printf("build: gcc %s\n", __VERSION__);
#endif

  // --- the tools -------------------------------------------------------------
  std::vector<Tool> toolList = {
      {"gzip -6", "gzip -6 -c", nullptr, "6.gz"},
      {"gzip -9", "gzip -9 -c", "gzip -d -c", "gz"},
      {"bzip2 -9", "bzip2 -9 -c", nullptr, "bz2"},
      {"xz -9", "xz -9 -T1 -c", "xz -d -c", "xz"},
      {"zstd -19", "zstd -19 -T1 -q -c", "zstd -d -q -c", "zst"},
      // The fastest inflater at hand, on gzip -9's files.
      {"libdeflate-gunzip", "gzip -9 -c", "libdeflate-gunzip -c", "ld.gz"},
  };
  std::string tmp;
  if (tools) {
    char templ[] = "/tmp/kez-bench-lz-XXXXXX";
    if (!mkdtemp(templ)) {
      std::fprintf(stderr, "bench_lz: no temporary folder\n");
      return 1;
    }
    tmp = templ;
    for (const CorpusCategory& c : corpus.categories) {
      FILE* f = std::fopen((tmp + "/" + c.name).c_str(), "wb");
      if (!f || std::fwrite(c.data.data(), 1, c.data.size(), f) != c.data.size()) return 1;
      std::fclose(f);
    }
    for (Tool& t : toolList) {
      std::string cmd = t.name;
      cmd = cmd.substr(0, cmd.find(' '));
      t.present = HaveCommand(cmd.c_str());
      if (!t.present) std::printf("%-9s not installed, skipped\n", t.name);
      t.perCategory.assign(corpus.categories.size(), 0);
      t.perCategorySeconds.assign(corpus.categories.size(), 0);
    }
  }
  auto tool = [&](const char* name) -> const Tool* {
    for (const Tool& t : toolList)
      if (std::strcmp(t.name, name) == 0 && t.present) return &t;
    return nullptr;
  };

  bool allOk = true;

  // --- compression, interleaved ----------------------------------------------
  // Per category: every level of ours, then every tool, compressRuns times;
  // each side's median processor time counts.
  std::vector<LevelResult> results;
  std::vector<std::vector<std::vector<uint8_t>>> packedItems(levels.size());  // [level][category]
  for (int level : levels) {
    LevelResult r;
    r.level = level;
    r.perCategory.assign(corpus.categories.size(), 0);
    r.perCategorySeconds.assign(corpus.categories.size(), 0);
    results.push_back(r);
  }
  for (size_t ci = 0; ci < corpus.categories.size(); ci++) {
    const CorpusCategory& c = corpus.categories[ci];
    std::vector<std::vector<double>> ours(results.size()), theirs(toolList.size());
    for (int run = 0; run < compressRuns; run++) {
      for (size_t li = 0; li < results.size(); li++) {
        LevelResult& r = results[li];
        double wall = 0, cpu = 0;
        std::vector<uint8_t> packed = Pack(r.level, c.data, &wall, &r.encoderMemory, &cpu);
        ours[li].push_back(cpu);
        if (run == 0) {
          r.perCategory[ci] = packed.size();
          r.packed += packed.size();
          packedItems[li].push_back(std::move(packed));
        }
      }
      for (size_t ti = 0; ti < toolList.size() && tools; ti++) {
        Tool& t = toolList[ti];
        if (!t.present) continue;
        std::string in = tmp + "/" + c.name;
        std::string out = in + "." + t.ext;
        double c0 = ChildSeconds();
        if (!Run(std::string(t.compress) + " '" + in + "' > '" + out + "'")) return 1;
        theirs[ti].push_back(ChildSeconds() - c0);
        if (run == 0) {
          std::error_code ec;
          t.perCategory[ci] = fs::file_size(out, ec);
          t.size += t.perCategory[ci];
        }
      }
    }
    for (size_t li = 0; li < results.size(); li++) {
      results[li].perCategorySeconds[ci] = Median(ours[li]);
      results[li].encodeSeconds += results[li].perCategorySeconds[ci];
    }
    for (size_t ti = 0; ti < toolList.size(); ti++) {
      if (!toolList[ti].present) continue;
      toolList[ti].perCategorySeconds[ci] = Median(theirs[ti]);
      toolList[ti].compressSeconds += toolList[ti].perCategorySeconds[ci];
    }
  }
  std::printf("compression, median processor time of %d interleaved runs per category\n", compressRuns);
  for (const Tool& t : toolList) {
    if (!t.present) continue;
    std::printf("%-9s %7.2f%%  compress %6.2f MB/s\n", t.name, 100.0 * t.size / corpus.TotalSize(),
                totalMb / t.compressSeconds);
  }
  for (const LevelResult& r : results) {
    std::printf("level %d   %7.2f%%  compress %6.2f MB/s  encoder %.0f MB\n", r.level,
                100.0 * r.packed / corpus.TotalSize(), totalMb / r.encodeSeconds,
                r.encoderMemory / 1048576.0);
  }
  std::fflush(stdout);

  // --- decoding, interleaved ------------------------------------------------
  size_t decoderHeap = 0;
  for (size_t ci = 0; ci < corpus.categories.size(); ci++) {
    const CorpusCategory& c = corpus.categories[ci];
    std::vector<uint8_t> out(c.data.size() + 64);
    std::vector<double> bestOurs(results.size(), 1e30);
    std::vector<double> bestTool(toolList.size(), 1e30);
    std::vector<bool> failed(results.size(), false);
    for (int run = 0; run < runs; run++) {
      for (size_t li = 0; li < results.size(); li++) {
        if (failed[li]) continue;
        double s = 0;
        if (!Unpack(packedItems[li][ci], c.data, out, &s, &decoderHeap)) {
          std::printf("level %d: %s DOES NOT ROUND-TRIP\n", results[li].level, c.name.c_str());
          failed[li] = true;
          allOk = false;
        }
        if (s < bestOurs[li]) bestOurs[li] = s;
      }
      for (size_t ti = 0; ti < toolList.size(); ti++) {
        const Tool& t = toolList[ti];
        if (!t.present || !t.decompress) continue;
        std::string file = tmp + "/" + c.name + "." + t.ext;
        Clock::time_point d0 = Clock::now();
        if (!Run(std::string(t.decompress) + " '" + file + "' > /dev/null")) return 1;
        double s = Seconds(d0, Clock::now());
        if (s < bestTool[ti]) bestTool[ti] = s;
      }
    }
    for (size_t li = 0; li < results.size(); li++) results[li].decodeSeconds += bestOurs[li];
    for (size_t ti = 0; ti < toolList.size(); ti++)
      if (toolList[ti].present && toolList[ti].decompress) toolList[ti].decompressSeconds += bestTool[ti];
  }
  if (!tmp.empty()) Run("rm -rf '" + tmp + "'");
  std::printf("\ndecompression, best of %d interleaved runs per category\n", runs);
  for (const Tool& t : toolList)
    if (t.present && t.decompress) std::printf("%-9s decompress %7.2f MB/s\n", t.name, totalMb / t.decompressSeconds);
  for (const LevelResult& r : results)
    std::printf("level %d   decompress %7.2f MB/s\n", r.level, totalMb / r.decodeSeconds);

  // --- ratios ---------------------------------------------------------------
  const char* sizeTools[] = {"gzip -6", "gzip -9", "bzip2 -9", "xz -9", "zstd -19"};
  std::printf("\nsize ratio (ours / tool; < 1 is smaller) and compression speed ratio (ours / tool)\n");
  std::printf("level ");
  for (const char* n : sizeTools) std::printf("| %-19s", n);
  std::printf("\n");
  for (const LevelResult& r : results) {
    std::printf("%-5d ", r.level);
    for (const char* n : sizeTools) {
      const Tool* t = tool(n);
      if (!t) {
        std::printf("| %-19s", "-");
        continue;
      }
      double speed = (totalMb / r.encodeSeconds) / (totalMb / t->compressSeconds);
      std::printf("| size %5.3f spd %5.2f ", double(r.packed) / t->size, speed);
    }
    std::printf("\n");
  }
  std::printf("\ndecompression speed ratio (ours / tool; > 1 is faster)\n");
  for (const LevelResult& r : results) {
    std::printf("level %d", r.level);
    for (const char* n : {"gzip -9", "xz -9", "zstd -19", "libdeflate-gunzip"}) {
      const Tool* t = tool(n);
      std::string shown = std::string(n);
      shown = shown.find(' ') == std::string::npos ? shown : shown.substr(0, shown.find(' ')) + " -d";
      if (t && t->decompressSeconds > 0)
        std::printf("  vs %s: %5.2f", shown.c_str(), t->decompressSeconds / r.decodeSeconds);
    }
    std::printf("\n");
  }

  // Per category at the best level run.
  const LevelResult& best = results.back();
  std::printf("\nlevel %d by category (packed %% of input)\n", best.level);
  for (size_t i = 0; i < corpus.categories.size(); i++) {
    std::printf("  %-7s %7.2f%%\n", corpus.categories[i].name.c_str(),
                100.0 * best.perCategory[i] / corpus.categories[i].data.size());
  }

  // Per category and level against gzip -6 and xz -9: processor time and
  // size, ours / theirs.
  const Tool* gz6 = tool("gzip -6");
  const Tool* xz9 = tool("xz -9");
  if (gz6 || xz9) {
    std::printf("\nby category: time and size, ours / tool (time < 1 is faster, size < 1 is smaller)\n");
    for (size_t i = 0; i < corpus.categories.size(); i++) {
      for (const LevelResult& r : results) {
        std::printf("  %-7s L%d", corpus.categories[i].name.c_str(), r.level);
        for (const Tool* t : {gz6, xz9}) {
          if (!t || t->perCategory[i] == 0) continue;
          std::printf("  | %-7s time %6.3f size %5.3f", t->name,
                      r.perCategorySeconds[i] / std::max(t->perCategorySeconds[i], 1e-6),
                      double(r.perCategory[i]) / t->perCategory[i]);
        }
        std::printf("\n");
      }
    }
    for (const LevelResult& r : results) {
      std::printf("\n  all     L%d", r.level);
      for (const Tool* t : {gz6, xz9}) {
        if (!t) continue;
        std::printf("  | %-7s time %6.3f size %5.3f", t->name, r.encodeSeconds / t->compressSeconds,
                    double(r.packed) / t->size);
      }
    }
    std::printf("\n");
  }

  // --- x86 code, every file its own item ------------------------------------
  // A non-solid archive of the binaries: each file of the category packed as
  // an item of its own, against xz -9 of the whole category.
  const int kBestLevel = 5;
  struct NonSolid {
    size_t category;
    uint64_t packed = 0;
    uint64_t xzFiles = 0;  // xz -9 of every file on its own, for comparison
  };
  std::vector<NonSolid> nonSolid;
  bool haveBest = std::find(levels.begin(), levels.end(), kBestLevel) != levels.end();
  std::string pieceDir;
  if (haveBest && xz9) {
    char templ[] = "/tmp/kez-bench-lz-XXXXXX";
    if (mkdtemp(templ)) pieceDir = templ;
  }
  if (haveBest) {
    for (size_t i = 0; i < corpus.categories.size(); i++) {
      const CorpusCategory& c = corpus.categories[i];
      if (c.name != "elf64" && c.name != "pe64" && c.name != "pe32") continue;
      NonSolid ns{i};
      uint64_t covered = 0;
      std::vector<uint8_t> out;
      for (const CorpusPiece& p : corpus.pieces) {
        if (p.category != c.name || p.offset >= c.data.size()) continue;
        uint64_t size = std::min<uint64_t>(p.size, c.data.size() - p.offset);
        std::vector<uint8_t> piece(c.data.begin() + p.offset, c.data.begin() + p.offset + size);
        double wall = 0, decodeSeconds = 0;
        size_t memory = 0, heap = 0;
        std::vector<uint8_t> packed = Pack(kBestLevel, piece, &wall, &memory);
        out.resize(piece.size() + 64);
        if (!Unpack(packed, piece, out, &decodeSeconds, &heap)) {
          std::printf("level %d: %s piece at %llu DOES NOT ROUND-TRIP\n", kBestLevel, c.name.c_str(),
                      static_cast<unsigned long long>(p.offset));
          allOk = false;
        }
        ns.packed += packed.size();
        covered += size;
        if (pieceDir.empty()) ns.xzFiles = ~uint64_t{0};
        if (ns.xzFiles != ~uint64_t{0}) {
          // The same files as a non-solid archive of xz would hold them.
          std::string in = pieceDir + "/piece", xzOut = in + ".xz";
          FILE* f = std::fopen(in.c_str(), "wb");
          bool ok = f && std::fwrite(piece.data(), 1, piece.size(), f) == piece.size();
          if (f) std::fclose(f);
          std::error_code ec;
          if (ok && Run("xz -9 -T1 -c '" + in + "' > '" + xzOut + "'")) {
            ns.xzFiles += fs::file_size(xzOut, ec);
          } else {
            ns.xzFiles = ~uint64_t{0};
          }
        }
      }
      if (covered == c.data.size()) nonSolid.push_back(ns);
    }
  }
  if (!pieceDir.empty()) Run("rm -rf '" + pieceDir + "'");
  if (!nonSolid.empty()) {
    std::printf("\nlevel %d, every file its own item (non-solid)\n", kBestLevel);
    for (const NonSolid& ns : nonSolid) {
      const CorpusCategory& c = corpus.categories[ns.category];
      std::printf("  %-7s %7.2f%%", c.name.c_str(), 100.0 * ns.packed / c.data.size());
      if (xz9) std::printf("  size vs xz -9 (whole category): %5.3f", double(ns.packed) / xz9->perCategory[ns.category]);
      if (xz9 && ns.xzFiles != ~uint64_t{0}) {
        std::printf("  vs xz -9 file by file: %5.3f (xz file by file / whole: %5.3f)",
                    double(ns.packed) / ns.xzFiles, double(ns.xzFiles) / xz9->perCategory[ns.category]);
      }
      std::printf("\n");
    }
  }

  // --- levels in order ------------------------------------------------------
  // Each level at least as fast as the one above it and at least as small as
  // the one below it, in every category (processor time of one run).
  int inversions = 0;
  std::printf("\nlevel order by category (processor s / packed %%)\n");
  for (size_t i = 0; i < corpus.categories.size(); i++) {
    std::printf("  %-7s", corpus.categories[i].name.c_str());
    for (size_t k = 0; k < results.size(); k++) {
      const LevelResult& r = results[k];
      bool slower = k > 0 && r.level > results[k - 1].level &&
                    r.perCategorySeconds[i] < results[k - 1].perCategorySeconds[i];
      bool larger = k > 0 && r.level > results[k - 1].level && r.perCategory[i] > results[k - 1].perCategory[i];
      inversions += slower + larger;
      std::printf("  L%d %6.2f%s/%6.2f%%%s", r.level, r.perCategorySeconds[i], slower ? "!" : " ",
                  100.0 * r.perCategory[i] / corpus.categories[i].data.size(), larger ? "!" : " ");
    }
    std::printf("\n");
  }
  std::printf("  (! where a level is faster than the one below it, or larger than the one below it)\n");

  // --- incompressible data ----------------------------------------------------
  // Random bytes cost about what level 1 costs, at every level.
  std::vector<uint8_t> noise(quick ? (2u << 20) : (8u << 20));
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint8_t& b : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<uint8_t>(state >> 32);
  }
  std::vector<double> noiseSeconds(results.size(), 1e30);
  for (int run = 0; run < 3; run++) {
    for (size_t k = 0; k < results.size(); k++) {
      double wall = 0, seconds = 0;
      size_t memory = 0;
      std::vector<uint8_t> packed = Pack(results[k].level, noise, &wall, &memory, &seconds);
      if (seconds < noiseSeconds[k]) noiseSeconds[k] = seconds;
      if (packed.size() > noise.size() + noise.size() / 100) {
        std::printf("level %d: random data grew to %zu bytes\n", results[k].level, packed.size());
      }
    }
  }
  double noiseMb = noise.size() / 1048576.0;
  std::printf("\nrandom data, %.0f MB, best of 3 interleaved runs (processor time)\n", noiseMb);
  double worstNoise = 0;
  for (size_t k = 0; k < results.size(); k++) {
    double ratio = noiseSeconds[k] / noiseSeconds[0];
    if (ratio > worstNoise) worstNoise = ratio;
    std::printf("level %d   compress %7.2f MB/s  time vs level %d: %.2f\n", results[k].level,
                noiseMb / noiseSeconds[k], results[0].level, ratio);
  }

  // --- targets --------------------------------------------------------------
  std::printf("\ntargets\n");
  bool targetsMet = allOk;
  std::printf("  levels in order in every category: %d inversions  %s\n", inversions,
              inversions == 0 ? "met" : "MISSED");
  targetsMet &= inversions == 0;
  std::printf("  random data at every level <= 2x the time of level %d: %.2fx  %s\n", results[0].level,
              worstNoise, worstNoise <= 2.0 ? "met" : "MISSED");
  targetsMet &= worstNoise <= 2.0;
  auto levelResult = [&](int level) -> const LevelResult* {
    for (const LevelResult& r : results)
      if (r.level == level) return &r;
    return nullptr;
  };
  if (gz6) {
    if (const LevelResult* r = levelResult(kDefaultLevel)) {
      double time = r->encodeSeconds / gz6->compressSeconds;
      double size = double(r->packed) / gz6->size;
      std::printf("  level %d (default) time <= 1.0x gzip -6: %.3fx  %s\n", kDefaultLevel, time,
                  time <= 1.0 ? "met" : "MISSED");
      std::printf("  level %d (default) size <= 0.80x gzip -6: %.3fx  %s\n", kDefaultLevel, size,
                  size <= 0.80 ? "met" : "MISSED");
      targetsMet &= time <= 1.0 && size <= 0.80;
    }
    if (const LevelResult* r = levelResult(1)) {
      double time = r->encodeSeconds / gz6->compressSeconds;
      std::printf("  level 1 time <= 0.5x gzip -6 (twice as fast): %.3fx  %s\n", time,
                  time <= 0.5 ? "met" : "MISSED");
      targetsMet &= time <= 0.5;
    }
  }
  if (xz9) {
    if (const LevelResult* r = levelResult(kBestLevel)) {
      double time = r->encodeSeconds / xz9->compressSeconds;
      std::printf("  level %d time <= 1.0x xz -9 -T1: %.3fx  %s\n", kBestLevel, time,
                  time <= 1.0 ? "met" : "MISSED");
      targetsMet &= time <= 1.0;
      for (size_t i = 0; i < corpus.categories.size(); i++) {
        const std::string& name = corpus.categories[i].name;
        if (name != "elf64" && name != "pe64" && name != "pe32") continue;
        double size = double(r->perCategory[i]) / xz9->perCategory[i];
        std::printf("  level %d %s as one item size <= 1.05x xz -9: %.3fx  %s\n", kBestLevel,
                    name.c_str(), size, size <= 1.05 ? "met" : "MISSED");
        targetsMet &= size <= 1.05;
      }
    }
    for (const NonSolid& ns : nonSolid) {
      const std::string& name = corpus.categories[ns.category].name;
      double size = double(ns.packed) / xz9->perCategory[ns.category];
      std::printf("  level %d %s file by file size <= 1.15x xz -9: %.3fx  %s\n", kBestLevel,
                  name.c_str(), size, size <= 1.15 ? "met" : "MISSED");
      targetsMet &= size <= 1.15;
    }
  }
  if (const Tool* gz = tool("gzip -9")) {
    double slowest = 1e30;
    for (const LevelResult& r : results) {
      double ratio = gz->decompressSeconds / r.decodeSeconds;
      if (ratio < slowest) slowest = ratio;
    }
    std::printf("  decoding >= 1.5x gzip -d (slowest level): %.2fx  %s\n", slowest,
                slowest >= 1.5 ? "met" : "MISSED");
    targetsMet &= slowest >= 1.5;
    double sizeRatio = double(best.packed) / gz->size;
    std::printf("  level %d size <= 0.85x gzip -9: %.3fx  %s\n", best.level, sizeRatio,
                sizeRatio <= 0.85 ? "met" : "MISSED");
    targetsMet &= sizeRatio <= 0.85;
  }
  if (const Tool* ld = tool("libdeflate-gunzip"); ld && ld->decompressSeconds > 0) {
    double slowest = 1e30;
    for (const LevelResult& r : results) slowest = std::min(slowest, ld->decompressSeconds / r.decodeSeconds);
    std::printf("  decoding >= libdeflate-gunzip (slowest level): %.2fx  %s\n", slowest,
                slowest >= 1.0 ? "met" : "MISSED");
    targetsMet &= slowest >= 1.0;
  }
  const size_t limit = (4u << 20) + (2u << 20);
  std::printf("  decoder heap <= 6 MB: %.2f MB  %s\n", decoderHeap / 1048576.0,
              decoderHeap <= limit ? "met" : "MISSED");
  targetsMet &= decoderHeap <= limit;
  std::printf("  round trips: %s\n", allOk ? "all verified" : "FAILED");
  return allOk ? (targetsMet ? 0 : 2) : 1;
}
