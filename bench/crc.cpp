// CRC-32 throughput over 256 MB against zlib's crc32, in the same run, on the
// same data. Prints the implementation chosen, both speeds and their ratio;
// the results are checked against each other on every run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crypt/cpu_features.h"
#include "crypt/crc32.h"

#if KEZ_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// Keeps the shortest of the runs, the one least disturbed by other load; 1e30 just has to exceed a
// real time.
double BestSeconds(int runs, const auto& body) {
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    auto start = std::chrono::steady_clock::now();
    body();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 256;
  size_t size = megabytes << 20;
  std::vector<unsigned char> data(size);
  uint32_t x = 12345;
  for (auto& b : data) {
    // The fixed seed gives the same bytes on every run. The top byte is used because the low bits
    // of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 24);
  }
  const int runs = 5;

  uint32_t ours = 0;
  double ourSeconds = BestSeconds(runs, [&] { ours = kez::Crc32(data.data(), data.size()); });
  uint32_t portable = 0;
  double portableSeconds = BestSeconds(runs, [&] {
    // The portable update works on the raw CRC register, so the all-ones start and the final
    // inversion are applied here.
    portable = ~kez::UpdateCrcPortable(0xFFFFFFFFu, data.data(), data.size());
  });
  printf("CRC-32 over %zu MB\n", megabytes);
  printf("  kez (%s)      %8.0f MB/s\n", kez::CrcImplementationName(), megabytes / ourSeconds);
  printf("  kez (slice8)      %8.0f MB/s\n", megabytes / portableSeconds);
  if (ours != portable) {
    printf("MISMATCH between the kez paths: %08x %08x\n", ours, portable);
    return 1;
  }
#if KEZ_HAVE_ZLIB
  uLong theirs = 0;
  double zlibSeconds = BestSeconds(runs, [&] {
    // Resets the CRC for each timed run; otherwise a run would continue from the previous result.
    theirs = crc32(0L, data.data(), static_cast<uInt>(0));
    const unsigned char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      // zlib takes a uInt length, so larger buffers go in steps of at most 1 GiB: 2560 MB becomes
      // 1024, 1024 and 512.
      uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
      theirs = crc32(theirs, p, n);
      p += n;
      left -= n;
    }
  });
  printf("  zlib %s        %8.0f MB/s\n", zlibVersion(), megabytes / zlibSeconds);
  if (theirs != ours) {
    printf("MISMATCH with zlib: %08lx %08x\n", theirs, ours);
    return 1;
  }
  // Both sides hash the same bytes, so the inverse time ratio is the speed ratio: 0.10 s against
  // 0.04 s prints 2.50. Missing the target does not change the exit code.
  printf("ratio kez/zlib: %.2f (target: at least 2.00)\n", zlibSeconds / ourSeconds);
  printf("ratio kez portable/zlib: %.2f\n", zlibSeconds / portableSeconds);
#else
  printf("zlib not available: no ratio\n");
#endif
  return 0;
}
