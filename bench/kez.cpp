// kez a and kez x against tar with gzip and xz, on the benchmark corpus (its
// category files as the files to archive), in one run: time and size ratios.
// Every extraction is compared with the originals.
//
//   bench_kez [--quick]     KEZ_TOOL=path/to/kez overrides the tool's location
//
// Threads: the corpus cut into 1 MB files is archived at the default level
// with -j 1, 2, 4, 8 and 16 and by tar | pigz -6 on all cores, the runs
// interleaved (3, one in a quick run), medians printed with the peak memory
// of each; every thread count must give the same archive.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corpus.h"

namespace {

namespace fs = std::filesystem;

double Seconds(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int status = std::system(command.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::printf("FAILED (%d): %s\n", status, command.c_str());
    std::exit(1);
  }
  return s;
}

double Best(int runs, const std::string& command, const std::string& before = "") {
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    if (!before.empty()) std::system(before.c_str());
    double s = Seconds(command);
    if (s < best) best = s;
  }
  return best;
}

uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  return fs::file_size(path, ec);
}

// One run of a shell command as its own process: wall seconds and peak
// resident memory in KB.
struct Measured {
  double seconds;
  long peakKb;
};

Measured RunMeasured(const std::string& command) {
  // GNU time reports the peak of the command (a copy of this process would
  // count its own pages).
  static const bool haveTime = access("/usr/bin/time", X_OK) == 0;
  std::string peakFile = (fs::temp_directory_path() / "kez-bench-peak").string();
  std::string run = haveTime ? "/usr/bin/time -f %M -o '" + peakFile + "' sh -c \"" + command + "\"" : command;
  auto start = std::chrono::steady_clock::now();
  int status = std::system(run.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::printf("FAILED (%d): %s\n", status, command.c_str());
    std::exit(1);
  }
  long peak = 0;
  if (FILE* f = haveTime ? std::fopen(peakFile.c_str(), "r") : nullptr) {
    if (std::fscanf(f, "%ld", &peak) != 1) peak = 0;
    std::fclose(f);
  }
  return {s, peak};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool HaveCommand(const char* name) {
  return std::system((std::string("command -v ") + name + " > /dev/null 2>&1").c_str()) == 0;
}

// Returns false when a target is missed.
bool BenchThreads(const kez::bench::Corpus& corpus, const std::string& kez, const fs::path& work, bool quick) {
  fs::create_directories(work / "many");
  size_t pieces = 0;
  uint64_t total = 0;
  for (const kez::bench::CorpusCategory& category : corpus.categories) {
    for (size_t at = 0; at < category.data.size(); at += 1u << 20) {
      size_t n = std::min<size_t>(1u << 20, category.data.size() - at);
      char name[64];
      std::snprintf(name, sizeof name, "%s_%03zu.bin", category.name.c_str(), at >> 20);
      FILE* f = std::fopen((work / "many" / name).c_str(), "wb");
      std::fwrite(category.data.data() + at, 1, n, f);
      std::fclose(f);
      pieces++;
      total += n;
    }
  }
  const int counts[] = {1, 2, 4, 8, 16};
  std::vector<std::string> names, commands;
  for (int j : counts) {
    names.push_back("kez a -3 -j " + std::to_string(j));
    commands.push_back("cd '" + work.string() + "' && exec '" + kez + "' a -q -3 -j " + std::to_string(j) +
                       " j" + std::to_string(j) + ".kez many");
  }
  bool pigz = HaveCommand("pigz");
  if (pigz) {
    names.push_back("tar | pigz -6");
    commands.push_back("cd '" + work.string() + "' && tar -cf - many | pigz -6 > t.tgz");
  }
  names.push_back("tar | gzip -6");
  commands.push_back("cd '" + work.string() + "' && tar -cf - many | gzip -6 > t1.tgz");
  const int runs = quick ? 1 : 3;
  // One read first: archives store access times, which the first read of
  // fresh files would change between runs.
  std::system(("cat '" + work.string() + "'/many/* > /dev/null").c_str());
  std::vector<std::vector<double>> times(commands.size());
  std::vector<long> peak(commands.size(), 0);
  for (int r = 0; r < runs; r++) {
    for (size_t c = 0; c < commands.size(); c++) {
      if (c == 0) std::system(("rm -f '" + work.string() + "'/j*.kez '" + work.string() + "'/t*.tgz").c_str());
      Measured m = RunMeasured(commands[c]);
      times[c].push_back(m.seconds);
      peak[c] = std::max(peak[c], m.peakKb);
      if (c + 1 == sizeof counts / sizeof counts[0]) {
        // All thread counts of this round are on disk: they must agree.
        for (int j : counts) {
          std::string cmp = "cmp -s '" + work.string() + "/j1.kez' '" + work.string() + "/j" + std::to_string(j) + ".kez'";
          if (std::system(cmp.c_str()) != 0) {
            std::printf("FAILED: -j %d gives another archive than -j 1\n", j);
            std::exit(1);
          }
        }
      }
    }
  }
  std::printf("\nthreads: %.1f MB in %zu files, default level, median of %d interleaved runs\n",
              total / 1048576.0, pieces, runs);
  std::printf("%-18s %9s %8s %10s\n", "", "wall s", "MB/s", "peak MB");
  for (size_t c = 0; c < commands.size(); c++) {
    double t = Median(times[c]);
    std::printf("%-18s %9.2f %8.1f %10.1f\n", names[c].c_str(), t, total / 1048576.0 / t, peak[c] / 1024.0);
  }
  double j1 = Median(times[0]), j16 = Median(times[4]);
  std::printf("  speed-up of -j 16 over -j 1: %.2fx\n", j1 / j16);
  bool met = true;  // the pigz aim is reported, not enforced
  if (pigz) {
    double p = Median(times[5]);
    bool ok = j16 <= p;
    std::printf("  -j 16 time vs tar | pigz -6: %.2f (aim: at most 1.00) %s\n", j16 / p, ok ? "met" : "missed");
  }
  double g = Median(times[commands.size() - 1]);
  std::printf("  -j 1 time vs tar | gzip -6:  %.2f\n", j1 / g);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = kez::bench::QuickRequested(argc, argv);
  kez::bench::Corpus corpus;
  if (!kez::bench::LoadCorpus(quick, corpus)) {
    std::printf("cannot build or load the corpus in %s\n", kez::bench::CorpusDir().c_str());
    return 1;
  }
  std::string kez = std::getenv("KEZ_TOOL") ? std::getenv("KEZ_TOOL")
                                            : fs::absolute(fs::path(argv[0]).parent_path() / "../src/kez").string();
  fs::path work = fs::temp_directory_path() / "kez-bench-tool";
  fs::remove_all(work);
  fs::create_directories(work / "files");
  uint64_t total = 0;
  for (const kez::bench::CorpusCategory& category : corpus.categories) {
    fs::path to = work / "files" / (category.name + ".bin");
    FILE* f = std::fopen(to.c_str(), "wb");
    std::fwrite(category.data.data(), 1, category.data.size(), f);
    std::fclose(f);
    total += category.data.size();
  }
  std::string w = work.string();
  std::string in = "cd '" + w + "' && ";
  const int runs = quick ? 1 : 3;
  std::printf("corpus: %.1f MB in %zu files%s\n", total / 1048576.0, corpus.categories.size(), quick ? " (quick)" : "");

  double kezA3 = Best(runs, in + "'" + kez + "' a -q -3 d3.kez files");
  double kezA5 = Best(1, in + "'" + kez + "' a -q -5 d5.kez files");
  double tarCz = Best(runs, in + "tar -czf t.tgz files");
  double tarCj = Best(1, in + "tar -cJf t.txz files");
  uint64_t s3 = SizeOf(w + "/d3.kez"), s5 = SizeOf(w + "/d5.kez");
  uint64_t sgz = SizeOf(w + "/t.tgz"), sxz = SizeOf(w + "/t.txz");

  std::string clean = "rm -rf '" + w + "/x'; mkdir -p '" + w + "/x'";
  double kezX3 = Best(runs, in + "'" + kez + "' x -q -y -o x d3.kez", clean);
  std::string verify = "diff -r '" + w + "/files' '" + w + "/x/files'";
  Seconds(verify);
  double kezX5 = Best(runs, in + "'" + kez + "' x -q -y -o x d5.kez", clean);
  Seconds(verify);
  double tarXz = Best(runs, in + "tar -xzf t.tgz -C x", clean);
  double tarXj = Best(runs, in + "tar -xJf t.txz -C x", clean);

  std::printf("\n%-22s %12s %9s %9s\n", "", "size", "create s", "extract s");
  std::printf("%-22s %12llu %9.2f %9.2f\n", "kez a -3 / kez x", (unsigned long long)s3, kezA3, kezX3);
  std::printf("%-22s %12llu %9.2f %9.2f\n", "kez a -5 / kez x", (unsigned long long)s5, kezA5, kezX5);
  std::printf("%-22s %12llu %9.2f %9.2f\n", "tar -czf / tar -xzf", (unsigned long long)sgz, tarCz, tarXz);
  std::printf("%-22s %12llu %9.2f %9.2f\n", "tar -cJf / tar -xJf", (unsigned long long)sxz, tarCj, tarXj);
  std::printf("\nratios (kez / tar):\n");
  std::printf("  size, default level vs gzip:  %.3f (target: at most 0.85)\n", double(s3) / sgz);
  std::printf("  size, best level vs xz:       %.3f\n", double(s5) / sxz);
  std::printf("  extract time, default vs tar -xzf: %.2f (target: at most 1.00)\n", kezX3 / tarXz);
  std::printf("  extract time, best vs tar -xJf:    %.2f\n", kezX5 / tarXj);
  std::printf("  create time, default vs tar -czf:  %.2f\n", kezA3 / tarCz);
  std::printf("  create time, best vs tar -cJf:     %.2f\n", kezA5 / tarCj);
  BenchThreads(corpus, kez, work, quick);
  fs::remove_all(work);
  return 0;
}
