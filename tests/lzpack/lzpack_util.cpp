/*
 * Makes reproducible test data and runs it through LzEncoder and LzDecoder in memory. PackItems
 * sends a list of items through one encoder and keeps a packed buffer per item; UnpackItems must
 * get these buffers in the same order and with the same solid flag, because a solid item continues
 * from the state its predecessors left. RoundTrip chains the two and compares the result with the
 * input. The generators draw from an Rng seeded by the caller, so a test can ask for the same
 * bytes again, and they imitate text, match-rich data, machine code, sound, pictures and tables.
 */
#include "lzpack_util.h"

#include <cmath>
#include <cstring>

#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "unpack/lz_decoder.h"
#include "unpack/lz_decoder_io.h"

namespace kez::test {

std::vector<Bytes> PackItems(int level, const std::vector<Bytes>& items, bool solid, size_t chunk,
                             uint32_t segment) {
  std::vector<Bytes> packed;
  LzEncoder enc(level, segment);
  for (size_t i = 0; i < items.size(); i++) {
    pack::MemorySink sink;
    // The first item has nothing to continue from, so it starts afresh even in a solid run.
    enc.BeginFile(solid && i > 0, &sink);
    const Bytes& item = items[i];
    if (chunk == 0) {
      enc.Encode(item.data(), item.size());
    } else {
      for (size_t at = 0; at < item.size(); at += chunk) {
        // The last piece takes what is left: 1000000 bytes in pieces of 77777 make 12 full ones
        // and one of 66676.
        size_t n = item.size() - at < chunk ? item.size() - at : chunk;
        enc.Encode(item.data() + at, n);
      }
    }
    enc.EndFile();
    packed.push_back(sink.bytes);
  }
  return packed;
}

// The originals in `items` supply only the sizes here; comparing the contents is left to the
// caller.
std::vector<Bytes> UnpackItems(const std::vector<Bytes>& packed, const std::vector<Bytes>& items,
                               bool solid) {
  std::vector<Bytes> out;
  MemoryUnpackStream stream;
  LzDecoder decoder(stream);
  decoder.SetWindow();
  for (size_t i = 0; i < packed.size(); i++) {
    // The 64 spare bytes let output that runs past the expected size show up as a longer result.
    Bytes data(items[i].size() + 64);
    stream.SetInput(packed[i].data(), packed[i].size());
    stream.SetOutput(data.data(), data.size());
    decoder.TargetSize = static_cast<int64_t>(items[i].size());
    decoder.Decode(29, solid && i > 0);
    // Sized by what was written, not by what was expected, so short output fails the comparison as
    // well. The cap keeps resize from growing the buffer.
    data.resize(stream.Written() < data.size() ? stream.Written() : data.size());
    out.push_back(data);
  }
  return out;
}

bool RoundTrip(int level, const std::vector<Bytes>& items, bool solid, size_t* packedTotal,
               size_t chunk, uint32_t segment) {
  std::vector<Bytes> packed = PackItems(level, items, solid, chunk, segment);
  std::vector<Bytes> back = UnpackItems(packed, items, solid);
  // The total is stored before the comparison, so the caller gets it even when the result is
  // false.
  if (packedTotal) {
    *packedTotal = 0;
    for (const Bytes& p : packed) *packedTotal += p.size();
  }
  for (size_t i = 0; i < items.size(); i++) {
    if (back[i] != items[i]) return false;
  }
  return true;
}

Bytes RandomBytes(size_t n, uint64_t seed) {
  Rng r(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(r.Next() >> 24);
  return b;
}

Bytes TextLike(size_t n, uint64_t seed) {
  static const char* const kWords[] = {
      "the",    "of",     "and",   "to",       "in",     "archive", "window", "match",
      "length", "offset", "table", "huffman",  "symbol", "block",   "stream", "filter",
      "is",     "a",      "that",  "compress", "data",   "with",    "for",    "solid",
      "item",   "header", "code",  "delta",    "audio",  "image",   "byte",   "bit"};
  Rng r(seed);
  Bytes b;
  b.reserve(n + 16);
  while (b.size() < n) {
    // ANDing two draws sets each index bit a quarter of the time, which favours indices with few
    // set bits: "the" (0) comes up in about 24% of draws, "bit" (31) in about 0.1%.
    const char* w = kWords[r.Below(32) & r.Below(32)];
    b.insert(b.end(), w, w + std::strlen(w));
    uint32_t p = r.Below(20);
    b.push_back(p == 0 ? '.' : p == 1 ? ',' : p == 2 ? '\n' : ' ');
  }
  // The last word may overshoot n by a few bytes; the cut makes the size exact.
  b.resize(n);
  return b;
}

Bytes Structured(size_t n, uint64_t seed, uint32_t maxDistance) {
  Rng r(seed);
  Bytes b;
  b.reserve(n);
  uint32_t recent[4] = {1, 2, 3, 4};
  while (b.size() < n) {
    uint32_t kind = r.Below(10);
    // The first 16 bytes are literals, so that copies have something to refer to.
    if (b.size() < 16 || kind < 3) {
      uint32_t len = 1 + r.Below(12);
      for (uint32_t i = 0; i < len; i++) b.push_back(static_cast<uint8_t>(r.Next() >> 40));
      continue;
    }
    uint32_t dist;
    // Kinds 3 to 5 reuse a recent distance, 6 and 7 stay within 64 bytes, 8 and 9 reach up to
    // maxDistance; only kind 9 makes long copies, up to 301 bytes.
    if (kind < 6) {
      dist = recent[r.Below(4)];
    } else if (kind < 8) {
      dist = 1 + r.Below(64);
    } else {
      dist = 1 + r.Below(maxDistance);
    }
    if (dist > b.size()) dist = static_cast<uint32_t>(b.size());
    recent[r.Below(4)] = dist;
    uint32_t len = 2 + r.Below(kind == 9 ? 300 : 24);
    // Copying byte by byte lets a copy overlap itself: distance 1 and length 5 repeat the last
    // byte five times.
    for (uint32_t i = 0; i < len; i++) b.push_back(b[b.size() - dist]);
  }
  b.resize(n);
  return b;
}

Bytes LongRepeats(size_t n, uint64_t seed) {
  Rng r(seed);
  Bytes base = TextLike(65536, seed);
  Bytes b;
  b.reserve(n + 8192);
  while (b.size() < n) {
    uint32_t len = 300 + r.Below(5000);
    uint32_t at = r.Below(static_cast<uint32_t>(base.size() - len));
    b.insert(b.end(), base.begin() + at, base.begin() + at + len);
    // The XOR value is never 0, so the last byte always differs from the base and tends to end a
    // match there.
    b.back() ^= static_cast<uint8_t>(1 + r.Below(255));
  }
  b.resize(n);
  return b;
}

Bytes X86Like(size_t n, uint64_t seed) {
  Rng r(seed);
  Bytes b;
  b.reserve(n + 16);
  uint32_t targets[300];
  for (uint32_t& t : targets) t = r.Below(static_cast<uint32_t>(n));
  static const uint8_t kOps[][3] = {{0x55, 0, 0}, {0x89, 0xE5, 0}, {0x8B, 0x45, 0x08},
                                    {0x83, 0xEC, 0x10}, {0xC3, 0, 0}, {0x31, 0xC0, 0},
                                    {0x85, 0xC0, 0}, {0x74, 0x05, 0}, {0x5D, 0, 0}};
  static const uint8_t kOpLen[] = {1, 2, 3, 3, 1, 2, 2, 2, 1};
  while (b.size() < n) {
    // 9 of 14 draws give a plain instruction, 3 a call (0xE8) and 2 a jump (0xE9).
    uint32_t k = r.Below(14);
    if (k < 9) {
      b.insert(b.end(), kOps[k], kOps[k] + kOpLen[k]);
    } else {
      uint8_t op = k < 12 ? 0xE8 : 0xE9;
      uint32_t target = targets[r.Below(300)];
      // Displacements count from the end of the 5-byte instruction, so one target looks different
      // from each place: target 1000 is 895 from position 100 and 795 from 200. Adding the
      // position back makes them equal, which is what an address filter exploits.
      int32_t rel = static_cast<int32_t>(target) - static_cast<int32_t>(b.size() + 5);
      b.push_back(op);
      for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(rel) >> (8 * i)));
    }
  }
  b.resize(n);
  return b;
}

Bytes Audio16(size_t frames, uint64_t seed) {
  Rng r(seed);
  Bytes b(frames * 4);
  double phase[2] = {0, 0};
  for (size_t i = 0; i < frames; i++) {
    for (int c = 0; c < 2; c++) {
      double f = c ? 0.031 : 0.017;
      phase[c] += f + 0.004 * std::sin(i * 0.0005);
      // The peak is about 9000 + 3000 + 32, well inside the 16-bit range.
      double v = 9000 * std::sin(phase[c]) + 3000 * std::sin(phase[c] * 2.7) +
                 static_cast<double>(r.Below(64)) - 32;
      int16_t s = static_cast<int16_t>(v);
      // A frame is 4 bytes: channel 0 then channel 1, low byte first.
      b[i * 4 + c * 2] = static_cast<uint8_t>(s);
      b[i * 4 + c * 2 + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
    }
  }
  return b;
}

Bytes Image24(uint32_t width, uint32_t height, uint64_t seed) {
  Rng r(seed);
  Bytes b(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      size_t at = (static_cast<size_t>(y) * width + x) * 3;
      double u = x / static_cast<double>(width), v = y / static_cast<double>(height);
      // Smooth gradients plus noise of 0 to 4 keep neighbouring pixels close; this channel stays
      // between 20 and 214, so the cast does not wrap.
      b[at] = static_cast<uint8_t>(40 + 150 * u + 20 * std::sin(v * 9) + r.Below(5));
      b[at + 1] = static_cast<uint8_t>(30 + 120 * v + 30 * std::sin(u * 7) + r.Below(5));
      b[at + 2] = static_cast<uint8_t>(90 + 60 * u * v + r.Below(5));
    }
  }
  return b;
}

Bytes Records(size_t count, uint32_t recordSize, uint64_t seed) {
  Rng r(seed);
  Bytes b(count * recordSize);
  std::vector<uint32_t> field(recordSize);
  for (uint32_t& f : field) f = r.Below(256);
  for (size_t i = 0; i < count; i++) {
    for (uint32_t j = 0; j < recordSize; j++) {
      // Columns 0, 4, 8 and so on grow by 1 to 3 per record, the others by 1 in about every
      // eighth, so a byte is close to the one recordSize before it.
      field[j] += (j % 4 == 0) ? 1 + r.Below(3) : (r.Below(8) == 0 ? 1 : 0);
      // Only the low byte is stored, so a column wraps: 254 + 3 = 257 is written as 1.
      b[i * recordSize + j] = static_cast<uint8_t>(field[j]);
    }
  }
  return b;
}

}  // namespace kez::test
