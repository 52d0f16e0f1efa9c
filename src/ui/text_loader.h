// Texts of the string table by id. Each load goes into one of eight rotating
// 256-byte buffers (a text is cut at 255 characters; the ninth load reuses the
// first buffer) and is then translated through the messages block (see
// ui/dialog_texts.h). An id the table lacks gives the empty text.
#pragma once

namespace kez {

const char* LoadText(int id);

// Ids of the string table, named after its list.
enum TextId : int {
#define KEZ_TEXT(id, name, text) Txt##name = id,
#include "os/string_table.inc"
#undef KEZ_TEXT
};

}  // namespace kez
