// Metadata of extracted items: times, attributes, security descriptors and
// named streams.
#include "extract/metadata.h"

#include <cstring>

#include "os/file.h"
#include "os/filesystem.h"
#include "os/process.h"
#include "os/security.h"
#include "support/archive_time.h"
#include "support/charset.h"
#include "support/endian.h"
#include "support/file_access.h"
#include "support/path_utils.h"
#include "ui/error_reporter.h"

namespace kez {

namespace {

// Finishes what was just extracted: sets times, attributes or a Unix mode on files and folders,
// and adds security descriptors and named streams from service blocks. File items go through
// FinishExtractedFile while still open, folders through StampFolderByPath by name; both convert
// their times with ToFileTime. Service blocks enter at ApplyServiceData, which picks a handler by
// block name, and the handler then asks the ServiceDataSource for the data. The item must already
// exist by then, since these handlers reach it by name. Descriptors, streams and times by path
// depend on this NT check, and the privilege flags are shared by the whole process.
bool IsNtFamily() { return os::WindowsNtMajorVersion() > 0; }

bool ToFileTime(const ArchiveTime* time, uint64_t* fileTime) {
  return time != nullptr && !time->IsAbsent() && time->ToSystemFileTime(fileTime);
}

// Applies whichever of the three times convert; nothing when none does.
bool SetTimesOnHandle(os::FileHandle handle, const ArchiveTime* modification,
                      const ArchiveTime* creation, const ArchiveTime* access) {
  uint64_t m = 0, c = 0, a = 0;
  bool hasM = ToFileTime(modification, &m);
  bool hasC = ToFileTime(creation, &c);
  bool hasA = ToFileTime(access, &a);
  if (!hasM && !hasC && !hasA) return true;
  // The system call takes creation, access, modification, unlike this function's own parameters. A
  // null pointer leaves that time as it is.
  return os::SetFileTimes(handle, hasC ? &c : nullptr, hasA ? &a : nullptr, hasM ? &m : nullptr);
}

// An empty wide name counts as none, so that the 8-bit name is used instead.
const wchar16* WideOrNull(const wchar16* wide) { return wide && wide[0] ? wide : nullptr; }

// Process-wide privilege state: tried once, never reset.
bool gPrivilegesTried = false;
// Set only when enabling SeSecurityPrivilege succeeded; it decides whether the system list of a
// descriptor is applied as well.
bool gSecurityPrivilegeHeld = false;

// Offset 0 means the part is absent and passes. A SID takes 8 bytes plus 4 per sub-authority, so
// one with 2 of them needs 16 bytes from the offset on. Testing offset > size first keeps the
// unsigned subtraction from wrapping.
bool SidInside(const uint8_t* data, size_t size, uint32_t offset) {
  if (offset == 0) return true;
  if (offset > size || size - offset < 8) return false;
  const uint8_t* sid = data + offset;
  if (sid[0] != 1 || sid[1] > 15) return false;
  return size - offset >= 8 + 4u * sid[1];
}

// Walks the entries by their own sizes. With aclSize 36 and one entry of 28 bytes, position goes
// from 8 to 36; if the count claimed 2, the next round would find 0 bytes left and return false.
bool AclInside(const uint8_t* data, size_t size, uint32_t offset) {
  if (offset == 0) return true;
  if (offset > size || size - offset < 8) return false;
  const uint8_t* acl = data + offset;
  uint32_t aclSize = LoadLe16(acl + 2);
  uint32_t aceCount = LoadLe16(acl + 4);
  if (aclSize < 8 || aclSize > size - offset) return false;
  uint32_t position = 8;
  for (uint32_t i = 0; i < aceCount; i++) {
    // Position never exceeds aclSize, because each entry was checked against the rest before being
    // added, so this subtraction cannot wrap.
    if (aclSize - position < 4) return false;
    uint32_t aceSize = LoadLe16(acl + position + 2);
    if (aceSize < 4 || aceSize > aclSize - position) return false;
    // The plain allow, deny, audit and alarm entries: header, mask, SID.
    uint8_t type = acl[position];
    if (type <= 3) {
      // 4 bytes of header, 4 of mask and the 8 fixed bytes of a SID; this must hold before the
      // sub-authority count is read. A SID with 2 sub-authorities raises the minimum to 24.
      if (aceSize < 16) return false;
      const uint8_t* sid = acl + position + 8;
      if (sid[1] > 15 || aceSize < 8 + 8 + 4u * sid[1]) return false;
    }
    position += aceSize;
  }
  return true;
}

}  // namespace

SystemFileTimes FileTimesOf(const ArchiveTime* modification, const ArchiveTime* creation,
                            const ArchiveTime* access) {
  SystemFileTimes times;
  times.hasModification = ToFileTime(modification, &times.modification);
  times.hasCreation = ToFileTime(creation, &times.creation);
  times.hasAccess = ToFileTime(access, &times.access);
  return times;
}

void StampOpenFile(FileAccess& file, const ArchiveTime* modification, const ArchiveTime* creation,
                   const ArchiveTime* access) {
  FileUse use;
  if (!file.IsOpen()) return;
  // The result is dropped: a time that cannot be set does not fail the item.
  SetTimesOnHandle(file.Handle(), modification, creation, access);
}

void StampFolderByPath(const char* path, const ArchiveTime* modification,
                       const ArchiveTime* creation, const ArchiveTime* access,
                       const wchar16* widePath) {
  if (!IsNtFamily()) return;
  widePath = WideOrNull(widePath);
  uint32_t attributes = ReadAttributes(path, widePath);
  bool readOnlyCleared = false;
  // kNoAttributes is ruled out before the bit test, so that it is not taken for a read-only item
  // and later written back as attributes.
  if (attributes != kNoAttributes && (attributes & kAttrReadOnly)) {
    WriteAttributes(path, widePath, 0);
    readOnlyCleared = true;
  }
  os::FileHandle handle = os::OpenForTimes(path, widePath);
  if (handle != os::kInvalidFile) {
    SetTimesOnHandle(handle, modification, creation, access);
    os::CloseFile(handle);
  }
  // Writes back the whole saved value, since the write above cleared every attribute and not just
  // read-only. This also happens when the open failed.
  if (readOnlyCleared) WriteAttributes(path, widePath, attributes);
}

// Times and mode need the open handle, so they come before the close; attributes go by name after
// it. They are written even if the close failed, and also when a given mode could not be set.
bool FinishExtractedFile(FileAccess& file, const ArchiveTime* modification,
                         const ArchiveTime* creation, const ArchiveTime* access,
                         uint32_t attributes, uint32_t unixMode) {
  StampOpenFile(file, modification, creation, access);
  bool modeSet = false;
  if ((unixMode & kUnixModeGiven) != 0) {
    FileUse use;
    // The marker bit is stripped first: 0x800001A4 sets mode 0x1A4, which is octal 644.
    modeSet = file.IsOpen() && os::SetUnixModeOfHandle(file.Handle(), unixMode & ~kUnixModeGiven);
  }
  bool closed = file.CloseFile();
  if (!modeSet) WriteAttributes(file.Name(), WideOrNull(file.WideName()), attributes);
  return closed;
}

void ApplyServiceData(const char* blockName, const uint8_t* serviceData, size_t serviceDataSize,
                      ServiceDataSource& source, const char* itemName,
                      const wchar16* itemWideName, bool restoreSecurity) {
  if (strcmp(blockName, "ACL") == 0) {
    // With descriptors switched off, the source is not asked for the data at all.
    if (restoreSecurity) ApplySecurityDescriptor(source, itemName, itemWideName);
  } else if (strcmp(blockName, "STM") == 0) {
    ApplyNamedStream(serviceData, serviceDataSize, source, itemName, itemWideName);
  }
}

// ---- Security descriptors --------------------------------------------------

void EnableSecurityPrivileges() {
  if (gPrivilegesTried) return;
  // Set before the attempt, so a failed one is not repeated for later items.
  gPrivilegesTried = true;
  os::TokenHandle token = os::OpenProcessTokenForPrivileges();
  if (token == os::kInvalidToken) return;
  if (os::EnableTokenPrivilege(token, "SeSecurityPrivilege")) gSecurityPrivilegeHeld = true;
  os::EnableTokenPrivilege(token, "SeRestorePrivilege");
  os::CloseToken(token);
}

bool SecurityPrivilegeHeld() { return gSecurityPrivilegeHeld; }

// The fixed part is 20 bytes: 4 for revision, padding and control, then four 4-byte offsets at 4,
// 8, 12 and 16. Any of the four parts may be absent with offset 0.
bool IsSelfRelativeDescriptorSound(const uint8_t* data, size_t size) {
  // Revision, padding, control, then the offsets of owner, group, system and
  // discretionary list.
  if (!data || size < 20 || data[0] != 1) return false;
  uint16_t control = LoadLe16(data + 2);
  if ((control & 0x8000) == 0) return false;  // not self-relative
  return SidInside(data, size, LoadLe32(data + 4)) && SidInside(data, size, LoadLe32(data + 8)) &&
         AclInside(data, size, LoadLe32(data + 12)) && AclInside(data, size, LoadLe32(data + 16));
}

void ApplySecurityDescriptorBytes(const uint8_t* descriptor, size_t size, const char* itemName,
                                  const wchar16* itemWideName) {
  if (!IsNtFamily()) return;
  EnableSecurityPrivileges();
  uint32_t information = os::kOwnerSecurityInformation | os::kGroupSecurityInformation |
                         os::kDaclSecurityInformation;
  // The system list may be set only with SeSecurityPrivilege; asking for it without the privilege
  // would make the system refuse the owner, group and access list too.
  if (gSecurityPrivilegeHeld) information |= os::kSaclSecurityInformation;
  // The check runs first and short-circuits, so an unsound or null descriptor never reaches the
  // system; either failure raises the same code.
  if (!IsSelfRelativeDescriptorSound(descriptor, size) ||
      !os::ApplyFileSecurity(itemName, WideOrNull(itemWideName), information, descriptor, size))
    gErrors.RaiseCode(ExitNonFatal);
}

void ApplySecurityDescriptor(ServiceDataSource& source, const char* itemName,
                             const wchar16* itemWideName) {
  // Tested here as well as in ApplySecurityDescriptorBytes, so that nothing is unpacked where it
  // could not be applied.
  if (!IsNtFamily()) return;
  GrowableArray<uint8_t> bytes;
  if (!source.UnpackToMemory(bytes)) return;
  ApplySecurityDescriptorBytes(bytes.Data(), bytes.Count(), itemName, itemWideName);
}

// ---- Named streams ---------------------------------------------------------

bool BuildStreamTarget(const wchar16* itemName, const uint8_t* streamName, size_t streamNameSize,
                       wchar16* target) {
  size_t length = WideLength(itemName);
  if (length == 0 || length > kMaxPath - 1) return false;
  // "a" followed by ":x" would read as a drive letter.
  size_t t = 0;
  if (length == 1) {
    target[t++] = u'.';
    target[t++] = u'\\';
  }
  memcpy(target + t, itemName, length * sizeof(wchar16));
  t += length;
  // An odd last byte is dropped: 7 bytes give 3 units.
  size_t units = streamNameSize / 2;
  // Leaves at most 1025 units plus the closing zero. Item "a" with stream ":x" becomes ".\a:x": t
  // is 3, units is 2, and the zero goes to index 5.
  if (t + units >= 1026) return false;
  // Conversion stops after a zero unit.
  LeBytesToWide(streamName, target + t, units);
  target[t + units] = 0;
  // An empty stream name fails here too, because target[t] is then the zero just written.
  if (target[t] != u':') return false;
  wchar16* stream = target + t + 1;
  // Cleaned in place from behind the colon, so the item name and the separator stay untouched.
  SafeRelativeName(stream, stream);
  return stream[0] != 0;
}

// The target is built before the item is touched, so a bad stream name leaves attributes and times
// alone. After that the order matters: note the item's state, lift read-only, write the stream,
// then restore times and finally attributes.
void ApplyNamedStream(const uint8_t* streamName, size_t streamNameSize, ServiceDataSource& source,
                      const char* itemName, const wchar16* itemWideName) {
  if (!IsNtFamily()) return;
  itemWideName = WideOrNull(itemWideName);
  wchar16 item[kMaxPath];
  if (itemWideName) {
    WideCopyBounded(item, itemWideName, kMaxPath - 1);
    item[kMaxPath - 1] = 0;
  } else if (!AnsiToWide(itemName, item, kMaxPath)) {
    return;
  }
  wchar16 target[kMaxStreamPath];
  // The target also has to fit the names a FileAccess keeps, so that a stream
  // that fails half-way is removed under its own name.
  if (!BuildStreamTarget(item, streamName, streamNameSize, target) ||
      WideLength(target) > kMaxPath - 1) {
    gErrors.RaiseCode(ExitDataDamaged);
    return;
  }

  // Writing the stream changes the item's times, and a read-only item takes
  // no stream; both are put back afterwards.
  FoundFile mainItem;
  // Must come before the stream is created, as it records the times and attributes to put back.
  bool haveMain = FindSingle(itemName, itemWideName, mainItem);
  if (haveMain && (mainItem.attributes & kAttrReadOnly))
    WriteAttributes(itemName, itemWideName, mainItem.attributes & ~kAttrReadOnly);

  char target8[kMaxPath];
  if (!WideToAnsi(target, target8, sizeof target8)) target8[sizeof target8 - 1] = 0;
  {
    // The enclosing block ends the stream's life before the times are restored; closing or
    // removing it later could change them again.
    FileAccess stream;
    if (stream.CreateNewOrReport(target8, target)) {
      if (source.UnpackToFile(stream)) stream.CloseFile();
    }
    // A stream still open here was not written completely; releasing it
    // removes it.
  }

  if (haveMain) {
    const uint64_t c = mainItem.rawCreationTime, a = mainItem.rawAccessTime,
                   w = mainItem.rawWriteTime;
    // A folder is opened through OpenForTimes, as in StampFolderByPath, while a file goes through
    // FileAccess.
    if (mainItem.isFolder) {
      os::FileHandle handle = os::OpenForTimes(itemName, itemWideName);
      if (handle != os::kInvalidFile) {
        os::SetFileTimes(handle, &c, &a, &w);
        os::CloseFile(handle);
      }
    } else {
      FileAccess file;
      if (file.OpenExisting(itemName, itemWideName, true)) {
        {
          // The inner block ends this use before CloseFile is called, the same order as in
          // FinishExtractedFile.
          FileUse use;
          os::SetFileTimes(file.Handle(), &c, &a, &w);
        }
        file.CloseFile();
      }
    }
    // Comes last because a read-only bit put back earlier could block opening the item for its
    // times. It runs even when the stream could not be written.
    WriteAttributes(itemName, itemWideName, mainItem.attributes);
  }
}

}  // namespace kez
