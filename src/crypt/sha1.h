// SHA-1 for the password key derivation.
//
// Besides the standard hash, the context offers the variant that older
// archives were written with: when a feed compresses whole 64-byte blocks
// straight from the caller's memory, the compression builds its message
// schedule inside those blocks and leaves them holding the last sixteen
// schedule words W[64..79] (W[64+k] as a little-endian 32-bit word at byte
// offset 4k). The key derivation feeds the same password bytes over and over,
// so the changed bytes take part in the hash of the following rounds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez {

struct Sha1Context {
  uint32_t state[5];
  uint32_t countLow;   // message length in bits, low half
  uint32_t countHigh;  // message length in bits, high half
  uint8_t buffer[64];
};

void Sha1Init(Sha1Context& context);

// Standard feed: `data` is left alone.
void Sha1Update(Sha1Context& context, const void* data, size_t length);

// Feed with the digest variant: standardDigest true is Sha1Update above; false
// leaves every whole block that was compressed straight from `data` holding
// its schedule words W[64..79]. Blocks that pass through the context's own
// buffer (the start of a feed that fills a partly used buffer, and the rest
// after the last whole block) leave `data` unchanged.
void Sha1Update(Sha1Context& context, uint8_t* data, size_t length, bool standardDigest);

// Pads, writes the result words h0..h4 to `digest` and clears the context.
void Sha1Final(Sha1Context& context, uint32_t digest[5]);

// The usual 20-byte big-endian digest of a byte string.
void Sha1Digest(const void* data, size_t length, uint8_t digest[20]);

// ---- Rounds of the key derivation ----
//
// A round feeds B and then the three low bytes of the round number, low byte
// first. Feeding rounds one after the other through a context hashes exactly
// the stream of rounds, so the rounds are written into a work area and
// compressed from there; with the variant digest, B changes as the feeds of B
// would leave it.
struct Sha1RoundFeed {
  uint32_t state[5];
  uint8_t* b;  // B, `length` bytes followed by 16 bytes that may be read
  size_t length;
  uint8_t* stream;  // Sha1RoundFeedStreamSize bytes; starts with the `pending`
  size_t pending;   // bytes (fewer than 64; 0 at the start) of an open block
};

// Bytes `stream` must hold for `count` rounds of B of `length` bytes.
constexpr size_t Sha1RoundFeedStreamSize(size_t length, uint32_t count) {
  return 64 + count * (length + 3) + 16;
}

// Feeds rounds round .. round + count - 1 and compresses every whole block;
// `pending` and the start of `stream` keep the rest. With standardDigest
// false, B is left as the next round hashes it (it changes only when it is
// longer than 64 bytes).
void Sha1FeedRounds(Sha1RoundFeed& feed, uint32_t round, uint32_t count, bool standardDigest);

// ---- Kernels ----
//
// Chosen at run time (SHA instructions, SSSE3/AVX2 message schedule, or
// portable code); all give the same result.
//
// Sha1CompressBlocks: runs `count` consecutive 64-byte blocks into `state`.
// Sha1CompressBlocksTails: the same, and writes each block's schedule words
// W[64..79] to `tails` (64 bytes per block, W[64+k] as a little-endian word
// at byte offset 4k), as the variant compression leaves them. The kernels
// compute these words anyway; `tails` may be `blocks` itself, which is the
// variant feed.
void Sha1CompressBlocks(uint32_t state[5], const uint8_t* blocks, size_t count);
void Sha1CompressBlocksTails(uint32_t state[5], const uint8_t* blocks, size_t count,
                             uint8_t* tails);

// The kernels as chosen now, for loops that call them often.
struct Sha1KernelSet {
  void (*compressBlocks)(uint32_t state[5], const uint8_t* blocks, size_t count);
  void (*compressBlocksTails)(uint32_t state[5], const uint8_t* blocks, size_t count,
                              uint8_t* tails);
  // Sha1FeedRounds with the variant digest, for B longer than 64 bytes.
  void (*feedVariantRounds)(Sha1RoundFeed& feed, uint32_t round, uint32_t count);
};
Sha1KernelSet ChosenSha1Kernels();

// The portable kernels, whatever the CPU has (tests compare against them).
// Sha1ScheduleTailsPortable replaces each of `count` consecutive blocks with
// its W[64..79]; this does not depend on the hash state.
void Sha1CompressBlocksPortable(uint32_t state[5], const uint8_t* blocks, size_t count);
void Sha1CompressBlocksTailsPortable(uint32_t state[5], const uint8_t* blocks, size_t count,
                                     uint8_t* tails);
void Sha1FeedVariantRoundsPortable(Sha1RoundFeed& feed, uint32_t round, uint32_t count);
void Sha1ScheduleTailsPortable(uint8_t* blocks, size_t count);

// Name of the kernel Sha1CompressBlocks uses now ("sha-ni", "avx2", "ssse3",
// "portable"); for benchmarks and test logs.
const char* Sha1ImplementationName();

}  // namespace kez
