// Metadata of extracted items: times, attributes, and from the service blocks
// after an item its security descriptor ("ACL") and named streams ("STM").
// Security descriptors, streams and folder times exist on the NT family only;
// elsewhere they are skipped without a report.
//
// The service-block handlers work on bytes and names: the caller hands over
// the block's name, its ServiceData bytes (for "STM" the stream name) and a
// ServiceDataSource that unpacks the block's data on request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extract/finished_files.h"
#include "os/types.h"
#include "support/growable_array.h"

namespace kez {

class FileAccess;
struct ArchiveTime;

// Sets creation, access and modification time of an open file in one call. A
// time that is null, absent (year 0) or not a valid calendar time is left
// unchanged.
void StampOpenFile(FileAccess& file, const ArchiveTime* modification,
                   const ArchiveTime* creation, const ArchiveTime* access);

// The same for a folder (or file) by name, NT family only. A read-only item is
// made writable for the call and read-only again afterwards. The 8-bit path is
// used unless a wide one is given.
void StampFolderByPath(const char* path, const ArchiveTime* modification,
                       const ArchiveTime* creation, const ArchiveTime* access,
                       const wchar16* widePath = nullptr);

// The times of an item as the system sets them (a time that is null, absent
// or no valid calendar time has no flag).
SystemFileTimes FileTimesOf(const ArchiveTime* modification, const ArchiveTime* creation,
                            const ArchiveTime* access);

// Marks the `unixMode` of FinishExtractedFile as given (a mode of 0 is one).
constexpr uint32_t kUnixModeGiven = 0x80000000u;

// The end of a file item: times on the open file, close, attributes by name.
// With a Unix mode (`unixMode` holding kUnixModeGiven, on systems that have
// modes) the mode is set on the open file instead of the attributes by name.
// Returns the result of the close.
bool FinishExtractedFile(FileAccess& file, const ArchiveTime* modification,
                         const ArchiveTime* creation, const ArchiveTime* access,
                         uint32_t attributes, uint32_t unixMode = 0);

// Unpacks the data of the current service block (decrypted, CRC checked). Both
// return false when the data is damaged or cannot be unpacked; the reader has
// then reported what needs reporting.
class ServiceDataSource {
 public:
  virtual ~ServiceDataSource() = default;
  virtual bool UnpackToMemory(GrowableArray<uint8_t>& bytes) = 0;
  virtual bool UnpackToFile(FileAccess& output) = 0;
};

// Applies one service block to the item extracted just before it: "ACL" and
// "STM" are handled (names compared exactly), anything else is ignored.
// `restoreSecurity` is the command's switch for descriptors.
void ApplyServiceData(const char* blockName, const uint8_t* serviceData, size_t serviceDataSize,
                      ServiceDataSource& source, const char* itemName,
                      const wchar16* itemWideName, bool restoreSecurity = true);

// Sets the item's security descriptor from the block's data. A descriptor the
// system refuses, or one whose parts do not lie inside the data, raises code 1
// without a visible line.
void ApplySecurityDescriptor(ServiceDataSource& source, const char* itemName,
                             const wchar16* itemWideName);
void ApplySecurityDescriptorBytes(const uint8_t* descriptor, size_t size, const char* itemName,
                                  const wchar16* itemWideName);

// Writes a named stream of the item: `streamName` holds the stream name as
// UTF-16 little-endian units starting with ':'. The item keeps the times and
// attributes it had before. A bad stream name raises code 3 without a line.
void ApplyNamedStream(const uint8_t* streamName, size_t streamNameSize, ServiceDataSource& source,
                      const char* itemName, const wchar16* itemWideName);

// Enables "SeSecurityPrivilege" and "SeRestorePrivilege" once per process.
void EnableSecurityPrivileges();
bool SecurityPrivilegeHeld();

// Whether a self-relative security descriptor's owner, group and lists lie
// inside its `size` bytes (so the system reads nothing beyond them).
bool IsSelfRelativeDescriptorSound(const uint8_t* descriptor, size_t size);

// The stream target of ApplyNamedStream without the file-system part: the item
// name (".\" in front of a one-character name), the stream name appended, and
// the part after the ':' made safe. False when the result would be 1026 units
// or longer or the stream name does not start with ':'. `target` holds
// kMaxStreamPath units.
constexpr size_t kMaxStreamPath = 1026 + 4;
bool BuildStreamTarget(const wchar16* itemName, const uint8_t* streamName, size_t streamNameSize,
                       wchar16* target);

}  // namespace kez
