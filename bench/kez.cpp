// kez a and kez x against tar with gzip and xz, on the benchmark corpus (its
// category files as the files to archive), in one run: time and size ratios.
// Every extraction is compared with the originals.
//
//   bench_kez [--quick] [--threads-only] [--scaling] [--gigabyte]
//   KEZ_TOOL=path/to/kez overrides the tool's location
//
// Threads: the corpus as one file, and cut into 1 MB files, is archived at
// the default level with -j 1, 2, 4, 8 and 16 and by pigz -6 on all the cores
// the run may use (-p N under taskset)
// and gzip -6, the runs interleaved (3, one in a quick run), medians printed
// with the peak memory of each; every thread count must give the same
// archive. --threads-only skips the comparison with tar.
//
// --scaling: time and peak memory from 10 MB to 100 MB (--gigabyte: also
// 1 GB) of input, with one thread and with all.
#include <sched.h>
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
  double userSeconds;  // processor time in user mode, all threads
};

Measured RunMeasured(const std::string& command) {
  // GNU time reports the peak of the command (a copy of this process would
  // count its own pages).
  static const bool haveTime = access("/usr/bin/time", X_OK) == 0;
  std::string peakFile = (fs::temp_directory_path() / ("kez-bench-peak-" + std::to_string(getpid()))).string();
  std::string run = haveTime ? "/usr/bin/time -f '%M %U' -o '" + peakFile + "' sh -c \"" + command + "\"" : command;
  auto start = std::chrono::steady_clock::now();
  int status = std::system(run.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::printf("FAILED (%d): %s\n", status, command.c_str());
    std::exit(1);
  }
  long peak = 0;
  double user = 0;
  if (FILE* f = haveTime ? std::fopen(peakFile.c_str(), "r") : nullptr) {
    if (std::fscanf(f, "%ld %lf", &peak, &user) != 2) peak = 0;
    std::fclose(f);
    std::remove(peakFile.c_str());
  }
  return {s, peak, user};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool HaveCommand(const char* name) {
  return std::system((std::string("command -v ") + name + " > /dev/null 2>&1").c_str()) == 0;
}

// Interleaved rounds of `kez a` with -j 1, 2, 4, 8 and 16 and of the peers
// on the same input; medians and peak memory printed. `kezArgs` follow
// "kez a -q -3 -j N [kezOptions] ARCHIVE"; `peerInput` is what the peers
// compress (a tar stream or a file). Every thread count must give the archive
// of -j 1.
void ThreadRounds(const char* title, uint64_t total, const fs::path& work, const std::string& kez,
                  const std::string& kezOptions, const std::string& kezArgs, const std::string& peerInput,
                  bool quick) {
  const int counts[] = {1, 2, 4, 8, 16};
  std::vector<std::string> names, commands;
  for (int j : counts) {
    names.push_back("kez a -3 -j " + std::to_string(j));
    commands.push_back("cd '" + work.string() + "' && exec '" + kez + "' a -q -3 -j " + std::to_string(j) + " " +
                       kezOptions + " j" + std::to_string(j) + ".kez " + kezArgs);
  }
  bool pigz = HaveCommand("pigz");
  if (pigz) {
    // As many threads as the cores this run may use (all of them, or those
    // `taskset` gives it).
    cpu_set_t cores;
    int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
    std::string threads = usable > 0 ? " -p " + std::to_string(usable) : "";
    names.push_back("pigz -6" + threads);
    commands.push_back("cd '" + work.string() + "' && " + peerInput + " | pigz -6" + threads + " > t.gz");
  }
  names.push_back("gzip -6");
  commands.push_back("cd '" + work.string() + "' && " + peerInput + " | gzip -6 > t1.gz");
  const int runs = quick ? 1 : 3;
  std::vector<std::vector<double>> times(commands.size()), users(commands.size());
  std::vector<long> peak(commands.size(), 0);
  for (int r = 0; r < runs; r++) {
    for (size_t c = 0; c < commands.size(); c++) {
      if (c == 0) std::system(("rm -f '" + work.string() + "'/j*.kez '" + work.string() + "'/t*.gz").c_str());
      Measured m = RunMeasured(commands[c]);
      times[c].push_back(m.seconds);
      users[c].push_back(m.userSeconds);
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
  std::printf("\nthreads, %s: %.1f MB, default level, median of %d interleaved runs\n", title,
              total / 1048576.0, runs);
  std::printf("%-18s %9s %9s %8s %10s %10s\n", "", "wall s", "user s", "MB/s", "speed-up", "peak MB");
  double j1 = Median(times[0]);
  for (size_t c = 0; c < commands.size(); c++) {
    double t = Median(times[c]);
    std::printf("%-18s %9.2f %9.2f %8.1f %9.2fx %10.1f\n", names[c].c_str(), t, Median(users[c]),
                total / 1048576.0 / t, j1 / t, peak[c] / 1024.0);
  }
  double j16 = Median(times[4]);
  std::printf("  archive %llu bytes", (unsigned long long)SizeOf((work / "j1.kez").string()));
  if (pigz) std::printf(", pigz -6 %llu bytes", (unsigned long long)SizeOf((work / "t.gz").string()));
  std::printf("\n");
  if (pigz) {
    double p = Median(times[5]);
    double j8 = Median(times[3]);
    std::printf("  -j 8 time vs pigz -6:  %.2f\n", j8 / p);
    std::printf("  -j 16 time vs pigz -6: %.2f (aim: at most 1.00) %s\n", j16 / p, j16 <= p ? "met" : "missed");
  }
  double g = Median(times[commands.size() - 1]);
  std::printf("  -j 1 time vs gzip -6:  %.2f\n", j1 / g);
}

// Threads within items and across them: the corpus as one file (one item,
// its segments parsed side by side), cut into 1 MB files (the items of a
// non-solid archive compressed side by side), and cut into 16 KB files in a
// solid archive (small items that go on with one another's segments). The
// pigz aim is reported, not enforced.
void BenchThreads(const kez::bench::Corpus& corpus, const std::string& kez, const fs::path& work, bool quick) {
  fs::create_directories(work / "many");
  fs::create_directories(work / "one");
  fs::create_directories(work / "small");
  size_t pieces = 0, smallPieces = 0;
  uint64_t total = 0;
  FILE* whole = std::fopen((work / "one" / "corpus.bin").c_str(), "wb");
  for (const kez::bench::CorpusCategory& category : corpus.categories) {
    std::fwrite(category.data.data(), 1, category.data.size(), whole);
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
    for (size_t at = 0; at < category.data.size(); at += 16u << 10) {
      size_t n = std::min<size_t>(16u << 10, category.data.size() - at);
      char name[64];
      std::snprintf(name, sizeof name, "%s_%05zu.bin", category.name.c_str(), at >> 14);
      FILE* f = std::fopen((work / "small" / name).c_str(), "wb");
      std::fwrite(category.data.data() + at, 1, n, f);
      std::fclose(f);
      smallPieces++;
    }
  }
  std::fclose(whole);
  // One read first: archives store access times, which the first read of
  // fresh files would change between runs.
  std::system(("cat '" + work.string() + "'/many/* '" + work.string() + "'/one/* > /dev/null").c_str());
  std::system(("find '" + work.string() + "'/small -type f -exec cat {} + > /dev/null").c_str());
  ThreadRounds("one item", total, work, kez, "", "one/corpus.bin", "cat one/corpus.bin", quick);
  std::string many = std::to_string(pieces) + " files of 1 MB";
  ThreadRounds(many.c_str(), total, work, kez, "", "many", "tar -cf - many", quick);
  std::string small = std::to_string(smallPieces) + " files of 16 KB, solid";
  ThreadRounds(small.c_str(), total, work, kez, "-s", "small", "tar -cf - small", quick);
}

// Time and memory against input size: the corpus repeated to 10 MB, 100 MB
// and (with --gigabyte) 1 GB as one file, at the default level with one
// thread and with all of them. Copies lie farther apart than the window, so
// every size costs the same per byte; MB/s should stay level and memory flat.
void BenchScaling(const kez::bench::Corpus& corpus, const std::string& kez, const fs::path& work, bool gigabyte) {
  std::vector<uint8_t> all;
  for (const kez::bench::CorpusCategory& category : corpus.categories)
    all.insert(all.end(), category.data.begin(), category.data.end());
  std::vector<uint64_t> sizes = {10ull << 20, 100ull << 20};
  if (gigabyte) sizes.push_back(1000ull << 20);
  std::printf("\nscaling: the corpus repeated to each size, one file, default level\n");
  std::printf("%-10s %-8s %9s %9s %8s %10s\n", "size", "threads", "wall s", "user s", "MB/s", "peak MB");
  fs::path input = work / "scaling.bin";
  for (uint64_t size : sizes) {
    {
      FILE* f = std::fopen(input.c_str(), "wb");
      for (uint64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(all.size(), size - done));
        std::fwrite(all.data(), 1, n, f);
        done += n;
      }
      std::fclose(f);
    }
    std::system(("cat '" + input.string() + "' > /dev/null").c_str());
    // One thread only up to 100 MB: the gigabyte would take minutes more.
    for (int j : {1, 0}) {
      if (j == 1 && size > (100ull << 20)) continue;
      std::string jobs = j ? " -j 1" : "";
      std::system(("rm -f '" + (work / "s.kez").string() + "'").c_str());
      Measured m = RunMeasured("cd '" + work.string() + "' && exec '" + kez + "' a -q -3" + jobs + " s.kez scaling.bin");
      std::printf("%-10s %-8s %9.2f %9.2f %8.1f %10.1f\n", (std::to_string(size >> 20) + " MB").c_str(),
                  j ? "1" : "all", m.seconds, m.userSeconds, size / 1048576.0 / m.seconds, m.peakKb / 1024.0);
    }
  }
  fs::remove(input);
  fs::remove(work / "s.kez");
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = kez::bench::QuickRequested(argc, argv);
  bool scaling = false, gigabyte = false, threadsOnly = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--scaling") scaling = true;
    if (a == "--gigabyte") scaling = gigabyte = true;
    if (a == "--threads-only") threadsOnly = true;
  }
  kez::bench::Corpus corpus;
  if (!kez::bench::LoadCorpus(quick, corpus)) {
    std::printf("cannot build or load the corpus in %s\n", kez::bench::CorpusDir().c_str());
    return 1;
  }
  std::string kez = std::getenv("KEZ_TOOL") ? std::getenv("KEZ_TOOL")
                                            : fs::absolute(fs::path(argv[0]).parent_path() / "../src/kez").string();
  // A folder of this run's own: two runs at once must not share their files.
  fs::path work = fs::temp_directory_path() / ("kez-bench-tool-" + std::to_string(getpid()));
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

  if (!threadsOnly) {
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
  }
  BenchThreads(corpus, kez, work, quick);
  if (scaling) BenchScaling(corpus, kez, work, gigabyte);
  fs::remove_all(work);
  return 0;
}
