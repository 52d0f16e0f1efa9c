// Benchmark of the encryption code against openssl on this machine, in the
// same run:
//
// 1. One password key derivation (262,144 rounds, no cache) against the time
//    openssl's SHA-1 needs for the same number of bytes, from
//    `openssl speed -evp sha1`. Target: at most 1.3 times openssl's time.
//    Check: the derivation with the standard digest is SHA-1 over the stream
//    of rounds, so `openssl dgst -sha1` of that stream must give the key.
// 2. AES-128-CBC decryption throughput against `openssl enc -d -aes-128-cbc`
//    on a file (which includes openssl's reading and writing) and against
//    `openssl speed -decrypt -evp aes-128-cbc` (the cipher alone). Target: at
//    least half of openssl's throughput. Check: both decrypt to the same
//    bytes.
//
// Ratios are printed for the kernels the CPU selects and, for information,
// for the portable kernels. Times are the best of several runs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypt/aes.h"
#include "crypt/cpu_features.h"
#include "crypt/key_derivation.h"
#include "crypt/sha1.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Hex(const uint8_t* data, size_t size) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < size; i++) {
    snprintf(two, sizeof(two), "%02x", data[i]);
    out += two;
  }
  return out;
}

std::string Run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// Bytes per second from `openssl speed -mr` ("+F:index:name:value"), 0 when
// openssl is missing; the best of `runs` runs of one second.
double OpensslSpeed(const std::string& arguments, int runs) {
  double best = 0;
  for (int r = 0; r < runs; r++) {
    std::string out =
        Run("openssl speed -mr -seconds 1 -bytes 16384 " + arguments + " 2>/dev/null");
    size_t at = out.rfind("+F:");
    if (at == std::string::npos) return 0;
    size_t colon = out.rfind(':', out.find('\n', at));
    best = std::max(best, atof(out.c_str() + colon + 1));
  }
  return best;
}

// Our SHA-1 kernel alone over 16 KB buffers, bytes per second.
double KernelSpeed() {
  std::vector<uint8_t> data(16384, 0x5A);
  uint32_t state[5] = {1, 2, 3, 4, 5};
  double best = 1e9;
  for (int r = 0; r < 200; r++) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < 4; i++) kez::Sha1CompressBlocks(state, data.data(), data.size() / 64);
    best = std::min(best, Seconds(start));
  }
  if (state[0] == 0) printf(" ");  // keeps the work
  return 4.0 * double(data.size()) / best;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out.insert(out.end(), buffer, buffer + n);
    fclose(f);
  }
  return out;
}

// The bytes the derivation hashes with the standard digest.
std::vector<uint8_t> DerivationStream(const std::vector<uint8_t>& b) {
  std::vector<uint8_t> stream;
  stream.reserve((b.size() + 3) * kez::kKeyDerivationRounds);
  for (uint32_t i = 0; i < kez::kKeyDerivationRounds; i++) {
    stream.insert(stream.end(), b.begin(), b.end());
    stream.push_back(uint8_t(i));
    stream.push_back(uint8_t(i >> 8));
    stream.push_back(uint8_t(i >> 16));
  }
  return stream;
}

double TimeDerivation(const std::vector<uint8_t>& b, bool standard, int runs) {
  double best = 1e9;
  for (int r = 0; r < runs; r++) {
    std::vector<uint8_t> copy = b;
    uint8_t key[16], iv[16];
    Clock::time_point start = Clock::now();
    kez::DeriveKeyFromBytes(copy.data(), copy.size(), standard, kez::kKeyDerivationRounds, key, iv);
    best = std::min(best, Seconds(start));
  }
  return best;
}

double TimeDecrypt(const uint8_t* key, const uint8_t* iv, const std::vector<uint8_t>& cipher,
                   std::vector<uint8_t>& plain, int runs) {
  double best = 1e9;
  for (int r = 0; r < runs; r++) {
    plain = cipher;
    kez::Aes128Decryptor decryptor;
    decryptor.SetKey(key, iv);
    Clock::time_point start = Clock::now();
    // In pieces of 64 KB, as the packed data pipe reads.
    for (size_t at = 0; at < plain.size(); at += 65536) {
      size_t n = std::min<size_t>(65536, plain.size() - at);
      decryptor.DecryptBlocks(plain.data() + at, int64_t(n));
    }
    best = std::min(best, Seconds(start));
  }
  return best;
}

}  // namespace

int main() {
  bool failed = false;
  std::string version = Run("openssl version 2>/dev/null");
  if (version.empty()) {
    printf("openssl not found: nothing to compare with\n");
    return 1;
  }
  printf("peer: %s", version.c_str());
  std::string tmp = "/tmp/kez_bench_crypt_" + std::to_string(getpid());

  // ---- Key derivation ----
  printf("\nKey derivation (262144 rounds) vs openssl sha1 over the same bytes\n");
  printf("%-26s %-9s %-5s %8s %10s %10s %7s %7s\n", "input B", "kernel", "digest", "bytes",
         "ours ms", "openssl ms", "ratio", "old/std");
  struct Input {
    const char* name;
    std::string password;
    bool salt;
  };
  const Input inputs[] = {
      {"8 chars + salt (24 B)", "password", true},
      {"40 chars (80 B)", std::string(40, 'k'), false},
      {"127 chars + salt (262 B)", std::string(127, 'z'), true},
  };
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // openssl is measured before, between and after our runs; the machine may
  // be shared, so both sides take their best time over the same span.
  double sha1Speed = OpensslSpeed("-evp sha1", 3);
  if (sha1Speed <= 0) {
    printf("openssl speed failed\n");
    return 1;
  }
  struct Row {
    std::string name;
    const char* kernel;
    bool standard;
    size_t bytes;
    double seconds;
    bool portable;
    std::vector<uint8_t> input;
  };
  std::vector<Row> rows;
  double worstRatio = 0;
  for (const Input& input : inputs) {
    uint8_t bytes[kez::kMaxDerivationInput];
    size_t length =
        kez::PasswordDerivationBytes(input.password.c_str(), input.salt ? salt : nullptr, bytes);
    std::vector<uint8_t> b(bytes, bytes + length);

    // Check against openssl: the standard-digest key is the first 16 bytes of
    // the SHA-1 of the stream, each group of four reversed.
    std::vector<uint8_t> stream = DerivationStream(b);
    WriteFile(tmp + ".stream", stream);
    std::string digest = Run("openssl dgst -sha1 -r " + tmp + ".stream 2>/dev/null").substr(0, 40);
    uint8_t key[16], iv[16];
    std::vector<uint8_t> copy = b;
    kez::DeriveKeyFromBytes(copy.data(), copy.size(), true, kez::kKeyDerivationRounds, key, iv);
    uint8_t expected[16];
    for (int k = 0; k < 4; k++) {
      for (int m = 0; m < 4; m++) expected[4 * k + m] = key[4 * k + 3 - m];
    }
    if (digest != Hex(expected, 16).substr(0, 32) + digest.substr(32)) {
      printf("MISMATCH: openssl sha1 %s, key %s\n", digest.c_str(), Hex(key, 16).c_str());
      failed = true;
    }

    for (int portable = 0; portable < 2; portable++) {
      kez::ForcePortablePaths(portable == 1);
      for (bool standard : {true, false}) {
        rows.push_back({input.name, kez::Sha1ImplementationName(), standard, stream.size(), 1e9,
                        portable == 1, b});
      }
    }
    kez::ForcePortablePaths(false);
  }
  // Repetitions go round all rows, so that a busy moment of the machine does
  // not fall on one row only, nor on our side only.
  for (int run = 0; run < 9; run++) {
    for (Row& row : rows) {
      kez::ForcePortablePaths(row.portable);
      row.seconds = std::min(row.seconds, TimeDerivation(row.input, row.standard, 1));
    }
    sha1Speed = std::max(sha1Speed, OpensslSpeed("-evp sha1", 1));
  }
  kez::ForcePortablePaths(false);
  double kernelSpeed = KernelSpeed();
  sha1Speed = std::max(sha1Speed, OpensslSpeed("-evp sha1", 3));
  // Rows come in pairs, the standard digest first; the variant's time against
  // it does not depend on how busy the machine was when openssl ran.
  for (size_t r = 0; r < rows.size(); r++) {
    const Row& row = rows[r];
    double opensslSeconds = double(row.bytes) / sha1Speed;
    double ratio = row.seconds / opensslSeconds;
    printf("%-26s %-9s %-6s %8zu %10.2f %10.2f %7.2f", row.name.c_str(), row.kernel,
           row.standard ? "std" : "old", row.bytes, row.seconds * 1e3, opensslSeconds * 1e3, ratio);
    if (!row.standard) printf(" %7.2f", row.seconds / rows[r - 1].seconds);
    printf("\n");
    if (!row.portable) worstRatio = std::max(worstRatio, ratio);
  }
  printf("SHA-1 alone over 16 KB buffers: ours (%s) %.0f MB/s, openssl %.0f MB/s\n",
         kez::Sha1ImplementationName(), kernelSpeed / 1e6, sha1Speed / 1e6);
  printf("worst derivation ratio with the CPU's kernels: %.2f (target at most 1.30)\n", worstRatio);
  remove((tmp + ".stream").c_str());

  // ---- AES-128-CBC decryption ----
  constexpr size_t kSize = 64u << 20;
  printf("\nAES-128-CBC decryption of %zu MB\n", kSize >> 20);
  std::mt19937 random(42);
  std::vector<uint8_t> cipher(kSize);
  for (auto& x : cipher) x = uint8_t(random());
  uint8_t key[16], iv[16];
  for (auto& x : key) x = uint8_t(random());
  for (auto& x : iv) x = uint8_t(random());
  WriteFile(tmp + ".enc", cipher);

  double encBest = 1e9;
  for (int r = 0; r < 3; r++) {
    Clock::time_point start = Clock::now();
    Run("openssl enc -d -aes-128-cbc -nopad -K " + Hex(key, 16) + " -iv " + Hex(iv, 16) + " -in " +
        tmp + ".enc -out " + tmp + ".dec 2>&1");
    encBest = std::min(encBest, Seconds(start));
  }
  std::vector<uint8_t> opensslPlain = ReadFile(tmp + ".dec");
  remove((tmp + ".enc").c_str());
  remove((tmp + ".dec").c_str());
  double aesSpeed = OpensslSpeed("-decrypt -evp aes-128-cbc", 3);
  double encSpeed = double(kSize) / encBest;

  printf("%-30s %10s %14s %14s\n", "", "MB/s", "vs enc -d", "vs speed");
  printf("%-30s %10.0f\n", "openssl enc -d (file to file)", encSpeed / 1e6);
  printf("%-30s %10.0f\n", "openssl speed -decrypt", aesSpeed / 1e6);
  double worstAes = 1e9;
  for (int portable = 0; portable < 2; portable++) {
    kez::ForcePortablePaths(portable == 1);
    std::vector<uint8_t> plain;
    double ours = double(kSize) / TimeDecrypt(key, iv, cipher, plain, 7);
    if (plain != opensslPlain) {
      printf("MISMATCH: decrypted bytes differ from openssl's\n");
      failed = true;
    }
    std::string label = std::string("ours, ") + kez::AesImplementationName();
    printf("%-30s %10.0f %14.2f %14.2f\n", label.c_str(), ours / 1e6, ours / encSpeed,
           ours / aesSpeed);
    if (!portable) worstAes = std::min(ours / encSpeed, ours / aesSpeed);
  }
  kez::ForcePortablePaths(false);
  printf(
      "throughput ratio with the CPU's kernel: %.2f of openssl at worst (target at least 0.50)\n",
      worstAes);
  printf("\noutputs %s\n", failed ? "DIFFER" : "verified");
  return failed ? 1 : 0;
}
