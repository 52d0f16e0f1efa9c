// NameList: 8-bit names one after another in one array, and the wide twins of
// those that have one in a second array, tied to them by the 8-bit name's
// offset.
#include <cstring>

#include "support/path_utils.h"

namespace kez {

namespace {

size_t WideUnits(const wchar16* text) {
  size_t n = 0;
  while (text[n]) n++;
  return n;
}

}  // namespace

void NameList::AddName(const char* name, const wchar16* wide) {
  if (!name) name = "";
  size_t offset = names_.Count();
  size_t length = strlen(name) + 1;
  names_.Grow(length);
  memcpy(names_.Data() + offset, name, length);
  if (wide && wide[0]) {
    wideOffsets_.Push(offset);
    size_t units = WideUnits(wide) + 1;
    size_t at = wideNames_.Count();
    wideNames_.Grow(units);
    memcpy(wideNames_.Data() + at, wide, units * sizeof(wchar16));
  }
  count_++;
}

bool NameList::NextName(char* name, size_t nameSize, wchar16* wide, size_t wideSize) {
  if (namePos_ >= names_.Count()) return false;
  const char* stored = names_.Data() + namePos_;
  size_t length = strlen(stored);
  if (name && nameSize > 0) {
    size_t n = length < nameSize - 1 ? length : nameSize - 1;
    memcpy(name, stored, n);
    name[n] = 0;
  }
  if (wide && wideSize > 0) wide[0] = 0;
  if (offsetPos_ < wideOffsets_.Count() && wideOffsets_[offsetPos_] == namePos_) {
    const wchar16* twin = wideNames_.Data() + widePos_;
    size_t units = WideUnits(twin);
    if (wide && wideSize > 0) {
      size_t n = units < wideSize - 1 ? units : wideSize - 1;
      memcpy(wide, twin, n * sizeof(wchar16));
      wide[n] = 0;
    }
    widePos_ += units + 1;
    offsetPos_++;
  }
  namePos_ += length + 1;
  return true;
}

void NameList::Rewind() { namePos_ = offsetPos_ = widePos_ = 0; }

void NameList::Clear() {
  names_.Clear();
  wideOffsets_.Clear();
  wideNames_.Clear();
  count_ = 0;
  Rewind();
}

}  // namespace kez
