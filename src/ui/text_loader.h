// Texts of the string table by id. Each load goes into one of eight rotating
// 256-byte buffers (a text is cut at 255 characters; the ninth load reuses the
// first buffer) and is then translated through the messages block (see
// ui/dialog_texts.h). An id the table lacks gives the empty text.
#pragma once

namespace kez {

const char* LoadText(int id);

// Ids of the string table.
enum TextId : int {
  TxtSelectDestination = 100,
  TxtUnexpectedEnd = 103,
  TxtHeaderCorrupt = 104,
  TxtCommentHeaderCorrupt = 105,
  TxtCommentCorrupt = 106,
  TxtNoMemory = 107,
  TxtUnknownMethod = 108,
  TxtCannotOpen = 109,
  TxtCannotCreate = 110,
  TxtCannotCreateFolder = 111,
  TxtEncryptedCrcFailed = 112,
  TxtCrcFailed = 113,
  TxtPackedCrcFailed = 114,
  TxtWrongPassword = 115,
  TxtWriteError = 116,
  TxtReadError = 117,
  TxtCloseError = 118,
  TxtVolumeAbsent = 119,
  TxtUnknownFormat = 120,
  TxtNextVolume = 123,
  TxtArchiveHeaderCorrupt = 124,
  TxtClose = 125,
  TxtError = 126,
  TxtErrorsSummary = 127,
  TxtBytes = 128,
  TxtModifiedOn = 129,
  TxtFolderNotAccessible = 130,
  TxtCreateSummary = 131,
  TxtCorruptSummary = 132,
  TxtAllFiles = 133,
  TxtIntroFirst = 150,
  TxtIntroLast = 155,
};

}  // namespace kez
