// ArchiveBuilder: what a publisher's "create" does. It takes items (files from
// disk or bytes from memory, folders, service blocks), compresses them by the
// level (stored, LZ with filters, PPM for text-like data), optionally as one
// solid stream, encrypts item data (and optionally every header) under a
// password, places the archive behind a stub (the self-extracting module),
// and splits it into volumes of a given size with either naming scheme, items
// continuing from one volume into the next.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/archive_time.h"

namespace kez::pack {

struct ServiceBlock {
  std::string name;                  // "ACL", "STM", "AV", ...
  std::vector<uint8_t> serviceData;  // "STM": the stream name, UTF-16LE from ':'
  std::vector<uint8_t> data;         // stored as it is (method 0x30)
};

struct SourceItem {
  std::string name;         // archived name in the ANSI code page, '\' separators
  bool folder = false;
  std::string diskPath;     // data from this file, unless fromMemory
  // Windows: the Unicode forms of the name and the disk path where the ANSI
  // code page cannot hold them (then `name` and `diskPath` are only their
  // readable approximations); empty where those are exact.
  std::u16string wideName, diskPathWide;
  bool fromMemory = false;
  std::vector<uint8_t> data;
  // The file's size as CollectSources found it (`sized`), so that the
  // builder need not look at every file once more before it starts; an item
  // made otherwise is looked at then. Either way the file's size when it is
  // opened is what is stored.
  bool sized = false;
  uint64_t size = 0;
  uint32_t attributes = 0x20;
  // Nonzero: stored with the Unix host system and this mode (type and
  // permission bits) instead of `attributes`.
  uint32_t unixMode = 0;
  bool link = false;  // a symbolic link: `data` holds its target
  ArchiveTime modification, creation, access;  // absent: not stored (modification: now)
  std::vector<ServiceBlock> services;          // written right after the item
};

enum class VolumeNaming { Numbered, Old };

struct BuildOptions {
  int level = 3;  // 0 store, 1 fastest ... 5 best
  bool solid = false;
  std::string password;  // empty: no encryption
  bool encryptHeaders = false;
  uint64_t volumeSize = 0;  // 0: a single file
  VolumeNaming naming = VolumeNaming::Numbered;
  std::vector<uint8_t> comment;  // archive comment (installation script), 8-bit
  std::vector<uint8_t> stub;     // bytes before the archive in the first file
  bool lockArchive = false;
  // Blocks copied as they are from an existing archive (updating it), right
  // after the comment and before the items: byte ranges of `keptFrom`. Only
  // for archives without volumes.
  std::string keptFrom;
  std::vector<std::pair<uint64_t, uint64_t>> keptBlocks;  // offset, size
  // Threads compressing the items of a non-solid archive side by side (0:
  // one per processor the process may run on). The archive is the same for
  // every count.
  int threads = 1;
  // Salts come from the clock unless a seed is given (repeatable tests).
  uint64_t saltSeed = 0;
  // Progress: bytes of input read so far, of `total`.
  std::function<void(uint64_t done, uint64_t total)> progress;
  // Information about each item as it is added ("adding NAME").
  std::function<void(const std::string& name)> itemStarted;
  // Problems that leave an item out or store it as it was read (a file that
  // vanished or changed while being read); the archive is still written.
  std::function<void(const std::string& text)> warning;
};

struct BuildResult {
  std::vector<std::string> volumes;  // file names written, in order
  uint64_t unpackedBytes = 0;
  uint64_t packedBytes = 0;  // item data as stored, all volumes
  uint32_t files = 0;
  uint32_t folders = 0;
  uint32_t warnings = 0;
};

// Writes the archive to `path` (the first volume; the others are named from
// it). Each file is written under a temporary name beside its real one and
// renamed over it only when the whole set is complete, so an existing archive
// of that name stays as it was until then. On failure returns false with a
// message in `error`, and removes what it wrote.
bool BuildArchive(const std::string& path, const std::vector<SourceItem>& items,
                  const BuildOptions& options, BuildResult* result, std::string* error);

// Turns paths on disk into items, named as the path was given, the way tar
// does it: "dir/sub" gives "dir\sub" and everything below it; "." and ".."
// give the folder's contents under their own names; a leading separator,
// drive or "../" is left out. Files and folders are archived, symbolic links
// as links (never followed); devices, pipes, sockets, entries that cannot be
// read and paths too long to store are left out with a warning. Times,
// attributes and (where the system has them) Unix modes are taken from the
// file system. False with a message only when nothing at all can be archived.
// `notes` tell of names shortened on purpose (a leading "/" left out).
// `widePaths` (Windows), beside `paths`: the exact form of a path whose ANSI
// form lost characters, empty for the others.
bool CollectSources(const std::vector<std::string>& paths, std::vector<SourceItem>& items,
                    std::string* error, std::vector<std::string>* warnings = nullptr,
                    std::vector<std::string>* notes = nullptr,
                    const std::vector<std::u16string>* widePaths = nullptr);

// The name in the archive for a path given by the user (see CollectSources);
// `stripped` tells whether a leading part was left out. Empty for "." or "..".
std::string ArchivedNameOf(const std::string& path, bool* stripped);

// The name of the first volume for `path` under a naming scheme when the
// archive is split: "setup.exe" becomes "setup.part1.exe" with numbered
// names; old names keep it.
std::string FirstVolumeName(const std::string& path, VolumeNaming naming);

}  // namespace kez::pack
