// Files that are complete and checked, handed over to be written while the
// next item is decoded. The kez tool writes them on a thread of its own; the
// module, single-threaded, writes every file itself.
#pragma once

#include <cstdint>
#include <string>

namespace kez {

class FileAccess;

// The times of a file as the system sets them (100 ns since 1601, UTC); a
// time without its flag is left as it is.
struct SystemFileTimes {
  uint64_t modification = 0, creation = 0, access = 0;
  bool hasModification = false, hasCreation = false, hasAccess = false;
};

class FinishedFileSink {
 public:
  virtual ~FinishedFileSink() = default;
  // Takes over `file` (created by this run, open and empty) to write `data`
  // into it, set its times and Unix mode and close it; `data` is taken too.
  // False when it cannot take it (the caller then writes it itself).
  virtual bool TakeFile(FileAccess& file, std::string& data, const SystemFileTimes& times, uint32_t unixMode) = 0;
  // Waits until every file taken is written and closed. A file that could
  // not be written is removed and its write error ends the run, as it would
  // have without the hand-over.
  virtual void Flush() = 0;
};

}  // namespace kez
