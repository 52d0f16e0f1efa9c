// kez x against tar -xzf on a tree of many small files: a copy of
// /usr/include, /usr/share/doc and /usr/share/man (about 34,000 files, median
// 1.5 KB; /usr/include alone with --quick), extracted into a folder on the
// disk where the tree lives (not tmpfs, unless the cache is there).
//
//   bench_smallfiles [--quick] [--runs N]   KEZ_TOOL=path/to/kez, KEZ_BENCH_DIR=folder
//
// Printed: the file system type, files and bytes, median wall time of
// interleaved runs of both (each run into an emptied folder), the ratio, and
// with strace the system calls per file of each. Every kez extraction of the
// first round is compared with the tree (links as links). Exit 2 when kez
// takes more than 0.8x the time of tar -xzf, 1 when something failed.
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

int Run(const std::string& command) { return std::system(command.c_str()); }

double Seconds(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int status = Run(command);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::printf("FAILED (%d): %s\n", status, command.c_str());
    std::exit(1);
  }
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

std::string FileSystemType(const fs::path& path) {
  struct statfs info;
  if (statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(info.f_type));
      return text;
    }
  }
}

// The total of `strace -f -c` over a command, or -1 without strace.
long SystemCalls(const std::string& command, const fs::path& work) {
  static const bool haveStrace = Run("command -v strace > /dev/null 2>&1") == 0;
  if (!haveStrace) return -1;
  fs::path out = work / "strace.txt";
  if (Run("strace -f -c -o " + Quote(out) + " sh -c \"" + command + "\" > /dev/null 2>&1") != 0) return -1;
  long total = -1;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      // "100.00    0.123456           1    246700      1234 total"
      if (!std::strstr(line, " total")) continue;
      double percent, seconds;
      long usecs, calls;
      if (std::sscanf(line, "%lf %lf %ld %ld", &percent, &seconds, &usecs, &calls) == 4) total = calls;
    }
    std::fclose(f);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = std::getenv("KEZ_BENCH_QUICK") != nullptr;
  int runs = 5;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  if (quick) runs = std::min(runs, 3);
  std::string kez = std::getenv("KEZ_TOOL") ? std::getenv("KEZ_TOOL")
                                            : fs::absolute(fs::path(argv[0]).parent_path() / "../src/kez").string();
  fs::path base;
  if (const char* dir = std::getenv("KEZ_BENCH_DIR")) {
    base = dir;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME")) {
    base = fs::path(cache) / "kez-bench";
  } else {
    base = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / ".cache" / "kez-bench";
  }
  fs::path work = base / (quick ? "smallfiles-quick" : "smallfiles");
  fs::remove_all(work);
  fs::create_directories(work / "tree");

  // The tree: system folders copied with their links; a link that points
  // outside the copy (absolute) is left out, since extraction refuses it.
  std::vector<std::string> sources = {"/usr/include"};
  if (!quick) {
    sources.push_back("/usr/share/doc");
    sources.push_back("/usr/share/man");
  }
  for (const std::string& source : sources) {
    if (!fs::is_directory(source)) continue;
    Seconds("cp -a " + source + " " + Quote(work / "tree" / fs::path(source).filename()));
  }
  Seconds("find " + Quote(work / "tree") + " -type l -lname '/*' -delete");
  uint64_t files = 0, bytes = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(work / "tree")) {
    if (!entry.is_symlink() && entry.is_regular_file()) {
      files++;
      bytes += entry.file_size();
    }
  }
  if (files == 0) {
    std::printf("no files to extract\n");
    return 1;
  }

  std::string in = "cd " + Quote(work) + " && ";
  Seconds(in + "'" + kez + "' a -q t.kez tree");
  Seconds(in + "tar -czf t.tgz tree");
  std::string clean = "rm -rf " + Quote(work / "x") + " && mkdir " + Quote(work / "x");
  std::string kezX = in + "'" + kez + "' x -q -y -o x t.kez";
  std::string tarX = in + "tar -xzf t.tgz -C x";

  std::printf("tree: %llu files, %.1f MB, on %s (%s); %d interleaved runs\n", (unsigned long long)files,
              bytes / 1048576.0, FileSystemType(work).c_str(), work.c_str(), runs);
  std::vector<double> kezTimes, tarTimes;
  for (int r = 0; r < runs; r++) {
    Seconds(clean);
    kezTimes.push_back(Seconds(kezX));
    if (r == 0) Seconds("diff -r --no-dereference " + Quote(work / "tree") + " " + Quote(work / "x" / "tree"));
    Seconds(clean);
    tarTimes.push_back(Seconds(tarX));
  }
  Seconds(clean);
  long kezCalls = SystemCalls(kezX, work);
  Seconds(clean);
  long tarCalls = SystemCalls(tarX, work);
  Seconds(clean);

  double k = Median(kezTimes), t = Median(tarTimes);
  std::printf("\n%-16s %10s %16s\n", "", "median s", "calls per file");
  std::printf("%-16s %10.2f %16.2f\n", "kez x", k, kezCalls >= 0 ? double(kezCalls) / files : -1.0);
  std::printf("%-16s %10.2f %16.2f\n", "tar -xzf", t, tarCalls >= 0 ? double(tarCalls) / files : -1.0);
  bool met = k <= 0.8 * t;
  std::printf("\n  extract time vs tar -xzf: %.2f (target: at most 0.80) %s\n", k / t, met ? "met" : "missed");
  if (kezCalls >= 0) {
    bool few = double(kezCalls) / files <= 10.0;
    std::printf("  system calls per file: %.2f (target: at most 10) %s\n", double(kezCalls) / files,
                few ? "met" : "missed");
    met = met && few;
  }
  fs::remove_all(work);
  return met ? 0 : 2;
}
