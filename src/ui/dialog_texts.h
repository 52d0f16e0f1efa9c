// Translated dialog texts. A publisher may place a messages block between the
// module and its archive: 8-bit text that starts with the block marker
// (three '*', "messages", two '*') and ends at its first zero byte or after
// 64 KB. Each line is one record
//     xxxxxxxx="translated text"
// whose key is the CRC-32 (8 lowercase hex digits) of a kind byte ('s' for a
// string-table text, '$' for a dialog text), the dialog's resource name for
// dialog texts, and the untranslated text. Special records: the empty text of
// a dialog gives its size in percent ("150*110"); the text "LTR" in the
// context "LTR" translated to "RTL" mirrors every dialog.
//
// Everything here is portable; the dialog side (mirroring, scaling, control
// texts) lives in ui/win32/dialog_hook.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kez {

inline constexpr char kStringTextKind = 's';
inline constexpr char kDialogTextKind = '$';

// Caller buffer sizes of translated texts (terminator included).
inline constexpr int kStringTextCapacity = 256;
inline constexpr int kDialogTextCapacity = 1024;

// Largest messages block read from the file, and the size of the block's
// buffer (the block plus room for its terminator).
inline constexpr uint32_t kMessagesBlockLimit = 65536;
inline constexpr uint32_t kMessagesBufferSize = kMessagesBlockLimit + 1024;

struct DialogTextStore {
  char* text = nullptr;  // processed block, records separated by form feeds
  uint32_t length = 0;
  bool rightToLeft = false;
};

// The process's store, filled once at start-up.
extern DialogTextStore gDialogTexts;

// Finds the messages block in the module file (`path` when it holds a path
// separator, else that name next to the running module), keeps it in `store`
// and sets the right-to-left switch. No block, an unreadable file or no
// memory leave every text as it is.
void LoadDialogTexts(DialogTextStore& store, const char* path);

// Releases the block's text.
void FreeDialogTexts(DialogTextStore& store);

// Writes the translation of `text` (or the text itself) to `out`, cut to
// `capacity` - 1 characters. `out` may be `text`'s own buffer. `context` is
// the dialog's resource name for dialog texts, null for string-table texts.
void TranslateText(const DialogTextStore& store, const char* text, char* out, int capacity,
                   const char* context, char kind);

// The record key of a text, as its 32-bit value.
uint32_t DialogTextKey(char kind, const char* context, const char* text);

// Size of a dialog in percent from its record value ("120*110"); 100 and 100
// when the value has no '*'. Returns true when either differs from 100.
bool ParseDialogScale(const char* value, int* widthPercent, int* heightPercent);

// Turns raw block bytes into the stored form in place: the escapes \r \t \n
// \" \\ become their characters and every CR or LF byte a form feed. Stops at
// the first zero byte or after `size` bytes; terminates the result (the
// buffer must hold size + 1 bytes) and returns its length.
uint32_t ProcessMessagesBlock(char* data, uint32_t size);

// Reads `size` bytes at `offset` into `buffer`; returns the count read, 0 at
// the end, -1 on failure.
using ReadAtFunction = int32_t (*)(void* source, uint64_t offset, void* buffer, int32_t size);

// Searches the start of a file for the messages block: blocks of 8 KB, at
// most 64, each overlapping the last by 16 bytes. Returns the block's offset,
// or -1 when there is none or the archive's marker comes first.
int64_t FindMessagesBlock(ReadAtFunction read, void* source);

// Checks a messages file before it is placed between a module and an
// archive: it must start with the block marker, hold no zero byte before its
// end and not the archive's marker at all, and fit the 64 KB the module
// reads. Returns null when it can be used, else why not; `terminated` tells
// whether it already ends in its zero byte (one is to be appended otherwise).
const char* MessagesBlockProblem(const uint8_t* data, size_t size, bool* terminated);

// Stores an already processed block (takes ownership of a heap buffer from
// HeapAllocate) and decides the right-to-left switch; for the loader and tests.
void AdoptDialogTexts(DialogTextStore& store, char* text, uint32_t length, bool rtlResource);

}  // namespace kez
