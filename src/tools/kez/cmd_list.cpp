// kez list: one line per item of an archive (or of a self-extracting file),
// with the archive's own flags and comment. A damaged archive is listed as
// far as it can be read; the reader's messages go to standard error and its
// exit code is the tool's.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "pack/name_encoding.h"
#include "support/charset.h"
#include "support/file_access.h"
#include "support/memory.h"
#include "tools/kez/commands.h"
#include "ui/console/console_ui.h"
#include "ui/error_reporter.h"

namespace kez::tool {

namespace {

// Declared apart from its definition because GCC does not accept an attribute in this position on
// a definition. The numbers say that the format is parameter 1 and its values start at parameter
// 2, which lets the compiler check each call.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text goes through one fixed buffer, so a call can print at most 4095 bytes. Text of open
// length, such as the archive comment, is handed to WriteToStdout directly, where its percent
// signs are not read as formats either.
void Print(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  WriteToStdout(text);
}

// The separator goes in front of every word but the first, so an empty list stays empty and
// callers can test it with empty().
void AddWord(std::string& words, const char* word) {
  if (!words.empty()) words += ", ";
  words += word;
}

// Words follow the order of the tests, not the order of the bits: a solid volume gives "volume,
// solid". Being self-extracting comes from the reader, as it is not a header flag.
std::string MainFlagWords(const ArchiveReader& reader) {
  uint16_t flags = reader.MainHead().HeaderFlags;
  std::string words;
  if (reader.IsSelfExtracting()) AddWord(words, "self-extracting");
  if (flags & kMainVolume) AddWord(words, "volume");
  if (flags & kMainFirstVolume) AddWord(words, "first volume");
  if (flags & kMainNewNumbering) AddWord(words, "numbered volume names");
  if (flags & kMainSolid) AddWord(words, "solid");
  if (flags & kMainLocked) AddWord(words, "locked");
  if (flags & kMainEncryptedHeaders) AddWord(words, "encrypted headers");
  if (flags & kMainOldComment) AddWord(words, "comment of the older layout (not read)");
  return words;
}

// The folder state is passed in because the caller has it from the reader's IsFolderItem().
std::string ItemFlagWords(const FileHeader& header, bool folder) {
  uint16_t flags = header.HeaderFlags;
  std::string words;
  if (folder) AddWord(words, "folder");
  if (flags & kFileEncrypted) AddWord(words, "encrypted");
  if (flags & kFileSolid) AddWord(words, "solid");
  if (flags & kFileContinuedFromPrevious) AddWord(words, "continued from previous volume");
  if (flags & kFileContinuesInNext) AddWord(words, "continues in next volume");
  if (flags & kFileVersionSuffix) AddWord(words, "version suffix");
  if (flags & kFileComment) AddWord(words, "file comment");
  return words;
}

const char* MethodName(uint8_t method) {
  switch (method) {
    case 0x30: return "stored";
    case 0x31: return "fastest";
    case 0x32: return "fast";
    case 0x33: return "normal";
    case 0x34: return "good";
    case 0x35: return "best";
  }
  // An unlisted method still gets a word, so the item's line is printed and the listing goes on.
  return "unknown";
}

// Windows attribute letters for DOS, OS/2 and Windows hosts, the Unix mode
// for Unix hosts, the number otherwise.
std::string AttributeText(const FileHeader& header, bool folder) {
  uint32_t a = header.Attributes;
  char text[16];
  if (header.HostSystem <= kHostWindows) {
    // Each place has a fixed letter or a dot: 0x21 gives ".AR...". An item the reader takes for a
    // folder shows D even when its own bit is clear.
    snprintf(text, sizeof text, "%c%c%c%c%c%c", (a & 0x10) || folder ? 'D' : '.',
             (a & 0x20) ? 'A' : '.', (a & 0x01) ? 'R' : '.', (a & 0x02) ? 'H' : '.',
             (a & 0x04) ? 'S' : '.', (a & 0x08) ? 'V' : '.');
  } else if (header.HostSystem == kHostUnix) {
    // The top four bits of the 16-bit mode hold the file type and the low nine the permissions.
    // For 0x81A4 the type is 0x8000 and the permissions are octal 644, which gives "-rw-r--r--". A
    // type of 0 is shown as a plain file.
    uint32_t type = a & 0xF000;
    char kind = type == 0x4000 ? 'd' : type == 0xA000 ? 'l' : type == 0x8000 || type == 0 ? '-' : '?';
    if (folder) kind = 'd';
    const char rwx[] = "rwxrwxrwx";
    text[0] = kind;
    // The mask starts at octal 400, the owner's read bit, and moves one bit right for each letter.
    for (int i = 0; i < 9; i++) text[1 + i] = (a & (0400u >> i)) ? rwx[i] : '-';
    text[10] = 0;
  } else {
    snprintf(text, sizeof text, "%08" PRIX32, a);
  }
  return text;
}

// The fraction is padded to seven digits, so a remainder of 1500 prints as .0001500; without the
// zeros it would read as a larger fraction. An absent time gives "-", which is why the JSON output
// tests IsAbsent() itself and writes null.
std::string TimeText(const ArchiveTime& time, bool fraction) {
  if (time.IsAbsent()) return "-";
  char text[48];
  if (fraction) {
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%07d", time.year, time.month,
             time.day, time.hour, time.minute, time.second, time.remainder);
  } else {
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day,
             time.hour, time.minute, time.second);
  }
  return text;
}

// The name as the user's terminal shows it.
std::string DisplayName(const FileHeader& header, bool service) {
  // File items share LocalItemName with the other listings, while service blocks have their stored
  // bytes converted from the OEM character set. Both results pass through TerminalSafe, so this
  // text is for showing, not for matching names.
  if (!service) return TerminalSafe(LocalItemName(header).c_str());
  char text[kMaxPath * 4];
  OemToAnsiText(header.ItemName, text, sizeof text);
  return TerminalSafe(text);
}

std::string SizeText(uint64_t size, bool unknown) {
  if (unknown) return "?";
  char text[32];
  snprintf(text, sizeof text, "%" PRIu64, size);
  return text;
}

// The high part is a marker only while kFileHighSizes is clear. With that flag set it is a real
// part of the size, and the same value must not be taken as unknown.
bool UnknownSize(const FileHeader& header) {
  return (header.HeaderFlags & kFileHighSizes) == 0 &&
         header.UnpackedSizeHigh == kUnknownSizeHighPart;
}

// A whole percentage, rounded down: 2 packed of 3 gives 200 / 3 = 66%. An unpacked size of 0
// returns "-" before the division, which also covers folders and empty archives.
std::string RatioText(uint64_t packed, uint64_t unpacked, bool unknown) {
  if (unknown || unpacked == 0) return "-";
  char text[16];
  uint64_t ratio = unpacked > UINT64_MAX / 100 ? packed / (unpacked / 100) : packed * 100 / unpacked;
  snprintf(text, sizeof text, "%" PRIu64 "%%", ratio);
  return text;
}

struct Totals {
  uint64_t items = 0, folders = 0, size = 0, packed = 0;
};

#ifdef _WIN32
constexpr bool kNamesAreUtf8 = false;  // the ANSI code page (JSON: see JsonItemName)
#else
constexpr bool kNamesAreUtf8 = true;
#endif

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else if (c >= 0x80 && kNamesAreUtf8) {
      // JSON is UTF-8: a byte of a byte name that is not becomes U+FFFD.
      int length = Utf8CharLength(text.c_str() + i);
      // Only this one byte is replaced; the loop then tries again at the next byte, so valid
      // characters after a bad one are kept.
      if (length == 0) {
        out += "\\ufffd";
      } else {
        out.append(text, i, static_cast<size_t>(length));
        // One less than the length, since the loop adds the last step: a three-byte character at 5
        // moves i to 7, and the next round starts at 8.
        i += static_cast<size_t>(length) - 1;
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Tries the most exact form first: the stored bytes, where the Unicode name merely repeats them on
// a Unix-made archive, then the Unicode name converted to the local character set, then the OEM
// name. The last also serves when the Unicode conversion fails. Selection and display both build
// on this result.
std::string LocalItemName(const FileHeader& header) {
  bool unicode = (header.HeaderFlags & kFileUnicodeName) != 0;
#ifndef _WIN32
  // Names are bytes here: one archived as its bytes is those bytes.
  if (unicode && header.HostSystem == kHostUnix && IsByteNameOf(header.ItemName, header.ItemWideName))
    return header.ItemName;
#endif
  char text[kMaxPath * 4];
  if (!unicode || !WideToAnsi(header.ItemWideName, text, sizeof text)) OemToAnsiText(header.ItemName, text, sizeof text);
  return text;
}

namespace {

// The name as extraction creates it, with '/' separators, without cleaning
// for a terminal (scripts get the real name).
std::string ItemName(const FileHeader& header) { return SlashName(LocalItemName(header)); }

#ifdef _WIN32
// JSON is UTF-8 whatever the ANSI code page: the name from its Unicode form.
std::string JsonItemName(const FileHeader& header) {
  std::u16string wide;
  // An empty Unicode name is treated like a missing one, and the local name is widened instead.
  if ((header.HeaderFlags & kFileUnicodeName) && header.ItemWideName[0] != 0) {
    wide = header.ItemWideName;
  } else {
    std::string ansi = LocalItemName(header);
    // One unit for each byte and one for the terminating zero.
    std::vector<wchar16> units(ansi.size() + 1, 0);
    if (AnsiToWide(ansi.c_str(), units.data(), static_cast<int>(units.size()))) wide = units.data();
  }
  return SlashName(pack::WideToUtf8(wide));
}
#endif

// Prints one item as a bare name or a JSON object. The caller owns first and passes it by
// reference, so the comma state lasts from one item to the next.
void ListItemForScripts(ArchiveReader& reader, ToolArgs& args, bool& first) {
  const FileHeader& header = reader.FileHead();
  std::string name = ItemName(header);
  if (args.format == ToolArgs::Format::Names) {
    Print("%s\n", name.c_str());
    return;
  }
#ifdef _WIN32
  name = JsonItemName(header);
#endif
  bool unknown = UnknownSize(header);
  // The comma is written before each object but the first, so none is left hanging after the last.
  // Unknown sizes and absent times become null without quotes. Method and attributes skip
  // JsonString because their helpers yield only plain ASCII without quotes or backslashes. The
  // temporary strings behind c_str() live until the whole call is done.
  Print("%s\n  {\"name\": %s, \"folder\": %s, \"size\": %s, \"packed\": %" PRIu64
        ", \"modified\": %s, \"crc32\": \"%08" PRIX32 "\", \"method\": \"%s\", \"encrypted\": %s, "
        "\"attributes\": \"%s\"}",
        first ? "" : ",", JsonString(name).c_str(), reader.IsFolderItem() ? "true" : "false",
        unknown ? "null" : SizeText(header.FullUnpackedSize, false).c_str(), header.FullPackedSize,
        header.ModificationTime.IsAbsent() ? "null"
                                           : JsonString(TimeText(header.ModificationTime, false)).c_str(),
        header.DataCrc, MethodName(header.Method), (header.HeaderFlags & kFileEncrypted) ? "true" : "false",
        AttributeText(header, reader.IsFolderItem()).c_str());
  first = false;
}

void ListItem(ArchiveReader& reader, Totals& totals) {
  // Attributes of foreign hosts are shown as stored; the item record stays
  // as the reader left it.
  const FileHeader& header = reader.FileHead();
  bool folder = reader.IsFolderItem();
  bool unknown = UnknownSize(header);
  std::string flags = ItemFlagWords(header, folder);
  // The widths must match those of the heading line in ListArchive. The date column is 19 wide
  // because "YYYY-MM-DD HH:MM:SS" has 19 characters.
  Print("%-10s %12s %12s %5s %-19s %-7s %3u %08" PRIX32 "  %s%s%s%s\n",
        AttributeText(header, folder).c_str(),
        SizeText(header.FullUnpackedSize, unknown).c_str(),
        SizeText(header.FullPackedSize, false).c_str(),
        RatioText(header.FullPackedSize, header.FullUnpackedSize, unknown).c_str(),
        TimeText(header.ModificationTime, false).c_str(), MethodName(header.Method),
        header.UnpackVersion, header.DataCrc, SystemName(DisplayName(header, false)).c_str(),
        flags.empty() ? "" : "  [", flags.c_str(), flags.empty() ? "" : "]");
  if (folder) {
    totals.folders++;
  } else {
    totals.items++;
  }
  // An unknown size has to stay out of the sum, as the number in the header is then not a real
  // size.
  if (!unknown) totals.size += header.FullUnpackedSize;
  totals.packed += header.FullPackedSize;
}

// Called for each block before the selection is asked, so blocks of items that were not chosen,
// service blocks and the end block are described too.
void ListBlockTechnical(ArchiveReader& reader) {
  const BlockHeader& block = reader.CurrentBlock();
  Print("  block at %" PRIu64 ": type 0x%02X, flags 0x%04X, header size %u, check %04X (%s)\n",
        reader.CurrentBlockStart(), block.HeaderType, block.HeaderFlags, block.HeaderSize,
        block.HeaderCrc16, reader.HeaderCheckMatches() ? "good" : "bad");
  if (reader.AtItemBlock()) {
    // Service blocks share the item header layout but need their own name conversion, so the kind
    // is settled before DisplayName is called.
    bool service = reader.LastBlockType() == kServiceBlock;
    const FileHeader& h = reader.ItemHead();
    Print("    %s \"%s\", host %u, attributes 0x%08" PRIX32 ", packed %" PRIu64
          ", unpacked %" PRIu64 ", CRC %08" PRIX32 ", version %u, method 0x%02X\n",
          service ? "service" : "file", DisplayName(h, service).c_str(), h.HostSystem,
          h.Attributes, h.FullPackedSize, h.FullUnpackedSize, h.DataCrc, h.UnpackVersion,
          h.Method);
    Print("    modified %s, created %s, accessed %s, archived %s\n",
          TimeText(h.ModificationTime, true).c_str(), TimeText(h.CreationTime, true).c_str(),
          TimeText(h.AccessTime, true).c_str(), TimeText(h.ArchivingTime, true).c_str());
    if (h.HeaderFlags & kFileSalt) {
      Print("    salt %02X%02X%02X%02X%02X%02X%02X%02X\n", h.Salt[0], h.Salt[1], h.Salt[2],
            h.Salt[3], h.Salt[4], h.Salt[5], h.Salt[6], h.Salt[7]);
    }
    if (service && h.ServiceData.Count() > 0) {
      Print("    service data: %" PRIu64 " bytes\n", static_cast<uint64_t>(h.ServiceData.Count()));
    }
  } else if (reader.LastBlockType() == kEndBlock) {
    Print("    end of archive, archive CRC %08" PRIX32 ", volume index %u\n",
          reader.EndHead().ArchiveCrc, reader.EndHead().VolumeIndex);
  }
}

// Failures are raised in gErrors rather than returned, so RunList can carry on with the next
// archive and still read this one's code afterwards.
void ListArchive(const std::string& name, ToolArgs& args, ExtractCommand& command) {
  if (IsFolderPath(name)) {
    ReportFolderGiven(name);
    gErrors.RaiseCode(ExitOpenFailed);
    return;
  }
  {
    // Archives are read with seeks: a pipe cannot serve.
    FileAccess probe;
    probe.SetReportErrors(false);
    // Only a file that opens and proves to be a pipe or device stops here. One that cannot be
    // opened goes on to OpenAsArchive, which reports it.
    if (probe.OpenExisting(name.c_str(), nullptr) && probe.IsCharOrPipe()) {
      WriteToStderr(("kez: " + name + " is a pipe or a device; kez reads archives from files\n").c_str());
      gErrors.RaiseCode(ExitOpenFailed);
      return;
    }
  }
  ArchiveReader reader(&command);
  if (!reader.OpenAsArchive(name.c_str(), nullptr)) {
    // "Cannot open" or "unknown format" has been reported.
    // A file that could not be opened keeps no name.
    gErrors.RaiseCode(reader.Name()[0] == 0 ? ExitOpenFailed : ExitFatalStop);
    return;
  }
  // The script formats leave before any heading or total is printed, so their output holds nothing
  // but the items.
  if (args.format != ToolArgs::Format::Table) {
    bool first = true;
    if (args.format == ToolArgs::Format::Json) WriteToStdout("[");
    while (reader.IsOpen()) {
      // A result of 0 or less ends the loop but not the function, so the JSON array is closed even
      // when reading stops early.
      if (reader.ReadNextHeader() <= 0) break;
      // The kind of block is tested first, so service blocks do not reach the selection and cannot
      // count as a match for a name.
      if (reader.LastBlockType() == kFileBlock && args.selection.Selected(ItemName(reader.FileHead())))
        ListItemForScripts(reader, args, first);
      if (reader.LastBlockType() == kEndBlock) break;
      reader.SkipToNextHeader();
    }
    // With no items the two parts join to "[]"; after items the bracket goes on a line of its own.
    if (args.format == ToolArgs::Format::Json) WriteToStdout(first ? "]\n" : "\n]\n");
    return;
  }
  Print("Archive: %s\n", TerminalSafe(name.c_str()).c_str());
  std::string words = MainFlagWords(reader);
  if (!words.empty()) Print("Flags: %s\n", words.c_str());
  if (reader.IsSelfExtracting()) Print("Archive data starts at offset %" PRIu32 "\n", reader.MarkerOffset());
  if (reader.MainHead().HeaderFlags & kMainCipherVersion) {
    Print("Header encryption version: %u\n", reader.MainHead().CipherVersion);
  }
  // Stands after the flag lines, so the user still sees that the headers are encrypted although no
  // table follows.
  if (!reader.IsOpen()) return;  // the encrypted headers did not decrypt

  GrowableArray<uint8_t> comment;
  if (reader.FetchComment(comment)) {
    // Shown up to a zero byte, as the script reader takes it.
    std::string raw(reinterpret_cast<const char*>(comment.Data()), comment.Count());
    std::string text = TerminalSafe(raw.c_str(), true);
    WriteToStdout("Comment:\n");
    WriteToStdout(text.c_str());
    // Closes a comment that lacks a final line break, so that what follows starts on a fresh line.
    if (text.empty() || text.back() != '\n') WriteToStdout("\n");
  }
  Print("\n%-10s %12s %12s %5s %-19s %-7s %3s %-8s  %s\n", "Attributes", "Size", "Packed",
        "Ratio", "Modified", "Method", "Ver", "CRC32", "Name");

  Totals totals;
  // Becomes true only at an end block. NextVolumeFollows() is asked only then, not when the
  // reading broke off earlier.
  bool ended = false;
  while (reader.IsOpen()) {
    if (reader.ReadNextHeader() <= 0) break;
    if (args.technical) ListBlockTechnical(reader);
    if (reader.LastBlockType() == kFileBlock && args.selection.Selected(ItemName(reader.FileHead())))
      ListItem(reader, totals);
    if (reader.LastBlockType() == kEndBlock) {
      ended = true;
      break;
    }
    reader.SkipToNextHeader();
  }

  Print("%" PRIu64 " file%s", totals.items, totals.items == 1 ? "" : "s");
  if (totals.folders > 0) Print(", %" PRIu64 " folder%s", totals.folders, totals.folders == 1 ? "" : "s");
  Print(", %" PRIu64 " byte%s, %" PRIu64 " packed, ratio %s\n", totals.size, totals.size == 1 ? "" : "s",
        totals.packed, RatioText(totals.packed, totals.size, false).c_str());
  if (ended && reader.NextVolumeFollows()) {
    Print("Another volume follows\n");
  }
}

}  // namespace

// One ExtractCommand, one console and one selection serve all the archives, which are listed in
// the order given. Exit codes are collected per archive and merged after the loop.
int RunList(ToolArgs& args) {
  if (args.arguments.empty()) return UsageError("list needs an ARCHIVE (kez list --help)");
  ConsoleUi::Options options;
  options.quiet = args.quiet;
  options.assumeYes = args.assumeYes;
  options.neverAsk = args.neverAsk;
  ConsoleUi ui(options);
  // Points at a local object, so it is set back to nullptr before the function returns.
  SetUserInterface(&ui);

  ExtractCommand command;
  command.CommandLetter = 'L';
  if (args.havePassword) {
    strncpy(command.CommandPassword, args.password.c_str(), sizeof command.CommandPassword - 1);
    // The console gets the password as well as the command.
    ui.SetPassword(args.password.c_str());
  }

  // Each archive is read with a fresh code; the worst of them is the result.
  int codes[64];
  int codeCount = 0;
  for (size_t i = 0; i < args.arguments.size(); i++) {
    if (i > 0) Print("\n");
    StartArchivePass();
    ListArchive(args.arguments[i], args, command);
    // Saved now because StartArchivePass begins the next archive with a fresh code.
    if (codeCount < 64) codes[codeCount++] = gErrors.Code();
  }
  // Clears the last archive's code before all saved codes are raised again, so the result does not
  // depend on which archive came last.
  gErrors.ResetCode();
  for (int i = 0; i < codeCount; i++) gErrors.RaiseCode(codes[i]);
  // Asked once, after the last archive, because the selection is shared: a name may be found in
  // any of them.
  for (const std::string& name : args.selection.Unmatched()) {
    WriteToStderr(("kez: " + TerminalSafe(name.c_str()) + ": not found in the archive\n").c_str());
    gErrors.RaiseCode(ExitNonFatal);
  }
  if (ui.PasswordMissing()) gErrors.RaiseCode(ExitDataDamaged);

  // Waits until here because each archive in the loop is read with this same command.
  WipeMemory(command.CommandPassword, sizeof command.CommandPassword);
  SetUserInterface(nullptr);
  return gErrors.Code();
}

}  // namespace kez::tool
