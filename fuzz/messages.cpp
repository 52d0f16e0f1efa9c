// Fuzz target for the messages block: the search in the start of a file, the
// processing of escapes and lines, and translations by key, with the
// invariants that a translation always fits the caller's buffer and an
// in-place translation gives the same text as one into another buffer.
//
// Input: the file's bytes (the block searched for in them as the module
// does), then a 2-byte trailer:
//   [0] bit 0  put a record for the first line of the file's bytes in front
//              of the block (so translations that match are reached too)
//       bits 1-2  the kind and context of that record and the lookups
//   [1] capacity of the translation buffers (1 + value * 4 bytes)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/memory.h"
#include "ui/dialog_texts.h"

namespace {

struct Memory {
  const uint8_t* data;
  size_t size;
};

int32_t ReadMemory(void* source, uint64_t offset, void* buffer, int32_t size) {
  const Memory& memory = *static_cast<Memory*>(source);
  if (offset >= memory.size) return 0;
  size_t n = memory.size - offset;
  if (n > size_t(size)) n = size_t(size);
  memcpy(buffer, memory.data + offset, n);
  return int32_t(n);
}

void Check(const kez::DialogTextStore& store, const char* text, const char* context, char kind,
           int capacity) {
  std::vector<char> out(size_t(capacity) + 16, '#');
  kez::TranslateText(store, text, out.data(), capacity, context, kind);
  size_t length = strnlen(out.data(), out.size());
  if (length >= size_t(capacity)) abort();
  for (size_t i = size_t(capacity); i < out.size(); i++) {
    if (out[i] != '#') abort();
  }
  // In place, as the text loader translates (its text always fits its
  // buffer).
  if (strlen(text) >= size_t(capacity)) return;
  std::vector<char> inPlace(static_cast<size_t>(capacity));
  memcpy(inPlace.data(), text, strlen(text) + 1);
  kez::TranslateText(store, inPlace.data(), inPlace.data(), capacity, context, kind);
  if (strcmp(inPlace.data(), out.data()) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t flags = data[size - 2];
  int capacity = 1 + data[size - 1] * 4;
  size -= 2;

  static const char* const kContexts[] = {nullptr, "STARTDLG", "LTR", ""};
  const char* context = kContexts[(flags >> 1) & 3];
  char kind = context == nullptr ? kez::kStringTextKind : kez::kDialogTextKind;

  // The first line of the input is the text looked up (and, with bit 0, the
  // one a record is made for).
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  size_t lineEnd = text.find_first_of("\r\n");
  if (lineEnd != std::string::npos) text.resize(lineEnd);

  std::string file;
  if (flags & 1) {
    char key[16];
    snprintf(key, sizeof key, "%08x", kez::DialogTextKey(kind, context, text.c_str()));
    file = std::string(3, '*') + "messages" + std::string(2, '*') + "\n" + key + "=\"";
    file.append(reinterpret_cast<const char*>(data), size);
    file += "\"\n";
  } else {
    file.assign(reinterpret_cast<const char*>(data), size);
  }

  Memory memory{reinterpret_cast<const uint8_t*>(file.data()), file.size()};
  kez::DialogTextStore store;
  int64_t offset = kez::FindMessagesBlock(ReadMemory, &memory);
  if (offset >= 0) {
    if (uint64_t(offset) >= file.size()) abort();
    char* block = static_cast<char*>(kez::HeapAllocate(kez::kMessagesBufferSize));
    int32_t n = ReadMemory(&memory, uint64_t(offset), block, int32_t(kez::kMessagesBlockLimit));
    uint32_t length = kez::ProcessMessagesBlock(block, n > 0 ? uint32_t(n) : 0);
    if (length > uint32_t(n) || block[length] != 0) abort();
    kez::AdoptDialogTexts(store, block, length, false);
  }

  Check(store, text.c_str(), context, kind, capacity);
  Check(store, "", "STARTDLG", kez::kDialogTextKind, capacity);
  Check(store, "LTR", "LTR", kez::kDialogTextKind, capacity);

  char scale[kez::kDialogTextCapacity];
  kez::TranslateText(store, "", scale, sizeof scale, "STARTDLG", kez::kDialogTextKind);
  int width = 0, height = 0;
  kez::ParseDialogScale(scale, &width, &height);
  if (width < 0 || height < 0) abort();

  kez::FreeDialogTexts(store);
  return 0;
}
