// The settings of a run: one process-wide RunSettings record, the run's one
// ExtractCommand, and the reading of the command line.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace kez {

constexpr int kPasswordSize = 128;  // 127 characters and the terminator

struct RunSettings {
  // Command line and start-up.
  char ModulePath[kMaxPath];
  char DestinationPath[kMaxPath];
  char Password[kPasswordSize];
  char SetupParameters[kMaxPath];
  int32_t SilentMode;
  bool SilentFromCommandLine;
  bool AlreadyElevated;
  // -ep: the pipe through which the copy that relaunched this one hands over
  // the password (never on the command line).
  char PasswordPipe[64];
  char* ScriptText;  // heap copy of the archive comment, zero-terminated
  int32_t ScriptTextLength;
  char TypedPassword[kPasswordSize];
  void* DialogIcon;
  void* DialogBitmap;

  // Set by script commands.
  bool OverwriteAll;
  bool SkipExisting;
  bool TempMode;
  bool TempModeDeclined;
  bool SavePath;
  char* DialogText;
  char* LicenseText;
  char PathKey[kMaxPath];
};

// Zero-initialised at process start.
extern RunSettings gSettings;

enum class RestoreTime { Modification = 0, Creation = 1, Access = 2 };

class FinishedFileSink;
class FilterJobRunner;

struct ExtractCommand {
  char CommandLetter = 'X';
  char FileMask[kMaxPath] = "*";
  char ArchiveName[kMaxPath] = {};
  wchar16 ArchiveWideName[kMaxPath] = {};
  char CommandPassword[kPasswordSize] = {};
  bool RestoreSecurity = true;
  bool RestoreTimes[3] = {true, true, true};
  // Used by the kez tool only; the module keeps them off.
  bool TestMode = false;
  // Chooses items by their name as extraction would create it; null takes
  // every item.
  bool (*SelectItem)(void* context, const char* name) = nullptr;
  void* SelectContext = nullptr;
  // On a system with Unix modes (the kez tool there): items stored with Unix
  // modes get their permission bits back, and links are created as links
  // when their target stays inside the destination.
  bool UnixModes = false;
  // On a system whose names are bytes (the kez tool on Linux): an item of the
  // Unix host system archived from a name that is not UTF-8 (IsByteNameOf)
  // gets exactly those bytes as its name again.
  bool ByteNames = false;
  // A file that is no archive is an error ("unknown format or damaged", code
  // 2) instead of being passed over with code 1 for a .kez name only.
  bool ReportNotArchive = false;
  // In test mode: receives the decoded data of every chosen file item, in
  // order (kez x -c writes it to standard output).
  void (*ItemData)(void* context, const uint8_t* data, uint32_t size) = nullptr;
  void* ItemDataContext = nullptr;
  // Where small files that are complete and checked go to be written while
  // the next item is decoded (extract/finished_files.h); null writes them in
  // turn.
  FinishedFileSink* FinishedFiles = nullptr;
  // Runs the decoder's native filters beside the decoding
  // (unpack/filter_jobs.h); null runs them in turn.
  FilterJobRunner* Filters = nullptr;
};

// Reads the switches of the process command line into gSettings.
void ReadSwitches(const char* text);

}  // namespace kez
