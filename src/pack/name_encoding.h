// Name fields of file headers, writer side: the plain 8-bit name, the UTF-8
// form, and the packed Unicode form (the 8-bit name, a zero byte, then
// operations that rebuild the UTF-16 name from the 8-bit name's bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/types.h"

namespace kez::pack {

enum class NameEncoding {
  Plain,   // the 8-bit name only; no Unicode flag
  Utf8,    // the UTF-8 form of the wide name, no zero byte in the field
  Packed,  // 8-bit name, zero byte, packed Unicode data
};

// The packed Unicode data for `wide` relative to the 8-bit name `oem` (the
// bytes the decoder indexes from the start of the name field). Appended to
// `out`. Names longer than 1023 units cannot be decoded in full and are
// refused by BuildNameField.
void EncodePackedName(const std::string& oem, const std::u16string& wide,
                      std::vector<uint8_t>& out);

// The whole name field. Returns false when the wide name cannot be stored in
// the chosen form (a zero unit, more than 1023 units, or a UTF-8 form longer
// than a name field may be).
bool BuildNameField(NameEncoding encoding, const std::string& oem, const std::u16string& wide,
                    std::vector<uint8_t>& field);

// UTF-16 to UTF-8 for names; unpaired surrogates become U+FFFD.
std::string WideToUtf8(const std::u16string& wide);

}  // namespace kez::pack
