// bench_corpus: builds the benchmark corpus (see corpus.h) and prints what it
// holds. `--rebuild` replaces an existing one.
#include <cstdio>
#include <cstring>
#include <map>

#include "corpus.h"

int main(int argc, char** argv) {
  using namespace kez::bench;
  bool rebuild = false;
  for (int i = 1; i < argc; i++) rebuild |= std::strcmp(argv[i], "--rebuild") == 0;
  std::string dir = CorpusDir();
  if (rebuild) {
    std::error_code ec;
    // Dropping the manifest alone forces a rebuild: LoadCorpus builds when MANIFEST is absent, and
    // BuildCorpus overwrites each category's .bin file. This has to come before LoadCorpus.
    // Passing ec keeps a filesystem error from throwing.
    fs::remove(fs::path(dir) / "MANIFEST", ec);
  }
  Corpus corpus;
  if (!LoadCorpus(QuickRequested(argc, argv), corpus)) {
    std::fprintf(stderr, "corpus: could not build or read %s\n", dir.c_str());
    return 1;
  }
  // Counts come from the manifest, sizes and CRCs from the loaded data, so with --quick they cover
  // a tenth of the bytes.
  std::map<std::string, size_t> pieces;
  for (const CorpusPiece& p : corpus.pieces) pieces[p.category]++;
  std::printf("corpus %s\n", corpus.dir.c_str());
  for (const CorpusCategory& c : corpus.categories) {
    std::printf("  %-7s %8.2f MB  %zu pieces  crc %08x\n", c.name.c_str(), c.data.size() / 1048576.0,
                pieces[c.name], corpus_detail::Crc32(c.data.data(), c.data.size()));
  }
  std::printf("  total   %8.2f MB\n", corpus.TotalSize() / 1048576.0);
  return 0;
}
