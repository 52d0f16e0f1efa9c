#include "pack/name_encoding.h"

#include <array>

#include "support/charset.h"

namespace kez::pack {

namespace {

// Longest Unicode names the reader decodes in full: the packed form fills its
// 1024-unit buffer but the terminator, the UTF-8 decoder keeps one unit more
// in reserve. And the largest name field it takes.
constexpr size_t kMaxPackedUnits = kMaxPath - 1;
constexpr size_t kMaxUtf8Units = kMaxPath - 2;
constexpr size_t kMaxField = 4095;

// Packed operations, the two top bits of each flag pair.
enum : uint8_t { kOpLowByte = 0, kOpHighByte = 1, kOpFullUnit = 2, kOpRun = 3 };
// A run covers 2 to 129 units.
constexpr size_t kMinRun = 2, kMaxRun = 0x7F + 2;

class OperationWriter {
 public:
  explicit OperationWriter(std::vector<uint8_t>& out) : out_(out) {}
  // Each group of four operations is preceded by their flag byte.
  void Begin(uint8_t op) {
    if (used_ == 4) {
      flagsAt_ = out_.size();
      out_.push_back(0);
      used_ = 0;
    }
    out_[flagsAt_] |= static_cast<uint8_t>(op << (6 - 2 * used_));
    used_++;
  }
  void Byte(uint32_t value) { out_.push_back(static_cast<uint8_t>(value)); }

 private:
  std::vector<uint8_t>& out_;
  size_t flagsAt_ = 0;
  int used_ = 4;
};

}  // namespace

void EncodePackedName(const std::string& oem, const std::u16string& wide,
                      std::vector<uint8_t>& out) {
  // The high byte shared by most units that have one.
  std::array<uint32_t, 256> counts{};
  for (char16_t unit : wide) {
    if (unit >> 8) counts[unit >> 8]++;
  }
  uint32_t high = 0;
  for (uint32_t h = 1; h < 256; h++) {
    if (counts[h] > counts[high]) high = h;
  }
  out.push_back(static_cast<uint8_t>(high));

  OperationWriter ops(out);
  auto fieldByte = [&](size_t k) -> uint32_t { return static_cast<uint8_t>(oem[k]); };
  size_t n = wide.size();
  size_t k = 0;
  while (k < n) {
    // Runs reuse the 8-bit name's bytes at the same index; they never reach
    // past the 8-bit name, whose following bytes are the encoding itself.
    size_t limit = n < oem.size() ? n : oem.size();
    size_t plain = 0;
    while (k + plain < limit && plain < kMaxRun && wide[k + plain] == fieldByte(k + plain)) {
      plain++;
    }
    size_t corrected = 0;
    uint32_t correction = 0;
    if (k < limit && (wide[k] >> 8) == high) {
      correction = (wide[k] - fieldByte(k)) & 0xFF;
      while (k + corrected < limit && corrected < kMaxRun &&
             (wide[k + corrected] >> 8) == high &&
             (wide[k + corrected] & 0xFF) == ((fieldByte(k + corrected) + correction) & 0xFF)) {
        corrected++;
      }
    }
    if (plain >= kMinRun && plain + 1 >= corrected) {
      ops.Begin(kOpRun);
      ops.Byte(plain - kMinRun);
      k += plain;
    } else if (corrected >= kMinRun + 1) {
      ops.Begin(kOpRun);
      ops.Byte(0x80 | (corrected - kMinRun));
      ops.Byte(correction);
      k += corrected;
    } else {
      char16_t unit = wide[k];
      if ((unit >> 8) == 0) {
        ops.Begin(kOpLowByte);
        ops.Byte(unit);
      } else if ((unit >> 8) == high) {
        ops.Begin(kOpHighByte);
        ops.Byte(unit & 0xFF);
      } else {
        ops.Begin(kOpFullUnit);
        ops.Byte(unit & 0xFF);
        ops.Byte(unit >> 8);
      }
      k++;
    }
  }
}

std::string WideToUtf8(const std::u16string& wide) {
  std::u16string terminated = wide;
  std::string out(wide.size() * 3 + 1, '\0');
  EncodeUtf8(terminated.c_str(), out.data(), out.size());
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

bool BuildNameField(NameEncoding encoding, const std::string& oem, const std::u16string& wide,
                    std::vector<uint8_t>& field) {
  field.clear();
  // A zero byte would end the 8-bit name early.
  if (oem.find('\0') != std::string::npos) return false;
  if (encoding != NameEncoding::Plain) {
    size_t limit = encoding == NameEncoding::Utf8 ? kMaxUtf8Units : kMaxPackedUnits;
    if (wide.size() > limit) return false;
    for (char16_t unit : wide) {
      if (unit == 0) return false;
    }
  }
  switch (encoding) {
    case NameEncoding::Plain:
      field.assign(oem.begin(), oem.end());
      break;
    case NameEncoding::Utf8: {
      std::string utf8 = WideToUtf8(wide);
      field.assign(utf8.begin(), utf8.end());
      break;
    }
    case NameEncoding::Packed:
      field.assign(oem.begin(), oem.end());
      field.push_back(0);
      EncodePackedName(oem, wide, field);
      break;
  }
  return field.size() <= kMaxField;
}

}  // namespace kez::pack
