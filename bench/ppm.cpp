// bench_ppm: PPM decoding and compression on text, against 7-Zip's PPMd and
// xz, in one run.
//
//   bench_ppm [--quick] [--runs N] [--orders 4,6,8] [--file PATH]... [--no-tools]
//             [--no-levels] [--files-only] [--megabytes M] [--matches]
//
// The corpus is the text category of the benchmark corpus (corpus.h: real
// documentation, about 16 MB; its first tenth with --quick), the same bytes
// bench_lz packs. --generated takes instead English-like prose and
// source-code-like text from a seeded generator (std::mt19937, whose output
// the standard fixes; only integer arithmetic on it), 8 MB (2 MB with
// --quick), followed by the license texts of /usr/share/common-licenses when
// present. --file adds files to either.
//
// For each order the corpus is one non-solid item, coded by PpmItemEncoder
// and decoded by the LzDecoder, as extraction does; decoding is timed as the
// best of --runs runs in memory, each checked against the input. The tools
// are timed as processes on a file in a temporary folder: xz -d to
// /dev/null, and for each of the orders 4, 6 and 8 a .7z archive made with
// 7-Zip's PPMd at that order and the same memory (-m0=PPMd:o=N:mem=M, 16 MB
// unless --megabytes), tested with "7zz t -mmt1" (the same model as ours, so the
// fair anchor for its decoder). Each is timed --runs times at the start,
// then once after each of our runs, so that the ratios of an order compare
// bests taken over the same minutes of a machine whose speed drifts.
// Ratios: size = our size / tool size (below 1 is smaller), speed = our
// MB/s / tool MB/s (above 1 is faster).
//
// Then the settings of levels 4 and 5 (pool sized by the input), coded as
// the archive writer codes (stretches that do not look like text go to the
// LZ encoder of the level), on the corpus and on a second text: a tar of
// /usr/include headers and decompressed manual pages (every tenth file of
// each in path order, every hundredth with --quick), against xz -9.
//
// Targets: at orders 4, 6 and 8 without match codes, decoding at least as
// fast as 7-Zip's PPMd at the same order and memory; at level 4, size at
// most 0.93x xz -9 on both texts.
//
// --no-levels leaves the levels out, --files-only takes only the --file
// files, --megabytes and --matches set the orders' memory and match codes
// (for trying settings, and for counting instructions per byte under
// valgrind --tool=callgrind --toggle-collect='*LzDecoder::DecodeFile*').
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corpus.h"
#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "pack/ppm_encoder.h"
#include "unpack/lz_decoder.h"
#include "unpack/lz_decoder_io.h"

namespace {

using namespace kez;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

class TextCorpus {
 public:
  explicit TextCorpus(uint32_t seed) : rng_(seed) { MakeVocabulary(); }

  std::string Generate(size_t size) {
    std::string out;
    out.reserve(size + 4096);
    while (out.size() < size) {
      if (Next(10) < 7) {
        Prose(out, 3 + Next(6));
      } else {
        Code(out, 5 + Next(30));
      }
    }
    out.resize(size);
    return out;
  }

 private:
  uint32_t Next(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  // Zipf-like rank below n: rank k has weight 1 / (k + 1). Integer
  // arithmetic only, so every machine draws the same ranks.
  uint32_t Rank(uint32_t n) {
    std::vector<uint64_t>& cumulative = zipf_[n];
    if (cumulative.empty()) {
      uint64_t sum = 0;
      for (uint32_t k = 0; k < n; ++k) cumulative.push_back(sum += 1000000000u / (k + 1));
    }
    uint64_t r = (static_cast<uint64_t>(rng_()) << 32 | rng_()) % cumulative.back();
    return static_cast<uint32_t>(std::upper_bound(cumulative.begin(), cumulative.end(), r) -
                                 cumulative.begin());
  }

  void MakeVocabulary() {
    static const char* kCommon[] = {
        "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "was", "with",
        "be", "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which",
        "but", "have", "an", "had", "they", "you", "were", "their", "one", "all", "we",
        "can", "her", "has", "there", "been", "if", "more", "when", "will", "would", "who",
        "so", "no", "any", "such", "may", "other", "under", "license", "software", "work",
        "program", "source", "copy", "terms", "conditions", "distribution", "file", "data"};
    static const char* kOnsets[] = {"b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r",
                                    "s", "t", "v", "w", "st", "pr", "tr", "ch", "sh", "gr",
                                    "pl", "cl", "br", "th", ""};
    static const char* kVowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "io", "ai", "ee"};
    static const char* kCodas[] = {"", "n", "r", "s", "t", "l", "nd", "st", "nt", "ng",
                                   "rs", "ck", "m", "ty", "tion", "ment", "ed", "ing", "ly", "er"};
    for (const char* w : kCommon) words_.push_back(w);
    while (words_.size() < 3000) {
      std::string w;
      uint32_t syllables = 1 + Next(3);
      for (uint32_t i = 0; i < syllables; ++i) {
        w += kOnsets[Next(26)];
        w += kVowels[Next(10)];
      }
      w += kCodas[Next(20)];
      words_.push_back(w);
    }
    // Each word has a few favourite followers, which gives the text the
    // context structure real prose has.
    followers_.resize(words_.size());
    for (auto& f : followers_) {
      for (int i = 0; i < 6; ++i) f.push_back(Rank(static_cast<uint32_t>(words_.size())));
    }
    static const char* kIdentParts[] = {"Read", "Write", "Block", "Header", "Size", "Count",
                                        "Buffer", "Table", "Next", "Last", "Window", "Pos",
                                        "Data", "State", "Init", "Find", "Length", "Code"};
    for (int i = 0; i < 300; ++i) {
      std::string id = kIdentParts[Next(18)];
      id += kIdentParts[Next(18)];
      if (Next(2)) id += kIdentParts[Next(18)];
      idents_.push_back(id);
    }
  }

  void Prose(std::string& out, uint32_t sentences) {
    size_t column = 0;
    uint32_t word = Rank(static_cast<uint32_t>(words_.size()));
    for (uint32_t s = 0; s < sentences; ++s) {
      uint32_t n = 5 + Next(20);
      for (uint32_t i = 0; i < n; ++i) {
        word = Next(10) < 6 ? followers_[word][Rank(6)] : Rank(static_cast<uint32_t>(words_.size()));
        std::string w = words_[word];
        if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        if (i + 1 == n) {
          w += Next(8) ? "." : (Next(2) ? "?" : ";");
        } else if (Next(12) == 0) {
          w += ",";
        }
        if (column + w.size() + 1 > 72) {
          out += '\n';
          column = 0;
        } else if (column > 0) {
          out += ' ';
          ++column;
        }
        out += w;
        column += w.size();
      }
    }
    out += "\n\n";
  }

  void Code(std::string& out, uint32_t lines) {
    static const char* kTypes[] = {"int", "uint32_t", "size_t", "bool", "const char*", "void"};
    out += std::string(kTypes[Next(6)]) + " " + idents_[Rank(300)] + "(" + kTypes[Next(5)] + " " +
           words_[Rank(200)] + ") {\n";
    int depth = 1;
    for (uint32_t i = 0; i < lines; ++i) {
      std::string indent(2 * depth, ' ');
      uint32_t kind = Next(8);
      const std::string& a = idents_[Rank(300)];
      const std::string& b = words_[Rank(100)];
      if (kind == 0 && depth < 4) {
        out += indent + "if (" + b + " < " + std::to_string(Next(4096)) + ") {\n";
        ++depth;
      } else if (kind == 1 && depth > 1) {
        --depth;
        out += std::string(2 * depth, ' ') + "}\n";
      } else if (kind == 2) {
        out += indent + "// " + words_[Rank(500)] + " " + words_[Rank(500)] + " " +
               words_[Rank(500)] + "\n";
      } else if (kind == 3) {
        out += indent + "for (int i = 0; i < " + b + "; ++i) " + a + "(i);\n";
      } else {
        out += indent + b + " = " + a + "(" + words_[Rank(100)] + ", " + std::to_string(Next(64)) +
               ");\n";
      }
    }
    while (depth-- > 1) out += std::string(2 * depth + 2, ' ') + "}\n";
    out += "  return " + words_[Rank(100)] + ";\n}\n\n";
  }

  std::mt19937 rng_;
  std::map<uint32_t, std::vector<uint64_t>> zipf_;
  std::vector<std::string> words_;
  std::vector<std::vector<uint32_t>> followers_;
  std::vector<std::string> idents_;
};

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

bool ReadFile(const fs::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::vector<uint8_t> MakeCorpus(bool quick, size_t* licenseBytes) {
  TextCorpus generator(20241218);
  std::string text = generator.Generate(quick ? (2u << 20) : (8u << 20));
  std::vector<uint8_t> corpus(text.begin(), text.end());
  *licenseBytes = 0;
  std::error_code ec;
  std::vector<fs::path> licenses;
  for (const auto& e : fs::directory_iterator("/usr/share/common-licenses", ec)) {
    if (e.is_regular_file(ec)) licenses.push_back(e.path());
  }
  std::sort(licenses.begin(), licenses.end());
  // Duplicates (GPL and GPL-3, ...) are recognised by size and an FNV-1a hash.
  std::set<std::pair<size_t, uint64_t>> seen;
  for (const fs::path& p : licenses) {
    std::vector<uint8_t> d;
    if (!ReadFile(p, d)) continue;
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : d) h = (h ^ b) * 0x100000001b3ull;
    if (!seen.insert({d.size(), h}).second) continue;
    corpus.insert(corpus.end(), d.begin(), d.end());
    *licenseBytes += d.size();
  }
  return corpus;
}

// The second text: a tar of C/C++ headers from /usr/include and the
// decompressed manual pages of /usr/share/man, every `step`-th file of each
// in path order. Source code and roff markup, where a text model wants more
// context and memory than for prose. Empty when the tools are missing.
std::vector<uint8_t> MakeSystemText(const std::string& dir, int step) {
  std::string n = std::to_string(step);
  std::string cmd = "cd '" + dir + "' && mkdir -p man && "
                    "find /usr/include -type f | LC_ALL=C sort | awk 'NR % " + n + " == 0' > include.list && "
                    "find /usr/share/man -type f -name '*.gz' | LC_ALL=C sort | awk 'NR % " + n + " == 0' | "
                    "while read -r f; do m=$(echo \"$f\" | tr / _); zcat \"$f\" > \"man/${m%.gz}\" 2>/dev/null; done; "
                    "LC_ALL=C tar -cf corpus --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner "
                    "-T include.list man 2> /dev/null";
  std::vector<uint8_t> data;
  if (!Run(cmd) || !ReadFile(dir + "/corpus", data)) data.clear();
  return data;
}

struct ToolResult {
  bool present = false;
  uint64_t size = 0;
  double decodeSeconds = 0;
  std::string decodeCommand;  // decodes the packed file to /dev/null
};

// One timed run of a tool's decoder; 0 when it failed.
double TimeToolOnce(const ToolResult& tool) {
  Clock::time_point t0 = Clock::now();
  if (!Run(tool.decodeCommand)) return 0;
  return Seconds(t0, Clock::now());
}

ToolResult TimeTool(const std::string& dir, const char* compress, const char* decompress,
                    const char* ext, int runs) {
  ToolResult r;
  std::string name = compress;
  name = name.substr(0, name.find(' '));
  if (!Run("command -v " + name + " > /dev/null 2>&1")) return r;
  std::string in = dir + "/corpus", out = in + "." + ext;
  if (!Run(std::string(compress) + " '" + in + "' > '" + out + "'")) return r;
  std::error_code ec;
  r.size = fs::file_size(out, ec);
  r.decodeCommand = std::string(decompress) + " '" + out + "' > /dev/null";
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    double t = TimeToolOnce(r);
    if (t == 0) return r;
    best = std::min(best, t);
  }
  r.decodeSeconds = best;
  r.present = true;
  return r;
}

struct OrderResult {
  PpmSettings settings;
  uint64_t packed = 0;
  double encodeSeconds = 0;
  double decodeSeconds = 0;
  // The tools' best decoding times over the same runs (0: not timed).
  double toolSeconds[2] = {0, 0};
  bool withPpmd = false;  // toolSeconds[0]: 7-Zip's PPMd at this order
  bool ok = false;
};

// The machine's speed drifts, so each of our runs is followed by one run of
// each tool, and an order's ratios compare bests taken over the same minutes.
// lzLevel > 0 codes as the archive writer does at that level: stretches
// that do not look like text go to the LZ encoder.
OrderResult Measure(const std::vector<uint8_t>& data, const PpmSettings& settings, int runs,
                    const ToolResult* tools[], int toolCount, int lzLevel = 0) {
  OrderResult r;
  r.settings = settings;
  pack::MemorySink sink;
  Clock::time_point t0 = Clock::now();
  {
    std::unique_ptr<LzEncoder> lz;
    if (lzLevel > 0) lz = std::make_unique<LzEncoder>(lzLevel);
    PpmItemEncoder encoder(settings, lz.get());
    encoder.BeginFile(false, &sink, data.size());
    encoder.Encode(data.data(), data.size());
    encoder.EndFile();
    if (!encoder.Ok()) return r;
  }
  r.encodeSeconds = Seconds(t0, Clock::now());
  r.packed = sink.bytes.size();
  std::vector<uint8_t> out(data.size() + 64);
  double best = 1e30;
  double toolBest[2] = {1e30, 1e30};
  r.ok = true;
  for (int i = 0; i < runs; ++i) {
    MemoryUnpackStream stream(sink.bytes.data(), sink.bytes.size(), out.data(), out.size());
    Clock::time_point d0 = Clock::now();
    LzDecoder decoder(stream);
    decoder.SetWindow();
    decoder.TargetSize = static_cast<int64_t>(data.size());
    decoder.Decode(29, false);
    best = std::min(best, Seconds(d0, Clock::now()));
    if (stream.Written() != data.size() || std::memcmp(out.data(), data.data(), data.size()) != 0) {
      r.ok = false;
    }
    for (int t = 0; t < toolCount; ++t) {
      if (!tools[t]->present) continue;
      double seconds = TimeToolOnce(*tools[t]);
      if (seconds > 0) toolBest[t] = std::min(toolBest[t], seconds);
    }
  }
  for (int t = 0; t < toolCount; ++t) {
    r.toolSeconds[t] = toolBest[t] < 1e30 ? toolBest[t] : tools[t]->decodeSeconds;
  }
  r.decodeSeconds = best;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, tools = true, generated = false, levels = true, filesOnly = false, matches = false;
  uint32_t megabytes = 0;
  int runs = 3;
  std::vector<int> orders = {4, 6, 8};
  std::vector<std::string> files;
  if (const char* q = std::getenv("KEZ_BENCH_QUICK"); q && *q && std::strcmp(q, "0") != 0) quick = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) quick = true;
    if (!std::strcmp(argv[i], "--no-tools")) tools = false;
    if (!std::strcmp(argv[i], "--generated")) generated = true;
    if (!std::strcmp(argv[i], "--no-levels")) levels = false;
    if (!std::strcmp(argv[i], "--files-only")) filesOnly = true;
    if (!std::strcmp(argv[i], "--matches")) matches = true;
    if (!std::strcmp(argv[i], "--megabytes") && i + 1 < argc) megabytes = static_cast<uint32_t>(std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--file") && i + 1 < argc) files.push_back(argv[++i]);
    if (!std::strcmp(argv[i], "--orders") && i + 1 < argc) {
      orders.clear();
      for (const char* p = argv[++i]; *p;) {
        char* end;
        long v = std::strtol(p, &end, 10);
        if (end == p) break;
        orders.push_back(static_cast<int>(v));
        p = *end ? end + 1 : end;
      }
    }
  }

  size_t licenseBytes = 0;
  std::vector<uint8_t> corpus;
  if (filesOnly) {
  } else if (generated) {
    corpus = MakeCorpus(quick, &licenseBytes);
  } else {
    bench::Corpus all;
    if (!bench::LoadCorpus(quick, all)) {
      std::printf("bench_ppm: cannot build or load the benchmark corpus\n");
      return 1;
    }
    for (bench::CorpusCategory& c : all.categories) {
      if (c.name == "text") corpus = std::move(c.data);
    }
  }
  for (const std::string& f : files) {
    std::vector<uint8_t> d;
    if (ReadFile(f, d)) corpus.insert(corpus.end(), d.begin(), d.end());
  }
  const double mb = corpus.size() / 1e6;
  // The orders are compared with 7-Zip's PPMd in a 16 MB model, unless
  // --megabytes says otherwise.
  const uint32_t orderMegabytes = megabytes ? megabytes : 16;
  // The settings the archive writer takes for text at levels 4 and 5.
  PpmSettings chosen, best;
  size_t sample = std::min<size_t>(corpus.size(), 1u << 20);
  if (!ChoosePpm(corpus.data(), sample, 4, chosen) || !ChoosePpm(corpus.data(), sample, 5, best)) {
    std::printf("bench_ppm: the corpus does not look like text to ChoosePpm\n");
    return 1;
  }
  if (generated) {
    std::printf("bench_ppm: %.2f MB of text (generated%s, licenses %.2f MB), decode best of %d\n", mb,
                quick ? ", quick" : "", licenseBytes / 1e6, runs);
  } else {
    std::printf("bench_ppm: %.2f MB of text (the corpus's text category%s), decode best of %d\n", mb,
                quick ? ", quick" : "", runs);
  }
#if defined(__clang__)
  std::printf("build: clang %s\n", __clang_version__);
#elif defined(__GNUC__)
  std::printf("build: gcc %s\n", __VERSION__);
#endif

  ToolResult xz;
  std::map<int, ToolResult> ppmd;  // 7-Zip's PPMd by order, at our model's memory
  const int ppmdOrders[] = {4, 6, 8};
  std::string dir;  // the tools' files, kept for the runs between ours
  if (tools) {
    char templ[] = "/tmp/kez-bench-ppm-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    dir = templ;
    {
      std::ofstream f(dir + "/corpus", std::ios::binary);
      f.write(reinterpret_cast<const char*>(corpus.data()), static_cast<std::streamsize>(corpus.size()));
    }
    xz = TimeTool(dir, "xz -9 -T1 -c", "xz -d -c", "xz", runs);
    if (xz.present)
      std::printf("xz -9     %9llu bytes (%.3f bpc)  decode %6.2f MB/s\n", (unsigned long long)xz.size,
                  8.0 * xz.size / corpus.size(), mb / xz.decodeSeconds);
    const char* sevenZip = Run("command -v 7zz > /dev/null 2>&1") ? "7zz"
                           : Run("command -v 7z > /dev/null 2>&1") ? "7z" : nullptr;
    for (int o : ppmdOrders) {
      if (!sevenZip) break;
      std::string archive = dir + "/o" + std::to_string(o) + ".7z";
      std::string make = std::string(sevenZip) + " a -bd -bso0 -m0=PPMd:o=" + std::to_string(o) +
                         ":mem=" + std::to_string(orderMegabytes) + "m '" + archive + "' '" + dir + "/corpus'";
      if (!Run(make)) continue;
      ToolResult r;
      std::error_code ec;
      r.size = fs::file_size(archive, ec);
      // One thread, as our decoder runs: -mmt1.
      r.decodeCommand = std::string(sevenZip) + " t -mmt1 -bd -bso0 '" + archive + "'";
      double bestSeconds = 1e30;
      for (int i = 0; i < runs; ++i) {
        double t = TimeToolOnce(r);
        if (t > 0) bestSeconds = std::min(bestSeconds, t);
      }
      if (bestSeconds == 1e30) continue;
      r.decodeSeconds = bestSeconds;
      r.present = true;
      ppmd[o] = r;
      std::printf("7z PPMd o%-2d %7llu bytes (%.3f bpc)  decode %6.2f MB/s  (mem %u MB)\n", o,
                  (unsigned long long)r.size, 8.0 * r.size / corpus.size(), mb / r.decodeSeconds,
                  orderMegabytes);
    }
  }

  // The orders asked for without match codes (the model alone, as 7-Zip's
  // PPMd codes), then the levels' own settings.
  std::vector<PpmSettings> list;
  for (int o : orders) {
    list.push_back(PpmSettings{EncodablePpmOrder(o), orderMegabytes, matches});
  }
  if (levels) {
    for (const PpmSettings& c : {chosen, best}) list.push_back(c);
  }
  const size_t level4 = levels ? orders.size() : list.size();

  bool allOk = true;
  bool ppmdMet = true;
  int ppmdCompared = 0;
  OrderResult chosenResult;
  std::printf("\norder  MB lvl|     bytes    bpc | vs xz -9  vs 7z PPMd | decode MB/s  vs 7z t  vs xz -d | encode MB/s\n");
  for (size_t k = 0; k < list.size(); k++) {
    const PpmSettings& s = list[k];
    bool level = k >= level4;
    auto found = ppmd.find(s.order);
    const ToolResult* sevenZip = !level && !s.matches && found != ppmd.end() ? &found->second : nullptr;
    ToolResult none;
    const ToolResult* timed[2] = {sevenZip ? sevenZip : &none, &xz};
    OrderResult r = Measure(corpus, s, runs, timed, 2, !level ? 0 : k == level4 ? 4 : 5);
    const double ppmdSeconds = r.toolSeconds[0], xzSeconds = r.toolSeconds[1];
    allOk &= r.ok;
    double dec = mb / r.decodeSeconds;
    const char* mark = !level ? "  " : k == level4 ? "4 " : "5 ";
    const PpmSettings used = PpmSettingsFor(s, corpus.size());
    std::printf("%5d %4u %s| %9llu  %5.3f |", used.order, used.megabytes, mark,
                (unsigned long long)r.packed, 8.0 * r.packed / corpus.size());
    std::printf("   %5.3f", xz.present ? double(r.packed) / xz.size : 0.0);
    if (sevenZip)
      std::printf("     %5.3f  |", double(r.packed) / sevenZip->size);
    else
      std::printf("         -  |");
    if (sevenZip)
      std::printf("   %7.2f   %5.2f", dec, dec / (mb / ppmdSeconds));
    else
      std::printf("   %7.2f       -", dec);
    std::printf("      %5.2f  |   %6.2f%s\n", xz.present ? dec / (mb / xzSeconds) : 0.0, mb / r.encodeSeconds,
                r.ok ? "" : "  ROUND TRIP FAILED");
    std::fflush(stdout);
    if (sevenZip) {
      bool ok = ppmdSeconds / r.decodeSeconds >= 1.0;
      ppmdMet &= ok;
      ppmdCompared++;
    }
    if (k == level4) chosenResult = r;
  }
  // The headers and manual pages at the levels' settings, against xz -9.
  OrderResult systemLevel4;
  ToolResult systemXz;
  if (tools && levels && !filesOnly && !generated) {
    std::string sub = dir + "/system";
    std::vector<uint8_t> text;
    if (Run("mkdir -p '" + sub + "'")) text = MakeSystemText(sub, quick ? 100 : 10);
    if (!text.empty()) systemXz = TimeTool(sub, "xz -9 -T1 -c", "xz -d -c", "xz", runs);
    if (systemXz.present) {
      const double smb = text.size() / 1e6;
      std::printf("\n/usr/include headers and man pages, every %d. file: %.2f MB; xz -9 %llu bytes (%.3f bpc)\n",
                  quick ? 100 : 10, smb, (unsigned long long)systemXz.size, 8.0 * systemXz.size / text.size());
      for (int lvl : {4, 5}) {
        PpmSettings s;
        PpmSettingsForLevel(lvl, s);
        ToolResult none;
        const ToolResult* timed[2] = {&none, &systemXz};
        OrderResult r = Measure(text, s, runs, timed, 2, lvl);
        allOk &= r.ok;
        std::printf("level %d (order %d, %u MB): %9llu bytes  %5.3f bpc  vs xz -9 %5.3f | decode %6.2f MB/s  vs xz -d %5.2f | encode %6.2f MB/s%s\n",
                    lvl, PpmSettingsFor(s, text.size()).order, PpmSettingsFor(s, text.size()).megabytes, (unsigned long long)r.packed, 8.0 * r.packed / text.size(), double(r.packed) / systemXz.size,
                    smb / r.decodeSeconds, (smb / r.decodeSeconds) / (smb / r.toolSeconds[1]), smb / r.encodeSeconds,
                    r.ok ? "" : "  ROUND TRIP FAILED");
        std::fflush(stdout);
        if (lvl == 4) systemLevel4 = r;
      }
    }
  }
  if (!dir.empty()) Run("rm -rf '" + dir + "'");
  std::printf("(4, 5: the settings ChoosePpm takes for text at levels 4 and 5)\n\ntargets\n");
  bool met = allOk;
  if (ppmdCompared > 0) {
    std::printf("  decoding >= 7z PPMd at orders 4, 6, 8 (same order and memory, %d compared): %s\n",
                ppmdCompared, ppmdMet ? "met" : "MISSED");
    met &= ppmdMet;
  }
  if (xz.present && levels) {
    double ratio = double(chosenResult.packed) / xz.size;
    std::printf("  level 4 size <= 0.93x xz -9: %.3fx  %s\n", ratio, ratio <= 0.93 ? "met" : "MISSED");
    met &= ratio <= 0.93;
  }
  if (systemXz.present && systemLevel4.ok) {
    double ratio = double(systemLevel4.packed) / systemXz.size;
    std::printf("  level 4 size <= 0.93x xz -9 on the headers and man pages: %.3fx  %s\n", ratio,
                ratio <= 0.93 ? "met" : "MISSED");
    met &= ratio <= 0.93;
  }
  std::printf("  round trips: %s\n", allOk ? "all verified" : "FAILED");
  return allOk ? (met ? 0 : 2) : 1;
}
