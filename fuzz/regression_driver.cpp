// Replays fuzz inputs without libFuzzer: every file named on the command line,
// and every file inside a folder named there, goes once through the target's
// LLVMFuzzerTestOneInput (after its LLVMFuzzerInitialize, where it has one).
// The ordinary tests run it over each target's corpus on every platform, so
// that an input once fixed stays fixed. A finding aborts, as under libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
#if KEZ_FUZZ_HAS_INITIALIZE
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
#endif

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; i++) {
    std::error_code error;
    if (fs::is_directory(argv[i], error)) {
      for (const fs::directory_entry& entry : fs::directory_iterator(argv[i], error)) {
        if (entry.is_regular_file(error)) inputs.push_back(entry.path());
      }
      if (error) {
        fprintf(stderr, "cannot list %s: %s\n", argv[i], error.message().c_str());
        return 2;
      }
    } else if (fs::is_regular_file(argv[i], error)) {
      inputs.push_back(argv[i]);
    } else {
      fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    fprintf(stderr, "usage: %s CORPUS-FOLDER|INPUT... (no inputs given)\n", argv[0]);
    return 2;
  }
  std::sort(inputs.begin(), inputs.end());
#if KEZ_FUZZ_HAS_INITIALIZE
  LLVMFuzzerInitialize(&argc, &argv);
#endif
  for (const fs::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      fprintf(stderr, "cannot read %s\n", path.string().c_str());
      return 2;
    }
    // A buffer of the input's own size, so that a read past its end is one
    // the sanitizers see.
    std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    fprintf(stderr, "%s\n", path.filename().string().c_str());
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
  }
  fprintf(stderr, "%zu inputs replayed\n", inputs.size());
  return 0;
}
