// String table on POSIX: the module's texts, compiled in. The module itself
// loads them from its resources; a test checks that both tables agree.
#include "os/resources.h"

#include <cstring>

namespace kez::os {

namespace {

struct StringEntry {
  int id;
  const char* text;
};

constexpr StringEntry kStringTable[] = {
#define KEZ_TEXT(id, name, text) {id, text},
#include "os/string_table.inc"
#undef KEZ_TEXT
};

}  // namespace

int LoadStringResource(int id, char* buffer, int capacity) {
  if (capacity <= 0) return 0;
  buffer[0] = 0;
  for (const StringEntry& entry : kStringTable) {
    if (entry.id == id) {
      size_t length = strlen(entry.text);
      if (length > static_cast<size_t>(capacity) - 1) length = static_cast<size_t>(capacity) - 1;
      memcpy(buffer, entry.text, length);
      buffer[length] = 0;
      return static_cast<int>(length);
    }
  }
  return 0;
}

bool HasDialogResource(const char*) { return false; }

}  // namespace kez::os
