/*
 * Finds the translated texts in a module file, keeps them in memory and looks them up by key.
 * LoadDialogTexts runs the chain: FindMessagesBlock gives the offset, ProcessMessagesBlock
 * rewrites the bytes in place, and AdoptDialogTexts hands the buffer to the store and settles the
 * text direction. After that TranslateText scans the stored records on each call and falls back to
 * the original text. MessagesBlockProblem applies the same markers and size limit to a messages
 * file before it is used.
 */
#include "ui/dialog_texts.h"

#include <cstdio>
#include <cstring>

#include "crypt/crc32.h"
#include "format/block_format.h"
#include "os/process.h"
#include "os/resources.h"
#include "support/file_access.h"
#include "support/memory.h"
#include "support/path_utils.h"
#include "support/text_copy.h"

namespace kez {

DialogTextStore gDialogTexts;

namespace {

// An escaped \n becomes a real line feed inside a text, so records need a separator other than a
// line end.
constexpr char kFormFeed = 0x0C;
constexpr int32_t kSearchBlock = 8192;
// Each block advances 8192 - 16 = 8176 bytes, so markers are looked for at offsets below 64 * 8176
// = 523264.
constexpr int kSearchBlocks = 64;
// Must be at least the 13 bytes of the block marker, the longer of the two, so that testing at any
// scanned position stays inside the bytes read.
constexpr int32_t kSearchOverlap = 16;
// Bytes of the archive's marker that end the search ("Kez!" 0x1A 0x07).
constexpr int kArchiveMarkerBytes = 6;
// A translation of the last record is taken from at most this many characters.
constexpr size_t kLastRecordLimit = 255;

// The block marker, tested piece by piece so that the module's own code never
// holds it in one piece (the search would find that copy instead).
bool IsBlockMarker(const uint8_t* p) {
  return p[0] == '*' && p[1] == '*' && p[2] == '*' && memcmp(p + 3, "messages", 8) == 0 &&
         p[11] == '*' && p[12] == '*';
}

// Byte by byte for the same reason: the module must not hold the archive's
// marker either.
bool IsArchiveMarker(const uint8_t* p) {
  static_assert(kArchiveMarkerBytes == 6);
  return p[0] == kMarker[0] && p[1] == kMarker[1] && p[2] == kMarker[2] && p[3] == kMarker[3] &&
         p[4] == kMarker[4] && p[5] == kMarker[5];
}

struct FileSource {
  FileAccess* file;
};

int32_t ReadFromFile(void* source, uint64_t offset, void* buffer, int32_t size) {
  FileAccess& file = *static_cast<FileSource*>(source)->file;
  if (!file.TryMoveTo(static_cast<int64_t>(offset))) return -1;
  int32_t total = 0;
  // A read may return less than asked, so it is repeated until the buffer is full or the file
  // ends. A failure after some bytes returns those bytes; -1 comes only when there are none.
  while (total < size) {
    int32_t n = file.ReadBytes(static_cast<uint8_t*>(buffer) + total, size - total);
    if (n <= 0) return total > 0 ? total : n;
    total += n;
  }
  return total;
}

}  // namespace

uint32_t ProcessMessagesBlock(char* data, uint32_t size) {
  uint32_t out = 0;
  for (uint32_t in = 0; in < size && data[in] != 0; in++) {
    char c = data[in];
    // The size check keeps data[in + 1] inside the block. An unknown escape keeps its backslash.
    // Two backslashes followed by n give one backslash and the letter n, because both are consumed
    // together.
    if (c == '\\' && in + 1 < size) {
      char mapped = 0;
      switch (data[in + 1]) {
        case 'r': mapped = '\r'; break;
        case 't': mapped = '\t'; break;
        case 'n': mapped = '\n'; break;
        case '"': mapped = '"'; break;
        case '\\': mapped = '\\'; break;
        default: break;
      }
      if (mapped != 0) {
        data[out++] = mapped;
        in++;
        continue;
      }
    }
    // Output never gets ahead of input, so working in place is possible. A CR LF pair gives two
    // form feeds, which TranslateText skips as one gap.
    data[out++] = (c == '\r' || c == '\n') ? kFormFeed : c;
  }
  data[out] = 0;
  return out;
}

int64_t FindMessagesBlock(ReadAtFunction read, void* source) {
  HeapBuffer<uint8_t> buffer(kSearchBlock);
  uint64_t position = 0;
  for (int block = 0; block < kSearchBlocks; block++) {
    int32_t n = read(source, position, buffer.Data(), kSearchBlock);
    // Also covers a failed read (-1) and the end of the file (0).
    if (n < kSearchOverlap) return -1;
    for (int32_t i = 0; i < n - kSearchOverlap; i++) {
      const uint8_t* p = buffer.Data() + i;
      if (*p == '*' && IsBlockMarker(p)) return static_cast<int64_t>(position + i);
      // Stopping at the archive keeps its contents from being taken for a messages block.
      if (*p == kMarker[0] && IsArchiveMarker(p)) return -1;
    }
    // The next block starts with the last 16 bytes of this one, so a marker
    // across the border is seen whole.
    if (n < kSearchBlock) return -1;
    position += static_cast<uint64_t>(n - kSearchOverlap);
  }
  return -1;
}

const char* MessagesBlockProblem(const uint8_t* data, size_t size, bool* terminated) {
  *terminated = size > 0 && data[size - 1] == 0;
  // Only one final zero is set aside; a file ending in two is refused below, as the first then
  // lies inside the content.
  size_t content = *terminated ? size - 1 : size;
  if (size < 13 || !IsBlockMarker(data)) {
    return "the messages file does not start with the block marker (three '*', \"messages\", two '*')";
  }
  if (memchr(data, 0, content) != nullptr) {
    return "the messages file holds a zero byte before its end; the module would stop reading there";
  }
  for (size_t i = 0; i + kArchiveMarkerBytes <= content; i++) {
    if (data[i] == kMarker[0] && IsArchiveMarker(data + i)) {
      return "the messages file holds the archive's marker, which would hide the archive";
    }
  }
  if (content > kMessagesBlockLimit) return "the messages file is larger than the 65536 bytes the module reads";
  return nullptr;
}

void AdoptDialogTexts(DialogTextStore& store, char* text, uint32_t length, bool rtlResource) {
  // The old buffer is freed first, so `text` must not be the store's own buffer.
  FreeDialogTexts(store);
  store.text = text;
  store.length = text != nullptr ? length : 0;
  if (rtlResource) {
    store.rightToLeft = true;
    return;
  }
  char layout[8];
  // Needs the new text in the store already. Without a matching record the lookup returns "LTR"
  // itself, which leaves the switch off.
  TranslateText(store, "LTR", layout, sizeof layout, "LTR", kDialogTextKind);
  store.rightToLeft = strcmp(layout, "RTL") == 0;
}

void LoadDialogTexts(DialogTextStore& store, const char* path) {
  bool rtlResource = os::HasDialogResource("RTL");
  char name[kMaxPath];
  if (strchr(path, '\\') != nullptr || strchr(path, '/') != nullptr) {
    CopyBounded(name, path, sizeof name);
  } else {
    if (!os::ModuleFileName(name, kMaxPath)) name[0] = 0;
    char* part = NamePartOf(name);
    // The name replaces the module's own file name, so the room left is the buffer less the folder
    // part before it.
    CopyBounded(part, path, sizeof name - static_cast<size_t>(part - name));
  }

  char* text = nullptr;
  uint32_t length = 0;
  FileAccess file;
  // A missing file is a normal case here and must not raise an error message.
  file.SetReportErrors(false);
  if (file.OpenExisting(name, nullptr)) {
    FileSource source{&file};
    int64_t offset = FindMessagesBlock(ReadFromFile, &source);
    if (offset >= 0) {
      text = static_cast<char*>(HeapTryAllocate(kMessagesBufferSize));
      if (text != nullptr) {
        int32_t n = ReadFromFile(&source, static_cast<uint64_t>(offset), text,
                                 static_cast<int32_t>(kMessagesBlockLimit));
        // A failed read counts as size 0, which gives an empty, terminated text.
        length = ProcessMessagesBlock(text, n > 0 ? static_cast<uint32_t>(n) : 0);
      }
    }
    file.CloseFile();
  }
  // Reached on every path, so the store is replaced and the direction decided even when no block
  // was found.
  AdoptDialogTexts(store, text, length, rtlResource);
}

void FreeDialogTexts(DialogTextStore& store) {
  if (store.text != nullptr) HeapFree(store.text);
  // Cleared so that a second call frees nothing; rightToLeft keeps its value.
  store.text = nullptr;
  store.length = 0;
}

uint32_t DialogTextKey(char kind, const char* context, const char* text) {
  // The pieces run into one checksum with no separator, so context "AB" with text "C" has the same
  // key as "A" with "BC". The final inversion completes the CRC-32.
  uint32_t crc = UpdateCrc(0xFFFFFFFFu, &kind, 1);
  if (context != nullptr) crc = UpdateCrc(crc, context, strlen(context));
  crc = UpdateCrc(crc, text, strlen(text));
  return ~crc;
}

void TranslateText(const DialogTextStore& store, const char* text, char* out, int capacity,
                   const char* context, char kind) {
  if (capacity <= 0) return;
  if (store.text != nullptr) {
    char key[9];
    // The key is finished before `out` is written, which allows `out` to be the buffer of `text`.
    snprintf(key, sizeof key, "%08x", DialogTextKey(kind, context, text));
    const char* end = store.text + store.length;
    const char* record = store.text;
    while (record < end) {
      const char* recordEnd = static_cast<const char*>(memchr(record, kFormFeed, size_t(end - record)));
      if (recordEnd == nullptr) recordEnd = end;
      // Ten characters are the shortest prefix, eight digits plus =". The block marker's own line
      // is the first record and never matches, since '*' is no hex digit.
      if (recordEnd - record >= 10 && memcmp(record, key, 8) == 0 && record[8] == '=' &&
          record[9] == '"') {
        const char* value = record + 10;
        const char* valueEnd = recordEnd;
        if (recordEnd == end && size_t(valueEnd - value) > kLastRecordLimit) {
          valueEnd = value + kLastRecordLimit;
        }
        // The closing quote is the last one of the record; the text may hold
        // quotes of its own.
        for (const char* q = valueEnd; q > value; q--) {
          // For the value Say "hi"" the search from the end drops only the final quote and yields
          // Say "hi". With no quote at all the whole value is taken.
          if (q[-1] == '"') {
            valueEnd = q - 1;
            break;
          }
        }
        size_t n = size_t(valueEnd - value);
        if (n > size_t(capacity) - 1) n = size_t(capacity) - 1;
        memmove(out, value, n);
        out[n] = 0;
        return;
      }
      record = recordEnd;
      while (record < end && *record == kFormFeed) record++;
    }
  }
  if (out != text) CopyBounded(out, text, size_t(capacity));
}

bool ParseDialogScale(const char* value, int* widthPercent, int* heightPercent) {
  *widthPercent = 100;
  *heightPercent = 100;
  const char* star = strchr(value, '*');
  if (star == nullptr) return false;
  auto number = [](const char* p) {
    int n = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      // Digits are ignored once n reaches 100000, so n stays at or below 999999 and cannot
      // overflow. A missing number gives 0: "*110" yields 0 and 110.
      if (n < 100000) n = n * 10 + (*p - '0');
    }
    return n;
  };
  *widthPercent = number(value);
  *heightPercent = number(star + 1);
  return *widthPercent != 100 || *heightPercent != 100;
}

}  // namespace kez
