// Forward filter transforms and filter detection for the compressor.
//
// Every encoder mirrors the reader's native filter step by step (the same
// loop order, the same predictor state), so that the reader's filter applied
// to the encoder's output gives the input back exactly; the tests check that
// against the reader's code.
#include "pack/filter_encoders.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "support/memory.h"
#include "support/endian.h"
#include "unpack/audio_predictor.h"

namespace kez {

namespace {

constexpr uint32_t kX86FileSize = 0x1000000;

// The reader's address transform at offset o.
uint32_t DecodeAddress(uint32_t a, uint32_t o) {
  if (int32_t(a) < 0) return int32_t(a + o) >= 0 ? a + kX86FileSize : a;
  if (a < kX86FileSize) return a - o;
  return a;
}

// A value the reader turns into `want` at offset o. The first candidate is
// the useful one (relative to absolute); the others exist because the
// reader's transform is a permutation of the value range for offsets below
// 2^31. False when no candidate works (only possible for larger offsets).
bool EncodeAddress(uint32_t want, uint32_t o, uint32_t* out) {
  const uint32_t candidates[3] = {want + o, want - kX86FileSize, want};
  for (uint32_t c : candidates) {
    if (DecodeAddress(c, o) == want) {
      *out = c;
      return true;
    }
  }
  return false;
}

void CopyIfApart(const uint8_t* in, uint8_t* out, uint32_t size) {
  if (in != out && size > 0) memmove(out, in, size);
}

constexpr uint8_t kIa64Masks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};

uint32_t GetBits(const uint8_t* p, uint32_t bit, uint32_t count) {
  return (LoadLe32(p + bit / 8) >> (bit & 7)) & ((1u << count) - 1);
}
void SetBits(uint8_t* p, uint32_t bit, uint32_t count, uint32_t value) {
  uint8_t* q = p + bit / 8;
  uint32_t shift = bit & 7;
  uint32_t mask = ((1u << count) - 1) << shift;
  StoreLe32(q, (LoadLe32(q) & ~mask) | ((value << shift) & mask));
}

}  // namespace

bool EncodeE8(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t fileOffset, bool withE9) {
  if (size >= kAddressFilterLimit) return false;
  CopyIfApart(in, out, size);
  if (size < 4) return true;
  const uint8_t second = withE9 ? 0xE9 : 0xE8;
  // Markers are found at the same places as the reader finds them: only the
  // four bytes after a marker change, and both sides skip them.
  for (uint32_t pos = 0; pos < size - 4;) {
    uint8_t b = out[pos++];
    if (b != 0xE8 && b != second) continue;
    uint32_t encoded;
    if (!EncodeAddress(LoadLe32(out + pos), pos + fileOffset, &encoded)) return false;
    StoreLe32(out + pos, encoded);
    pos += 4;
  }
  return true;
}

bool EncodeIa64(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t fileOffset) {
  if (size >= kAddressFilterLimit) return false;
  CopyIfApart(in, out, size);
  if (size < 21) return true;
  uint32_t offset = fileOffset >> 4;
  // The fields changed (20 bits at 18, 59, 100) never overlap the ones that
  // select them (template, 4 bits at 42, 83, 124).
  for (uint32_t pos = 0; pos < size - 21; pos += 16, offset++) {
    uint8_t* bundle = out + pos;
    int32_t t = int32_t(bundle[0] & 0x1F) - 16;
    if (t < 0 || kIa64Masks[t] == 0) continue;
    for (uint32_t slot = 0; slot < 3; slot++) {
      if ((kIa64Masks[t] & (1u << slot)) == 0) continue;
      uint32_t s = slot * 41 + 5;
      if (GetBits(bundle, s + 37, 4) != 5) continue;
      SetBits(bundle, s + 13, 20, (GetBits(bundle, s + 13, 20) + offset) & 0xFFFFF);
    }
  }
  return true;
}

bool EncodeDelta(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t channels) {
  if (size >= kDataFilterLimit || channels == 0 || channels > 0x7FFFFFFFu || in == out) return false;
  uint32_t src = 0;
  for (uint32_t c = 0; c < channels && c < size; c++) {
    uint8_t prev = 0;
    for (uint64_t i = c; i < size; i += channels) {
      out[src++] = uint8_t(prev - in[i]);
      prev = in[i];
    }
  }
  return true;
}

namespace {

// The audio predictor over `count` samples of one channel while its weights
// stay as they are (they move every 32 samples): x[u] is the sample before
// sample u, x[u + 1] sample u, d[u + 3] the delta of sample u (the
// predictor's state follows from the samples alone, so each prediction is
// worked out without the one before, side by side). The filtered bytes go
// to `out`, the seven error sums to `sums`.
void AudioStretch(const int32_t* __restrict x, const int32_t* __restrict d, uint8_t* __restrict out,
                  uint32_t count, int32_t k1, int32_t k2, int32_t k3, uint32_t* sums) {
  int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0;
  for (uint32_t u = 0; u < count; u++) {
    int32_t d1 = d[u + 2], d2 = d[u + 2] - d[u + 1], d3 = d[u + 1] - d[u];
    // Bits 3 to 10 of the weighted sum, as AudioPredictor::Predict has them.
    int32_t predicted = (8 * x[u] + k1 * d1 + k2 * d2 + k3 * d3) >> 3;
    int32_t cur = (predicted - x[u + 1]) & 0xFF;
    out[u] = uint8_t(cur);
    int32_t e = ((cur ^ 0x80) - 0x80) * 8;
    s0 += abs(e);
    s1 += abs(e - d1);
    s2 += abs(e + d1);
    s3 += abs(e - d2);
    s4 += abs(e + d2);
    s5 += abs(e - d3);
    s6 += abs(e + d3);
  }
  const int32_t all[7] = {s0, s1, s2, s3, s4, s5, s6};
  for (int k = 0; k < 7; k++) sums[k] = uint32_t(all[k]);
}

}  // namespace

// The same bytes as AudioPredictor sample after sample (the decoder's), in
// stretches between the weights' steps: the first sample, then 32 at a time.
bool EncodeAudio(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t channels) {
  if (size >= kDataFilterLimit || channels == 0 || in == out) return false;
  uint32_t src = 0;
  for (uint32_t c = 0; c < channels && c < size; c++) {
    uint32_t n = (size - c - 1) / channels + 1;
    const uint8_t* samples = in + c;
    AudioPredictor p;  // its weights and error sums
    for (uint32_t t = 0; t < n;) {
      uint32_t count = t == 0 ? 1 : n - t < 32 ? n - t : 32;
      // Samples from t - 4 on (0 before the first) and their deltas.
      int32_t x[36], d[36];
      for (uint32_t j = 0; j < count + 4; j++) {
        uint32_t u = t + j;
        x[j] = u < 4 ? 0 : samples[static_cast<size_t>(u - 4) * channels];
      }
      d[0] = 0;
      for (uint32_t j = 1; j < count + 4; j++) d[j] = int8_t(uint8_t(x[j] - x[j - 1]));
      AudioStretch(x + 3, d + 1, out + src + t, count, p.k1, p.k2, p.k3, p.dif);
      p.Adapt();
      t += count;
    }
    src += n;
  }
  return true;
}

bool EncodeRgb(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t width, uint32_t redPosition) {
  if (size >= kDataFilterLimit || width < 6 || width % 3 != 0 || width > 0x7FFFFFF0u ||
      redPosition > 0x7FFFFFFFu || in == out)
    return false;
  // The reader predicts from its first-pass values, before green is added
  // back to red and blue; rebuild those first.
  HeapBuffer<uint8_t> mid(size);
  if (size > 0) memcpy(mid.Data(), in, size);
  for (uint64_t i = redPosition; i + 2 < size; i += 3) {
    uint8_t g = in[i + 1];
    mid[i] = uint8_t(in[i] - g);
    mid[i + 2] = uint8_t(in[i + 2] - g);
  }
  // Every byte's prediction depends on first-pass values only: all of them
  // in byte order first (into `out`), then channel after channel.
  const uint8_t* __restrict m = mid.Data();
  uint8_t* __restrict v = out;
  size_t plain = width < size ? width : size;  // the first row: the pixel to the left
  for (size_t i = 0; i < plain; i++) v[i] = uint8_t((i >= 3 ? m[i - 3] : 0) - m[i]);
  // The rest: of the pixel to the left, the one above and the one above left,
  // the one nearest to left + above - above left (the reader's order on ties).
  const uint8_t* __restrict left = m + plain - 3;
  const uint8_t* __restrict upper = m + plain - (width - 3);
  const uint8_t* __restrict upperLeft = m + plain - width;
  const uint8_t* __restrict cur = m + plain;
  uint8_t* __restrict o = v + plain;
  for (size_t i = 0, n = size - plain; i < n; i++) {
    int16_t a = left[i], b = upper[i], c = upperLeft[i];
    int16_t ab = int16_t(b - c), bc = int16_t(a - c), sum = int16_t(ab + bc);
    int16_t pa = ab < 0 ? int16_t(-ab) : ab;
    int16_t pb = bc < 0 ? int16_t(-bc) : bc;
    int16_t pc = sum < 0 ? int16_t(-sum) : sum;
    int16_t predicted = pb <= pc ? b : c;
    predicted = pa <= pb && pa <= pc ? a : predicted;
    o[i] = uint8_t(predicted - cur[i]);
  }
  uint8_t* red = mid.Data();
  uint8_t* green = red + (size + 2) / 3;
  uint8_t* blue = green + (size + 1) / 3;
  size_t k = 0;
  for (size_t whole = size / 3; k < whole; k++) {
    red[k] = v[3 * k];
    green[k] = v[3 * k + 1];
    blue[k] = v[3 * k + 2];
  }
  if (3 * k < size) red[k] = v[3 * k];
  if (3 * k + 1 < size) green[k] = v[3 * k + 1];
  if (size > 0) memcpy(out, mid.Data(), size);
  return true;
}

uint32_t EncodeUpperCase(const uint8_t* in, uint32_t size, uint8_t* out) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < size; i++) {
    uint8_t b = in[i];
    if (b == 2) {
      out[n++] = 2;
      out[n++] = 2;
    } else if (b >= 'A' && b <= 'Z') {
      out[n++] = 2;
      out[n++] = uint8_t(b + 32);
    } else {
      out[n++] = b;
    }
  }
  return n > 0 && n < kDataFilterLimit ? n : 0;
}

// --- Detection -------------------------------------------------------------

namespace {

// Entropy from the byte counts of `size` bytes.
double EntropyOfCounts(const uint32_t* counts, uint32_t size) {
  double h = 0;
  for (int b = 0; b < 256; b++) {
    uint32_t c = counts[b];
    if (c == 0) continue;
    double p = double(c) / size;
    h -= p * std::log2(p);
  }
  return h;
}

// Four tables of counts, each byte of a group of four in its own: an
// increment then rarely waits for the one before it to the same count.
struct SplitCounts {
  uint32_t t[4][256] = {};
  const uint32_t* Sum() {
    for (int b = 0; b < 256; b++) t[0][b] += t[1][b] + t[2][b] + t[3][b];
    return t[0];
  }
};

}  // namespace

double ByteEntropy(const uint8_t* data, uint32_t size) {
  if (size == 0) return 0;
  SplitCounts counts;
  uint32_t i = 0;
  for (; i + 4 <= size; i += 4) {
    counts.t[0][data[i]]++;
    counts.t[1][data[i + 1]]++;
    counts.t[2][data[i + 2]]++;
    counts.t[3][data[i + 3]]++;
  }
  for (; i < size; i++) counts.t[0][data[i]]++;
  return EntropyOfCounts(counts.Sum(), size);
}

double DeltaEntropy(const uint8_t* data, uint32_t size, uint32_t distance) {
  if (size == 0) return 0;
  SplitCounts counts;
  uint32_t i = 0;
  for (; i < distance && i < size; i++) counts.t[0][data[i]]++;
  for (; i + 4 <= size; i += 4) {
    counts.t[0][static_cast<uint8_t>(data[i] - data[i - distance])]++;
    counts.t[1][static_cast<uint8_t>(data[i + 1] - data[i + 1 - distance])]++;
    counts.t[2][static_cast<uint8_t>(data[i + 2] - data[i + 2 - distance])]++;
    counts.t[3][static_cast<uint8_t>(data[i + 3] - data[i + 3 - distance])]++;
  }
  for (; i < size; i++) counts.t[0][static_cast<uint8_t>(data[i] - data[i - distance])]++;
  return EntropyOfCounts(counts.Sum(), size);
}

double QuickLzBits(const uint8_t* data, uint32_t size) {
  constexpr int kHashBits = 14;
  constexpr double kMatchBits = 22;
  constexpr uint32_t kMaxLength = 259;
  HeapBuffer<uint32_t> head(size_t{1} << kHashBits);
  std::memset(head.Data(), 0xFF, head.Count() * sizeof(uint32_t));
  uint32_t counts[256] = {};
  uint32_t literals = 0, matches = 0;
  auto hash = [](uint32_t v) { return (v * 2654435761u) >> (32 - kHashBits); };
  uint32_t i = 0;
  while (i < size) {
    if (i + 4 <= size) {
      uint32_t v = LoadLe32(data + i);
      uint32_t h = hash(v);
      uint32_t cand = head[h];
      head[h] = i;
      if (cand != 0xFFFFFFFFu && LoadLe32(data + cand) == v) {
        uint32_t len = 4;
        while (i + len < size && len < kMaxLength && data[cand + len] == data[i + len]) len++;
        for (uint32_t k = 1; k < len && i + k + 4 <= size; k++) head[hash(LoadLe32(data + i + k))] = i + k;
        matches++;
        i += len;
        continue;
      }
    }
    counts[data[i]]++;
    literals++;
    i++;
  }
  double bits = matches * kMatchBits;
  for (uint32_t c : counts) {
    if (c) bits -= c * std::log2(double(c) / literals);
  }
  return bits;
}

namespace {

// Detection looks at the start of a block only.
constexpr uint32_t kSampleLimit = 0x8000;

uint32_t SampleSize(uint32_t size) { return size < kSampleLimit ? size : kSampleLimit; }

// Whether a filtered entropy is worth a filter against the raw one.
bool ClearlyBetter(double filtered, double raw) { return filtered < raw * 0.8 && raw - filtered > 0.5; }

}  // namespace

X86Counts CountX86(const uint8_t* data, uint32_t size) {
  // A call's displacement to code in the same image is small: its top byte is
  // 0x00 or 0xFF. Random bytes give that 2 times in 256.
  uint32_t e8 = 0, e8Near = 0, e9 = 0, e9Near = 0;
  for (uint32_t pos = 0; pos + 4 < size;) {
    uint8_t b = data[pos++];
    if (b != 0xE8 && b != 0xE9) continue;
    uint8_t top = data[pos + 3];
    bool nearTarget = top == 0x00 || top == 0xFF;
    if (b == 0xE8) {
      e8++;
      e8Near += nearTarget;
    } else {
      e9++;
      e9Near += nearTarget;
    }
    if (nearTarget) pos += 4;
  }
  return {e8, e8Near, e9, e9Near, size};
}

X86Recommendation RecommendX86(const X86Counts& c) {
  if (c.size < 64) return X86Recommendation::None;
  bool calls = c.e8Near >= 8 + c.size / 8192 && c.e8Near * 100 >= c.e8 * 40;
  if (!calls) return X86Recommendation::None;
  bool jumps = c.e9Near >= 4 && c.e9Near * 100 >= c.e9 * 40;
  return jumps ? X86Recommendation::E8E9 : X86Recommendation::E8;
}

X86Recommendation DetectX86(const uint8_t* data, uint32_t size) {
  return RecommendX86(CountX86(data, size));
}

uint32_t DetectDeltaChannels(const uint8_t* data, uint32_t size, uint32_t maxChannels) {
  uint32_t n = SampleSize(size);
  if (n < 256 || maxChannels == 0) return 0;
  double raw = ByteEntropy(data, n);
  double best = raw;
  uint32_t bestChannels = 0;
  for (uint32_t c = 1; c <= maxChannels && c < n / 8; c++) {
    // Small counts are preferred on near ties: a multiple of the true count
    // also looks good but predicts from farther back.
    double h = DeltaEntropy(data, n, c) + 0.01 * c;
    if (h < best) {
      best = h;
      bestChannels = c;
    }
  }
  return bestChannels && ClearlyBetter(best, raw) ? bestChannels : 0;
}

uint32_t DetectAudioChannels(const uint8_t* data, uint32_t size) {
  uint32_t n = SampleSize(size);
  if (n < 256) return 0;
  double raw = ByteEntropy(data, n);
  HeapBuffer<uint8_t> filtered(n);
  double best = raw;
  uint32_t bestChannels = 0;
  for (uint32_t c : {1u, 2u, 3u, 4u, 6u, 8u}) {
    if (!EncodeAudio(data, filtered.Data(), n, c)) continue;
    double h = ByteEntropy(filtered.Data(), n) + 0.01 * c;
    if (h < best) {
      best = h;
      bestChannels = c;
    }
  }
  return bestChannels && ClearlyBetter(best, raw) ? bestChannels : 0;
}

RgbRecommendation DetectRgbWidth(const uint8_t* data, uint32_t size) {
  RgbRecommendation none;
  uint32_t n = size < kDataFilterLimit ? size : kDataFilterLimit - 1;
  if (n < 3 * 64) return none;
  // Rows repeat at the stride: the mean distance between bytes one stride
  // apart is smallest there. Sample positions from the second half, so that
  // every candidate has a full row above.
  const uint32_t maxStride = n / 3 < 3 * 8192 ? n / 3 : 3 * 8192;
  auto score = [&](uint32_t stride, uint32_t samples) {
    uint64_t sum = 0;
    uint32_t step = (n - stride) / samples + 1;
    uint32_t count = 0;
    for (uint32_t i = stride; i < n; i += step, count++) sum += uint32_t(abs(int(data[i]) - int(data[i - stride])));
    return count ? double(sum) / count : 1e9;
  };
  // A coarse pass over every candidate keeps the few best, which a finer
  // pass then ranks. The coarse pass (256 samples of each candidate) is
  // made group by group of candidates whose samples have one step: their
  // k-th samples all compare with the byte at k steps, and lie side by
  // side after it, so that the pass reads the data in order rather than
  // 256 places per candidate (the same sums as score(stride, 256)).
  constexpr uint32_t kCoarse = 256;
  const uint32_t strides = maxStride >= 6 ? (maxStride - 6) / 3 + 1 : 0;
  HeapBuffer<uint32_t> coarseSum(strides + 1);  // at most 256 times 255
  HeapBuffer<uint32_t> coarseCount(strides + 1);
  for (uint32_t j = 0; j < strides; j++) coarseSum[j] = 0;
  int16_t row[256];
  for (uint32_t first = 0; first < strides;) {
    uint32_t step = (n - (6 + 3 * first)) / kCoarse + 1;
    uint32_t last = first;
    while (last + 1 < strides && last + 1 - first < 256 && (n - (6 + 3 * (last + 1))) / kCoarse + 1 == step) last++;
    for (uint32_t j = first; j <= last; j++) coarseCount[j] = (n - (6 + 3 * j) + step - 1) / step;
    for (uint32_t at = 0; at + 6 + 3 * first < n; at += step) {
      int16_t base = data[at];
      // The candidates that still have this sample (a longer stride runs
      // out first).
      uint32_t end = last + 1;
      while (end > first && at + 6 + 3 * (end - 1) >= n) end--;
      const uint8_t* p = data + at + 6 + 3 * first;
      uint32_t count = end - first;
      for (uint32_t j = 0; j < count; j++) row[j] = p[3 * j];
      uint32_t* sum = coarseSum.Data() + first;
      for (uint32_t j = 0; j < count; j++) {
        int16_t d = int16_t(row[j] - base);
        sum[j] += uint32_t(d < 0 ? -d : d);
      }
    }
    first = last + 1;
  }
  constexpr uint32_t kKept = 8;
  double keptScore[kKept];
  uint32_t keptStride[kKept] = {};
  for (double& k : keptScore) k = 1e9;
  double total = 0;
  uint32_t candidates = 0;
  for (uint32_t stride = 6; stride <= maxStride; stride += 3) {
    uint32_t j = (stride - 6) / 3;
    double s = coarseCount[j] ? double(coarseSum[j]) / coarseCount[j] : 1e9;
    total += s;
    candidates++;
    uint32_t worst = 0;
    for (uint32_t k = 1; k < kKept; k++)
      if (keptScore[k] > keptScore[worst]) worst = k;
    if (s < keptScore[worst]) {
      keptScore[worst] = s;
      keptStride[worst] = stride;
    }
  }
  if (candidates == 0) return none;
  double bestScore = 1e9;
  uint32_t bestStride = 0;
  for (uint32_t k = 0; k < kKept; k++) {
    if (!keptStride[k]) continue;
    double s = score(keptStride[k], 4096);
    if (s < bestScore || (s == bestScore && keptStride[k] < bestStride)) {
      bestScore = s;
      bestStride = keptStride[k];
    }
  }
  if (!bestStride || bestScore > 0.6 * (total / candidates)) return none;

  // Confirm with the filter itself; try the pixel alignments and both
  // readings of the row (the byte above, or above and one pixel on).
  double raw = ByteEntropy(data, n);
  HeapBuffer<uint8_t> filtered(n);
  double best = raw;
  RgbRecommendation choice;
  for (uint32_t width : {bestStride + 3, bestStride}) {
    for (uint32_t red = 0; red < 3; red++) {
      if (!EncodeRgb(data, filtered.Data(), n, width, red)) continue;
      double h = ByteEntropy(filtered.Data(), n);
      if (h < best) {
        best = h;
        choice.width = width;
        choice.redPosition = red;
      }
    }
  }
  return choice.width && ClearlyBetter(best, raw) ? choice : none;
}

FilterChoice ChooseFilter(const uint8_t* data, uint32_t size) {
  FilterChoice choice;
  switch (DetectX86(data, size)) {
    case X86Recommendation::E8: choice.filter = StandardE8; return choice;
    case X86Recommendation::E8E9: choice.filter = StandardE8E9; return choice;
    case X86Recommendation::None: break;
  }
  if (size >= kDataFilterLimit) return choice;
  uint32_t n = SampleSize(size);
  HeapBuffer<uint8_t> filtered(n);
  double best = 1e9;
  auto consider = [&](StandardFilter filter, uint32_t r0, uint32_t r1, bool ok) {
    if (!ok) return;
    double h = ByteEntropy(filtered.Data(), n);
    if (h < best) {
      best = h;
      choice = {filter, r0, r1};
    }
  };
  if (uint32_t c = DetectDeltaChannels(data, size))
    consider(StandardDelta, c, 0, EncodeDelta(data, filtered.Data(), n, c));
  if (uint32_t c = DetectAudioChannels(data, size))
    consider(StandardAudio, c, 0, EncodeAudio(data, filtered.Data(), n, c));
  RgbRecommendation rgb = DetectRgbWidth(data, size);
  if (rgb.width)
    consider(StandardRgb, rgb.width, rgb.redPosition,
             EncodeRgb(data, filtered.Data(), n, rgb.width, rgb.redPosition));
  return choice;
}

}  // namespace kez
