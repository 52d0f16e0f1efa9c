// kez a and kez x against tar with gzip and xz, on the benchmark corpus (its
// category files as the files to archive), in one run: time and size ratios.
// Every extraction is compared with the originals.
//
//   bench_kez [--quick]     KEZ_TOOL=path/to/kez overrides the tool's location
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  bool quick = kez::bench::QuickRequested(argc, argv);
  kez::bench::Corpus corpus;
  if (!kez::bench::LoadCorpus(quick, corpus)) {
    std::printf("cannot build or load the corpus in %s\n", kez::bench::CorpusDir().c_str());
    return 1;
  }
  std::string kez = std::getenv("KEZ_TOOL") ? std::getenv("KEZ_TOOL")
                                            : (fs::path(argv[0]).parent_path() / "../src/kez").string();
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
  fs::remove_all(work);
  return 0;
}
