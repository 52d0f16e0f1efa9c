// bench_x86: exact sizes of level 5 on the x86 categories (elf64, pe64,
// pe32), as one item and file by file, quickly and with the level's
// parameters changed from the command line; and the trials of PPM blocks for
// stretches of the PE files. See bench/README.md.
//
//   bench_x86 [--quick] [--all] [--one-item] [--threads N] [--xz]
//             [--depth N] [--nice N] [--passes N] [--gain X] [--literals N]
//             [--chunk N] [--lookback N] [--piece N]
//   bench_x86 --ppm [--quick] [--threshold X]
//
// Sizes: every category as one item and every file of it as an item of its
// own, each packed by one encoder on a thread of a pool (the stream does not
// depend on it) and decoded again; --all adds the other categories (one item
// only), --xz packs each category with `xz -9 -T1` as well and prints the
// ratios. --ppm: each PE section of at least 4 KB packed alone at level 5 and
// with PPM (orders 8 and 16); then streams of LZ and PPM blocks with the
// sections coded as PPM where that was smaller alone (times --threshold),
// and, file by file, where the section costs less within the file's own
// stream (sizes of the file's prefixes, LZ only against PPM only).
// Exit code 0, or 1 when something does not round-trip.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "corpus.h"
#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "pack/ppm_encoder.h"
#include "unpack/lz_decoder.h"
#include "unpack/lz_decoder_io.h"

namespace {

using namespace kez;
using namespace kez::bench;

bool IsX86(const std::string& name) { return name == "elf64" || name == "pe64" || name == "pe32"; }

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Decodes `packed` and compares it with data[0, n); adds the time taken.
bool RoundTrip(const std::vector<uint8_t>& packed, const uint8_t* data, size_t n, double* seconds) {
  std::vector<uint8_t> out(n + 64);
  MemoryUnpackStream stream(packed.data(), packed.size(), out.data(), out.size());
  auto t0 = std::chrono::steady_clock::now();
  LzDecoder decoder(stream);
  decoder.SetWindow();
  decoder.TargetSize = static_cast<int64_t>(n);
  decoder.Decode(29, false);
  *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return stream.Written() == n && (n == 0 || std::memcmp(out.data(), data, n) == 0);
}

std::vector<uint8_t> PackLz(const LzLevelParams& params, const uint8_t* data, size_t n) {
  pack::MemorySink sink;
  LzEncoder enc(params);
  enc.BeginFile(false, &sink);
  enc.Encode(data, n);
  enc.EndFile();
  return std::move(sink.bytes);
}

// --- sizes ------------------------------------------------------------------

struct Job {
  size_t category;
  uint64_t offset, size;
  bool whole;
  size_t packed = 0;
  double seconds = 0;
  bool ok = true;
};

int Sizes(const Corpus& corpus, const LzLevelParams& params, int threads, bool all, bool oneItem, bool xz) {
  std::vector<Job> jobs;
  std::vector<size_t> categories;
  for (size_t i = 0; i < corpus.categories.size(); i++) {
    const CorpusCategory& c = corpus.categories[i];
    bool x86 = IsX86(c.name);
    if (!x86 && !all) continue;
    categories.push_back(i);
    jobs.push_back({i, 0, c.data.size(), true});
    if (!x86 || oneItem) continue;
    for (const CorpusPiece& p : corpus.pieces) {
      if (p.category == c.name && p.offset + p.size <= c.data.size()) jobs.push_back({i, p.offset, p.size, false});
    }
  }
  // Largest first, so that the pool's threads end together.
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.size > b.size; });
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t j; (j = next++) < jobs.size();) {
      Job& job = jobs[j];
      const uint8_t* data = corpus.categories[job.category].data.data() + job.offset;
      double t0 = ThreadSeconds();
      std::vector<uint8_t> packed = PackLz(params, data, job.size);
      job.seconds = ThreadSeconds() - t0;
      job.packed = packed.size();
      double decode = 0;
      job.ok = RoundTrip(packed, data, job.size, &decode);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) pool.emplace_back(work);
  for (std::thread& t : pool) t.join();

  bool ok = true;
  uint64_t totalOne = 0, totalFiles = 0;
  std::printf("%-7s %11s %7s %13s", "", "one item", "cpu s", "file by file");
  if (xz) std::printf(" %11s %8s %8s", "xz -9", "one/xz", "files/xz");
  std::printf("\n");
  for (size_t i : categories) {
    const CorpusCategory& c = corpus.categories[i];
    uint64_t one = 0, files = 0, covered = 0;
    double seconds = 0;
    for (const Job& job : jobs) {
      if (job.category != i) continue;
      covered += job.whole ? 0 : job.size;
      if (!job.ok) {
        std::printf("%s at %llu DOES NOT ROUND-TRIP\n", c.name.c_str(), static_cast<unsigned long long>(job.offset));
        ok = false;
      }
      if (job.whole) {
        one += job.packed;
        seconds += job.seconds;
      } else {
        files += job.packed;
      }
    }
    // File by file only where the files make up the category (a quick run
    // cuts one of them).
    if (covered != c.data.size()) files = 0;
    totalOne += one;
    totalFiles += files;
    std::printf("%-7s %11llu %7.2f %13llu", c.name.c_str(), static_cast<unsigned long long>(one), seconds,
                static_cast<unsigned long long>(files));
    if (xz) {
      // The category's bytes as packed here (a quick run has a part of them).
      char name[] = "/tmp/kez-bench-x86-XXXXXX";
      int fd = mkstemp(name);
      unsigned long long size = 0;
      if (fd >= 0) {
        bool written = write(fd, c.data.data(), c.data.size()) == static_cast<ssize_t>(c.data.size());
        close(fd);
        std::string cmd = std::string("xz -9 -T1 -c '") + name + "' | wc -c";
        FILE* f = written ? popen(cmd.c_str(), "r") : nullptr;
        if (f) {
          if (std::fscanf(f, "%llu", &size) != 1) size = 0;
          pclose(f);
        }
        unlink(name);
      }
      if (size > 0) {
        std::printf(" %11llu %8.4f", size, static_cast<double>(one) / static_cast<double>(size));
        if (files) std::printf(" %8.4f", static_cast<double>(files) / static_cast<double>(size));
      }
    }
    std::printf("\n");
  }
  std::printf("%-7s %11llu %7s %13llu\n", "total", static_cast<unsigned long long>(totalOne), "",
              static_cast<unsigned long long>(totalFiles));
  return ok ? 0 : 1;
}

// --- PPM blocks for stretches of PE files -----------------------------------

struct Section {
  std::string name;
  uint32_t offset, size;
};

// The sections of a PE file with their bytes in the file.
std::vector<Section> PeSections(const uint8_t* f, size_t n) {
  std::vector<Section> out;
  auto u16 = [&](size_t o) { return o + 2 <= n ? uint32_t{f[o]} | uint32_t{f[o + 1]} << 8 : 0u; };
  auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
  if (n < 64 || f[0] != 'M' || f[1] != 'Z') return out;
  size_t pe = u32(0x3C);
  if (pe > n || u32(pe) != 0x4550) return out;
  uint32_t count = u16(pe + 6);
  size_t t = pe + 24 + u16(pe + 20);
  for (uint32_t i = 0; i < count && t + 40 <= n; i++, t += 40) {
    Section s;
    s.name.assign(reinterpret_cast<const char*>(f + t), strnlen(reinterpret_cast<const char*>(f + t), 8));
    s.size = u32(t + 16);
    s.offset = u32(t + 20);
    if (s.offset + uint64_t{s.size} <= n) out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const Section& a, const Section& b) { return a.offset < b.offset; });
  return out;
}

struct Region {
  uint64_t offset, size;
  bool ppm;
};

// A file cut at its sections of at least `least` bytes; what lies between
// them joins the region before.
void FileRegions(const uint8_t* f, size_t n, uint64_t base, size_t least, std::vector<Region>& out) {
  std::vector<uint64_t> cuts{0};
  for (const Section& s : PeSections(f, n)) {
    if (s.size < least) continue;
    if (s.offset > cuts.back()) cuts.push_back(s.offset);
    if (s.offset + s.size < n && s.offset + s.size > cuts.back()) cuts.push_back(s.offset + s.size);
  }
  cuts.push_back(n);
  size_t first = out.size();
  for (size_t i = 0; i + 1 < cuts.size(); i++) {
    uint64_t size = cuts[i + 1] - cuts[i];
    if (size < least && out.size() > first) {
      out.back().size += size;
    } else {
      out.push_back({base + cuts[i], size, false});
    }
  }
}

// A stream of LZ and PPM blocks as PpmItemEncoder writes it, the choice of
// coder given for each stretch.
class MixedStream {
 public:
  explicit MixedStream(uint64_t expected) {
    PpmSettings ppm;
    PpmSettingsForLevel(5, ppm);
    settings_ = PpmSettingsFor(ppm, expected);
    ppm_.BeginNonSolidItem();
    lz_.BeginFile(false, &sink_);
  }
  void Code(const uint8_t* data, size_t n, bool asPpm) {
    if (asPpm) {
      if (!ppm_.InBlock()) {
        lz_.EndBlockForSwitch();
        ppm_.BeginBlock(lz_.Writer(), restart_, settings_, restart_ ? ChoosePpmEscape(data, n) : -1);
        restart_ = false;
      }
      inLz_ = false;
      ppm_.Encode(data, n);
      lz_.AddForeignHistory(data, n);
    } else {
      if (ppm_.InBlock()) {
        ppm_.EndBlock(PpmBlockEnd::kNextBlock);
        lz_.ExpectTableSet();
      }
      inLz_ = true;
      lz_.Encode(data, n);
      ppm_.AddForeignHistory(data, n);
    }
  }
  std::vector<uint8_t> Finish() {
    if (inLz_) {
      lz_.EndFile();
    } else {
      if (!ppm_.InBlock()) Code(nullptr, 0, true);
      ppm_.EndBlock(PpmBlockEnd::kEndOfItem);
      lz_.ExpectTableSet();
      lz_.Writer().Finish();
    }
    return std::move(sink_.bytes);
  }

 private:
  pack::MemorySink sink_;
  LzEncoder lz_{5};
  PpmEncoder ppm_;
  PpmSettings settings_;
  bool inLz_ = false;
  bool restart_ = true;
};

size_t PpmAlone(const uint8_t* data, size_t n, int order) {
  PpmSettings s;
  PpmSettingsForLevel(5, s);
  s.order = order;
  s.megabytes = 64;
  return PpmCompressedSize(data, n, s);
}

int PpmTrials(const Corpus& corpus, double threshold) {
  const LzLevelParams level5 = LzLevel(5);
  bool ok = true;
  // Each section alone.
  uint64_t lz = 0, ppm8 = 0, ppm16 = 0, best = 0;
  for (const CorpusPiece& p : corpus.pieces) {
    if (p.category != "pe64" && p.category != "pe32") continue;
    const CorpusCategory* c = nullptr;
    for (const CorpusCategory& k : corpus.categories) c = k.name == p.category ? &k : c;
    if (!c || p.offset + p.size > c->data.size()) continue;
    const uint8_t* f = c->data.data() + p.offset;
    for (const Section& s : PeSections(f, p.size)) {
      if (s.size < 4096) continue;
      size_t l = PackLz(level5, f + s.offset, s.size).size();
      size_t q8 = PpmAlone(f + s.offset, s.size, 8), q16 = PpmAlone(f + s.offset, s.size, 16);
      lz += l;
      ppm8 += q8;
      ppm16 += q16;
      best += std::min(l, std::min(q8, q16));
      std::printf("%-5s %-36s %-9s %8u  ppm8/lz %.3f  ppm16/lz %.3f\n", p.category.c_str(),
                  p.source.substr(p.source.rfind('/') + 1).c_str(), s.name.c_str(), s.size,
                  double(q8) / double(l), double(q16) / double(l));
    }
  }
  std::printf("sections alone: level 5 %llu, ppm order 8 %.4f, order 16 %.4f, best of the three %.4f\n",
              static_cast<unsigned long long>(lz), double(ppm8) / double(lz), double(ppm16) / double(lz),
              double(best) / double(lz));

  for (const CorpusCategory& c : corpus.categories) {
    if (c.name != "pe64" && c.name != "pe32") continue;
    std::vector<Region> regions;
    std::vector<const CorpusPiece*> files;
    for (const CorpusPiece& p : corpus.pieces) {
      if (p.category != c.name || p.offset + p.size > c.data.size()) continue;
      files.push_back(&p);
      FileRegions(c.data.data() + p.offset, p.size, p.offset, 16384, regions);
    }
    // The choice by each region alone.
    uint64_t ppmBytes = 0;
    for (Region& r : regions) {
      const uint8_t* d = c.data.data() + r.offset;
      r.ppm = double(PpmAlone(d, r.size, 16)) < double(PackLz(level5, d, r.size).size()) * threshold;
      ppmBytes += r.ppm ? r.size : 0;
    }
    auto code = [&](uint64_t from, uint64_t to, bool mixed, double* decode) {
      MixedStream m(to - from);
      for (const Region& r : regions) {
        if (r.offset + r.size <= from || r.offset >= to) continue;
        m.Code(c.data.data() + r.offset, r.size, mixed && r.ppm);
      }
      std::vector<uint8_t> packed = m.Finish();
      if (!RoundTrip(packed, c.data.data() + from, to - from, decode)) {
        std::printf("%s at %llu DOES NOT ROUND-TRIP\n", c.name.c_str(), static_cast<unsigned long long>(from));
        ok = false;
      }
      return packed.size();
    };
    double dl = 0, dm = 0, fl = 0, fm = 0;
    size_t oneLz = code(0, c.data.size(), false, &dl), oneMixed = code(0, c.data.size(), true, &dm);
    size_t filesLz = 0, filesMixed = 0;
    for (const CorpusPiece* p : files) {
      filesLz += code(p->offset, p->offset + p->size, false, &fl);
      filesMixed += code(p->offset, p->offset + p->size, true, &fm);
    }
    std::printf("%s, PPM where a region alone is smaller (%.2fx): %.1f %% of the bytes; one item %.4f "
                "(decoding %.3f s against %.3f s), file by file %.4f\n",
                c.name.c_str(), threshold, 100.0 * double(ppmBytes) / double(c.data.size()),
                double(oneMixed) / double(oneLz), dm, dl, double(filesMixed) / double(filesLz));

    // The choice by each region's cost within its file's stream.
    filesLz = filesMixed = 0;
    ppmBytes = 0;
    fl = fm = 0;
    for (const CorpusPiece* p : files) {
      std::vector<Region> own;
      FileRegions(c.data.data() + p->offset, p->size, p->offset, 16384, own);
      auto prefix = [&](uint64_t end, bool asPpm) {
        MixedStream m(end - p->offset);
        m.Code(c.data.data() + p->offset, end - p->offset, asPpm);
        return m.Finish().size();
      };
      size_t lzBefore = 0, ppmBefore = 0;
      for (Region& r : own) {
        size_t l = prefix(r.offset + r.size, false), q = prefix(r.offset + r.size, true);
        r.ppm = q - ppmBefore < l - lzBefore;
        lzBefore = l;
        ppmBefore = q;
        ppmBytes += r.ppm ? r.size : 0;
      }
      for (bool mixed : {false, true}) {
        MixedStream m(p->size);
        for (const Region& r : own) m.Code(c.data.data() + r.offset, r.size, mixed && r.ppm);
        std::vector<uint8_t> packed = m.Finish();
        if (!RoundTrip(packed, c.data.data() + p->offset, p->size, mixed ? &fm : &fl)) {
          std::printf("%s at %llu DOES NOT ROUND-TRIP\n", c.name.c_str(), static_cast<unsigned long long>(p->offset));
          ok = false;
        }
        (mixed ? filesMixed : filesLz) += packed.size();
      }
    }
    std::printf("%s, PPM where a region costs less in its file's stream: %.1f %% of the bytes; file by file "
                "%.4f (decoding %.3f s against %.3f s)\n",
                c.name.c_str(), 100.0 * double(ppmBytes) / double(c.data.size()),
                double(filesMixed) / double(filesLz), fm, fl);
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = QuickRequested(argc, argv);
  LzLevelParams params = LzLevel(5);
  int threads = 4;
  bool all = false, oneItem = false, xz = false, ppm = false;
  double threshold = 1.0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> double { return i + 1 < argc ? std::atof(argv[++i]) : 0; };
    if (a == "--all") {
      all = true;
    } else if (a == "--one-item") {
      oneItem = true;
    } else if (a == "--xz") {
      xz = true;
    } else if (a == "--ppm") {
      ppm = true;
    } else if (a == "--threshold") {
      threshold = value();
    } else if (a == "--threads") {
      threads = std::max(1, static_cast<int>(value()));
    } else if (a == "--depth") {
      params.finder.depth = static_cast<uint32_t>(value());
    } else if (a == "--nice") {
      params.finder.niceLength = static_cast<uint32_t>(value());
    } else if (a == "--passes") {
      params.optimalPasses = static_cast<int>(value());
    } else if (a == "--gain") {
      params.secondPassGain = static_cast<float>(value());
    } else if (a == "--literals") {
      params.literalsThenRepeat = static_cast<uint32_t>(value());
    } else if (a == "--chunk") {
      params.blockChunk = static_cast<uint32_t>(value());
    } else if (a == "--lookback") {
      params.blockLookback = static_cast<int>(value());
    } else if (a == "--piece") {
      params.pricePiece = static_cast<uint32_t>(value());
    } else if (a != "--quick") {
      std::fprintf(stderr, "bench_x86: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  Corpus corpus;
  if (!LoadCorpus(quick, corpus)) return 1;
  std::printf("bench_x86: corpus %s, %.1f MB%s\n", corpus.dir.c_str(), double(corpus.TotalSize()) / 1048576.0,
              quick ? " (quick)" : "");
  return ppm ? PpmTrials(corpus, threshold) : Sizes(corpus, params, threads, all, oneItem, xz);
}
