// Fuzz target for the PPM model: block headers (order, memory, escape byte,
// continuation) and range-coded data, decoded the way the LZ decoder's PPM
// step does: escape + 0 starts another block, escape + 2 ends, escape + 3, 4
// and 5 are followed by their parameter bytes, a failure falls back to the
// minimal model and a later block must then restart it.
//
// Input: the packed bytes of one item, starting with a PPM block header.
// Past the end the source yields zeros (as the decoder's buffer does); the
// run stops a little after that (16 bytes read or 512 bytes decoded past the
// end: a well-predicted symbol takes a small part of a byte, and a run that
// went on to the output cap over zeros would spend most of its time there),
// or after 16 KB of output. Memory codes are
// taken modulo 4 (pools of 1 to 4 MB) to keep runs quick; the pool's handling
// of large codes is covered by the unit tests.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "unpack/ppm_model.h"

namespace {

class Input : public kez::PpmInput {
 public:
  Input(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  uint8_t ReadByte() override { return pos_ < bytes_.size() ? bytes_[pos_++] : (++overrun_, 0); }
  bool Overrun() const { return overrun_ > 0; }
  bool Exhausted() const { return overrun_ > 16; }
  // Called where a block header starts.
  void ClampMemoryCode() {
    if (pos_ + 1 < bytes_.size() && (bytes_[pos_] & 0x20)) bytes_[pos_ + 1] &= 3;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  size_t overrun_ = 0;
};

constexpr int kMaxOutput = 1 << 14;
constexpr int kMaxPastEnd = 512;

bool StartBlock(kez::PpmModel& model, Input& in, uint32_t& escape) {
  in.ClampMemoryCode();
  return model.StartPpmBlock(in, escape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  kez::PpmModel model;
  uint32_t escape = 2;
  if (!StartBlock(model, in, escape)) return 0;
  int pastEnd = 0;
  for (int produced = 0; produced < kMaxOutput && !in.Exhausted() && pastEnd < kMaxPastEnd; ++produced) {
    pastEnd += in.Overrun();
    int x = model.DecodePpmByte();
    if (x < 0) {
      model.FallBackModel();
      // The fallen-back model goes on only through a new block header.
      if (!StartBlock(model, in, escape)) break;
      continue;
    }
    if (static_cast<uint32_t>(x) != escape) continue;
    int n = model.DecodePpmByte();
    if (n == 0) {
      if (!StartBlock(model, in, escape)) break;
    } else if (n == 2 || n < 0) {
      break;
    } else if (n == 3 || n == 4 || n == 5) {
      // Parameter bytes of a filter record or a match, coded by the model.
      int count = n == 3 ? 1 + (model.DecodePpmByte() & 7) : n == 4 ? 4 : 1;
      for (int i = 0; i < count; ++i) model.DecodePpmByte();
    }
  }
  return 0;
}
