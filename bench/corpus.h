// The benchmark corpus: about 100 MB in seven categories, built once into a
// cache folder and reused by every benchmark (LZ, PPM, kez).
//
//   text     plain-text documentation (vim help, licences, /usr/share/doc)
//   source   C and C++ headers, Python and Perl sources
//   elf64    x86-64 Linux executables and shared libraries
//   pe64     x86-64 Windows DLLs and executables (Wine, mingw-w64)
//   pe32     32-bit x86 Windows DLLs (mingw-w64 i686)
//   audio    generated 16-bit stereo PCM (a WAV file)
//   image    generated 24-bit bitmaps (BMP files)
//
// System files are picked deterministically: candidate paths sorted, taken
// whole while they fit the category's budget. Generated data comes from a
// fixed-seed generator. So the corpus is the same on every run of the same
// machine image; the manifest records each piece with its size and CRC.
//
// Layout of the cache folder (KEZ_CORPUS_DIR, else
// $XDG_CACHE_HOME/kez-bench/corpus-1, else ~/.cache/kez-bench/corpus-1):
//   <category>.bin   the category's pieces, concatenated in manifest order
//   MANIFEST         "<category> <offset> <size> <crc32 hex> <source>" per piece
//
// A quick run (KEZ_BENCH_QUICK=1, or --quick in the benchmarks) uses the first
// tenth of each category.
//
// Header-only: bench/*.cpp each become their own program.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace kez::bench {

namespace fs = std::filesystem;

struct CorpusPiece {
  std::string category;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  std::string source;
};

struct CorpusCategory {
  std::string name;
  std::vector<uint8_t> data;
};

struct Corpus {
  std::string dir;
  std::vector<CorpusCategory> categories;
  std::vector<CorpusPiece> pieces;
  uint64_t TotalSize() const {
    uint64_t n = 0;
    for (const CorpusCategory& c : categories) n += c.data.size();
    return n;
  }
};

namespace corpus_detail {

inline uint32_t Crc32(const uint8_t* p, size_t n) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

inline bool ReadFile(const fs::path& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) out.insert(out.end(), chunk, chunk + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Regular files under `roots` (recursively when `recursive`) passing
// `accept`, sorted by path.
inline std::vector<fs::path> Candidates(const std::vector<std::string>& roots, bool recursive,
                                        const std::function<bool(const fs::path&)>& accept) {
  std::vector<fs::path> out;
  for (const std::string& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    auto visit = [&](const fs::directory_entry& e) {
      std::error_code ec2;
      if (e.is_symlink(ec2) || !e.is_regular_file(ec2)) return;
      if (accept(e.path())) out.push_back(e.path());
    };
    if (recursive) {
      for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        visit(*it);
      }
    } else {
      for (auto it = fs::directory_iterator(root, ec); it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        visit(*it);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline bool HasSuffix(const fs::path& p, std::initializer_list<const char*> suffixes) {
  std::string s = p.filename().string();
  for (const char* x : suffixes) {
    size_t n = std::strlen(x);
    if (s.size() >= n && s.compare(s.size() - n, n, x) == 0) return true;
  }
  return false;
}

inline bool LooksLikeText(const std::vector<uint8_t>& d) {
  if (d.size() < 512) return false;
  size_t bad = 0;
  for (uint8_t b : d) bad += (b < 9 || (b > 13 && b < 32)) ? 1 : 0;
  return bad == 0;
}

inline bool IsElf64(const std::vector<uint8_t>& d) {
  return d.size() > 64 && d[0] == 0x7F && d[1] == 'E' && d[2] == 'L' && d[3] == 'F' && d[4] == 2 &&
         d[18] == 62;  // EM_X86_64
}

// Machine field of a PE file: 0x14C i386, 0x8664 x86-64; 0 if not PE.
inline uint32_t PeMachine(const std::vector<uint8_t>& d) {
  if (d.size() < 0x200 || d[0] != 'M' || d[1] != 'Z') return 0;
  uint32_t pe = d[0x3C] | d[0x3D] << 8 | d[0x3E] << 16 | uint32_t(d[0x3F]) << 24;
  if (pe + 6 > d.size() || std::memcmp(d.data() + pe, "PE\0\0", 4) != 0) return 0;
  return d[pe + 4] | d[pe + 5] << 8;
}

struct Builder {
  Builder(const char* name, uint64_t bytes) : category(name), budget(bytes) {}
  std::vector<CorpusPiece> pieces;
  std::vector<uint8_t> blob;
  std::string category;
  uint64_t budget = 0;

  // Identical files (the same library in two toolchain variants, the same
  // licence text in many packages) are taken once.
  std::vector<std::pair<uint64_t, uint32_t>> seen;

  bool Add(const std::vector<uint8_t>& d, const std::string& source) {
    if (d.empty() || blob.size() + d.size() > budget) return false;
    uint32_t crc = Crc32(d.data(), d.size());
    std::pair<uint64_t, uint32_t> key{d.size(), crc};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
    seen.push_back(key);
    pieces.push_back({category, blob.size(), d.size(), crc, source});
    blob.insert(blob.end(), d.begin(), d.end());
    return true;
  }
  // Takes candidates whole while they fit; files over `maxFile` are skipped.
  // Stops once the category holds `upTo` bytes.
  void AddFiles(const std::vector<fs::path>& paths, uint64_t maxFile,
                const std::function<bool(const std::vector<uint8_t>&)>& accept,
                uint64_t upTo = ~uint64_t{0}) {
    std::vector<uint8_t> d;
    uint64_t limit = upTo < budget ? upTo : budget;
    for (const fs::path& p : paths) {
      if (blob.size() + 4096 > limit) break;
      std::error_code ec;
      uint64_t size = fs::file_size(p, ec);
      if (ec || size == 0 || size > maxFile || blob.size() + size > limit) continue;
      if (p.string().find("-win32/") != std::string::npos) continue;  // twin of -posix/
      if (!ReadFile(p, d) || !accept(d)) continue;
      Add(d, p.string());
    }
  }
};

// --- generated data ---------------------------------------------------------

struct Lcg {
  uint64_t s;
  explicit Lcg(uint64_t seed) : s(seed) {}
  uint32_t Next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  double Unit() { return Next() / 2147483648.0; }
};

inline void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}

// A tune of plucked notes with harmonics, decaying envelopes, a bass line,
// stereo panning and a little noise, at 44.1 kHz.
inline std::vector<uint8_t> MakeWav(uint64_t bytes, uint64_t seed) {
  const uint32_t rate = 44100;
  uint64_t frames = (bytes - 44) / 4;
  std::vector<uint8_t> v;
  v.reserve(44 + frames * 4);
  v.insert(v.end(), {'R', 'I', 'F', 'F'});
  Put32(v, static_cast<uint32_t>(36 + frames * 4));
  v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(v, 16);
  Put16(v, 1);
  Put16(v, 2);
  Put32(v, rate);
  Put32(v, rate * 4);
  Put16(v, 4);
  Put16(v, 16);
  v.insert(v.end(), {'d', 'a', 't', 'a'});
  Put32(v, static_cast<uint32_t>(frames * 4));
  Lcg rng(seed);
  static const int kScale[] = {0, 2, 4, 5, 7, 9, 11, 12};
  struct Voice {
    double freq = 0, phase = 0, amp = 0, decay = 0.9999, pan = 0.5;
  };
  Voice voices[4];
  const uint64_t noteFrames = rate / 4;
  double noise = 0;
  for (uint64_t i = 0; i < frames; i++) {
    if (i % noteFrames == 0) {
      Voice& voice = voices[(i / noteFrames) % 3];
      int degree = kScale[rng.Next() % 8] + 12 * static_cast<int>(rng.Next() % 2);
      voice.freq = 220.0 * std::pow(2.0, degree / 12.0);
      voice.amp = 5000 + rng.Next() % 4000;
      voice.decay = 0.99990 - (rng.Next() % 10) * 0.00001;
      voice.pan = 0.2 + 0.6 * rng.Unit();
      if ((i / noteFrames) % 4 == 0) {
        voices[3].freq = 55.0 * std::pow(2.0, kScale[rng.Next() % 5] / 12.0);
        voices[3].amp = 6000;
        voices[3].decay = 0.99997;
        voices[3].pan = 0.5;
      }
    }
    double left = 0, right = 0;
    for (Voice& voice : voices) {
      if (voice.amp < 1) continue;
      voice.phase += 2 * M_PI * voice.freq / rate;
      if (voice.phase > 2 * M_PI) voice.phase -= 2 * M_PI;
      double s = std::sin(voice.phase) + 0.4 * std::sin(2 * voice.phase) + 0.2 * std::sin(3 * voice.phase);
      s *= voice.amp;
      voice.amp *= voice.decay;
      left += s * (1 - voice.pan);
      right += s * voice.pan;
    }
    noise = 0.9 * noise + (rng.Unit() - 0.5) * 60;
    int l = static_cast<int>(std::lround(left + noise));
    int r = static_cast<int>(std::lround(right - noise));
    l = std::clamp(l, -32768, 32767);
    r = std::clamp(r, -32768, 32767);
    Put16(v, static_cast<uint16_t>(l));
    Put16(v, static_cast<uint16_t>(r));
  }
  return v;
}

// A 24-bit bottom-up BMP: a sky gradient, soft blobs, a textured ground,
// some hard-edged shapes and sensor-like noise.
inline std::vector<uint8_t> MakeBmp(uint32_t width, uint32_t height, uint64_t seed) {
  uint32_t stride = (width * 3 + 3) & ~3u;
  std::vector<uint8_t> v;
  v.reserve(54 + size_t{stride} * height);
  v.insert(v.end(), {'B', 'M'});
  Put32(v, 54 + stride * height);
  Put32(v, 0);
  Put32(v, 54);
  Put32(v, 40);
  Put32(v, width);
  Put32(v, height);
  Put16(v, 1);
  Put16(v, 24);
  Put32(v, 0);
  Put32(v, stride * height);
  Put32(v, 2835);
  Put32(v, 2835);
  Put32(v, 0);
  Put32(v, 0);
  Lcg rng(seed);
  struct Blob {
    double x, y, r, cr, cg, cb;
  };
  std::vector<Blob> blobs(12);
  for (Blob& b : blobs) {
    b = {rng.Unit() * width, rng.Unit() * height, 20 + rng.Unit() * width / 5,
         rng.Unit() * 255, rng.Unit() * 255, rng.Unit() * 255};
  }
  double horizon = height * (0.35 + 0.3 * rng.Unit());
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      double r, g, b;
      if (y > horizon) {
        double t = (y - horizon) / (height - horizon);
        r = 90 + 100 * t;
        g = 140 + 80 * t;
        b = 200 + 40 * t;
      } else {
        double t = y / horizon;
        double tex = 20 * std::sin(x * 0.07 + std::sin(y * 0.05) * 3) * std::sin(y * 0.11);
        r = 70 + 60 * t + tex;
        g = 100 + 50 * t + tex;
        b = 40 + 20 * t + tex * 0.5;
      }
      for (const Blob& bl : blobs) {
        double dx = x - bl.x, dy = y - bl.y;
        double w = std::exp(-(dx * dx + dy * dy) / (2 * bl.r * bl.r));
        r = r * (1 - w) + bl.cr * w;
        g = g * (1 - w) + bl.cg * w;
        b = b * (1 - w) + bl.cb * w;
      }
      if (((x / 64) + (y / 48)) % 7 == 0 && (x % 64) < 40 && (y % 48) < 30) {
        r = 230;
        g = 220;
        b = 40;
      }
      double n = (rng.Unit() - 0.5) * 6;
      v.push_back(static_cast<uint8_t>(std::clamp(b + n, 0.0, 255.0)));
      v.push_back(static_cast<uint8_t>(std::clamp(g + n, 0.0, 255.0)));
      v.push_back(static_cast<uint8_t>(std::clamp(r + n, 0.0, 255.0)));
    }
    for (uint32_t p = width * 3; p < stride; p++) v.push_back(0);
  }
  return v;
}

}  // namespace corpus_detail

inline std::string CorpusDir() {
  if (const char* d = std::getenv("KEZ_CORPUS_DIR"); d && *d) return d;
  std::string base;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.cache";
  } else {
    base = "/tmp";
  }
  return base + "/kez-bench/corpus-1";
}

inline bool QuickRequested(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--quick") == 0) return true;
  const char* q = std::getenv("KEZ_BENCH_QUICK");
  return q && *q && std::strcmp(q, "0") != 0;
}

constexpr uint64_t kMiB = 1 << 20;

// Builds the corpus into `dir` (replacing what is there). Prints progress.
inline bool BuildCorpus(const std::string& dir) {
  using namespace corpus_detail;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::vector<CorpusPiece> manifest;
  auto finish = [&](Builder& b) {
    std::ofstream out(fs::path(dir) / (b.category + ".bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.blob.data()), static_cast<std::streamsize>(b.blob.size()));
    std::fprintf(stderr, "corpus: %-7s %6.1f MB in %zu pieces\n", b.category.c_str(),
                 b.blob.size() / double(kMiB), b.pieces.size());
    manifest.insert(manifest.end(), b.pieces.begin(), b.pieces.end());
    return static_cast<bool>(out);
  };
  bool ok = true;
  {
    Builder b("text", 16 * kMiB);
    b.AddFiles(Candidates({"/usr/share/vim"}, true, [](const fs::path& p) { return HasSuffix(p, {".txt"}); }),
               4 * kMiB, LooksLikeText);
    b.AddFiles(Candidates({"/usr/share/common-licenses"}, true, [](const fs::path&) { return true; }), 4 * kMiB,
               LooksLikeText);
    b.AddFiles(Candidates({"/usr/share/doc"}, true,
                          [](const fs::path& p) { return !HasSuffix(p, {".gz", ".html", ".htm", ".svg"}); }),
               2 * kMiB, LooksLikeText);
    ok &= finish(b);
  }
  {
    Builder b("source", 16 * kMiB);
    b.AddFiles(Candidates({"/usr/src/googletest", "/usr/include"}, true,
                          [](const fs::path& p) { return HasSuffix(p, {".h", ".hpp", ".cc", ".c", ".tcc"}); }),
               1 * kMiB, LooksLikeText, 11 * kMiB);
    b.AddFiles(Candidates({"/usr/lib/python3", "/usr/share/perl"}, true,
                          [](const fs::path& p) { return HasSuffix(p, {".py", ".pm", ".pl"}); }),
               1 * kMiB, LooksLikeText);
    ok &= finish(b);
  }
  {
    Builder b("elf64", 24 * kMiB);
    b.AddFiles(Candidates({"/usr/bin", "/usr/lib/x86_64-linux-gnu"}, false, [](const fs::path&) { return true; }),
               3 * kMiB, IsElf64);
    ok &= finish(b);
  }
  {
    Builder b("pe64", 12 * kMiB);
    auto pe64 = [](const std::vector<uint8_t>& d) { return PeMachine(d) == 0x8664; };
    b.AddFiles(Candidates({"/usr/lib/gcc/x86_64-w64-mingw32", "/usr/x86_64-w64-mingw32/lib"}, true,
                          [](const fs::path& p) { return HasSuffix(p, {".dll", ".exe"}); }),
               2 * kMiB, pe64);
    b.AddFiles(Candidates({"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"}, false,
                          [](const fs::path& p) { return HasSuffix(p, {".dll", ".exe"}); }),
               2 * kMiB, pe64);
    ok &= finish(b);
  }
  {
    Builder b("pe32", 8 * kMiB);
    auto pe32 = [](const std::vector<uint8_t>& d) { return PeMachine(d) == 0x14C; };
    b.AddFiles(Candidates({"/usr/lib/gcc/i686-w64-mingw32", "/usr/i686-w64-mingw32/lib",
                           "/usr/lib/x86_64-linux-gnu/wine/i386-windows", "/usr/lib/i386-linux-gnu/wine"},
                          true, [](const fs::path& p) { return HasSuffix(p, {".dll", ".exe"}); }),
               10 * kMiB, pe32);
    ok &= finish(b);
  }
  {
    Builder b("audio", 12 * kMiB);
    b.Add(MakeWav(12 * kMiB, 7), "generated: 16-bit stereo PCM, 44.1 kHz");
    ok &= finish(b);
  }
  {
    Builder b("image", 12 * kMiB);
    const uint32_t sizes[][2] = {{1024, 768}, {800, 600}, {1280, 720}, {640, 480}, {1000, 1000}};
    for (int i = 0; i < 5; i++) {
      b.Add(MakeBmp(sizes[i][0], sizes[i][1], 100 + i),
            "generated: 24-bit BMP " + std::to_string(sizes[i][0]) + "x" + std::to_string(sizes[i][1]));
    }
    ok &= finish(b);
  }
  std::ofstream m(fs::path(dir) / "MANIFEST");
  for (const CorpusPiece& p : manifest) {
    char crc[16];
    std::snprintf(crc, sizeof(crc), "%08x", p.crc);
    m << p.category << ' ' << p.offset << ' ' << p.size << ' ' << crc << ' ' << p.source << '\n';
  }
  return ok && static_cast<bool>(m);
}

inline const char* const kCorpusCategories[] = {"text", "source", "elf64", "pe64", "pe32", "audio", "image"};

// Loads the corpus, building it first when the folder has no manifest.
// `quick` keeps the first tenth of each category.
inline bool LoadCorpus(bool quick, Corpus& corpus) {
  using namespace corpus_detail;
  corpus.dir = CorpusDir();
  fs::path dir(corpus.dir);
  std::error_code ec;
  if (!fs::exists(dir / "MANIFEST", ec)) {
    std::fprintf(stderr, "corpus: building in %s\n", corpus.dir.c_str());
    if (!BuildCorpus(corpus.dir)) return false;
  }
  std::ifstream m(dir / "MANIFEST");
  CorpusPiece p;
  std::string crc;
  while (m >> p.category >> p.offset >> p.size >> crc) {
    std::getline(m, p.source);
    if (!p.source.empty() && p.source[0] == ' ') p.source.erase(0, 1);
    p.crc = static_cast<uint32_t>(std::stoul(crc, nullptr, 16));
    corpus.pieces.push_back(p);
  }
  for (const char* name : kCorpusCategories) {
    CorpusCategory c;
    c.name = name;
    if (!ReadFile(dir / (c.name + ".bin"), c.data)) return false;
    if (quick) c.data.resize(c.data.size() / 10);
    if (!c.data.empty()) corpus.categories.push_back(std::move(c));
  }
  return !corpus.categories.empty();
}

}  // namespace kez::bench
