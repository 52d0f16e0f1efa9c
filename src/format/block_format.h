// The KEZ block format: a 7-byte marker, then blocks of a 7-byte common
// header, type-specific fields and, for file and service blocks, packed data.
// All numbers are little-endian. The reader fills the records below; the
// writer (src/pack/) builds the same layouts from the same constants.
#pragma once

#include <cstdint>

#include "os/types.h"
#include "support/archive_time.h"
#include "support/growable_array.h"

namespace kez {

inline constexpr uint8_t kMarker[7] = {'K', 'e', 'z', '!', 0x1A, 0x07, 0x00};
constexpr int kMarkerSize = 7;

// Common part of every block header.
constexpr int kBlockHeaderSize = 7;

// Block types.
enum : uint8_t {
  kMainBlock = 0x73,
  kFileBlock = 0x74,
  kOldCommentBlock = 0x75,  // embedded in a main header of the older layout
  kOldAvBlock = 0x76,       // no layout; stops extraction like an "AV" block
  kOldSignBlock = 0x79,     // likewise
  kServiceBlock = 0x7A,
  kEndBlock = 0x7B,
};

// Main header flags.
enum : uint16_t {
  kMainVolume = 0x0001,
  kMainOldComment = 0x0002,
  kMainLocked = 0x0004,
  kMainSolid = 0x0008,
  kMainNewNumbering = 0x0010,
  kMainUnused40 = 0x0040,
  kMainEncryptedHeaders = 0x0080,
  kMainFirstVolume = 0x0100,
  kMainCipherVersion = 0x0200,
};

// File and service header flags.
enum : uint16_t {
  kFileContinuedFromPrevious = 0x0001,
  kFileContinuesInNext = 0x0002,
  kFileEncrypted = 0x0004,
  kFileComment = 0x0008,
  kFileSolid = 0x0010,
  kFileDirectoryMask = 0x00E0,
  kFileHighSizes = 0x0100,
  kFileUnicodeName = 0x0200,
  kFileSalt = 0x0400,
  kFileVersionSuffix = 0x0800,
  kFileTimeExtension = 0x1000,
};

// Flag of unknown block types: a 32-bit size of data after the header.
constexpr uint16_t kBlockHasExtraData = 0x8000;

// End-of-archive flags.
enum : uint16_t {
  kEndNextVolume = 0x0001,
  kEndArchiveCrc = 0x0002,
  kEndReservedSpace = 0x0004,
  kEndVolumeIndex = 0x0008,
};

// Fixed sizes of the layouts.
constexpr int kMainHeaderFixedSize = 13;   // up to Reserved32
constexpr int kOldCommentHeaderSize = 13;  // the part of a type 0x75 block that is read
constexpr int kFileHeaderFixedSize = 32;   // up to Attributes
constexpr int kFileHeaderHighSize = 8;     // PackedSizeHigh and UnpackedSizeHigh
constexpr int kSaltSize = 8;

// Encrypted headers: blocks from this offset after the marker's first byte on
// are encrypted (everything after a 13- or 14-byte main header).
constexpr int kFirstEncryptedOffset = 20;

// Newest version of the header encryption scheme and of the compression
// format that this system reads.
constexpr uint8_t kNewestCipherVersion = 36;
constexpr uint8_t kNewestUnpackVersion = 36;
// From this version on, the key derivation uses the standard SHA-1.
constexpr uint8_t kStandardDigestVersion = 36;

// Methods.
constexpr uint8_t kMethodStored = 0x30;
constexpr uint8_t kMethodFastest = 0x31;
constexpr uint8_t kMethodBest = 0x35;

// Host systems whose Attributes field holds Windows attribute bits.
constexpr uint8_t kHostMsDos = 0, kHostOs2 = 1, kHostWindows = 2, kHostUnix = 3;

// Service flag of a "CMT" block: the text is 16-bit Unicode.
constexpr uint32_t kCommentUnicode = 0x01;

// Longest name field that is read, and the limits of the decoded names.
constexpr int kMaxNameField = 4095;
constexpr int kMaxItemName = kMaxPath - 1;

// The unknown unpacked size: UnpackedSize 0xFFFFFFFF without high sizes.
constexpr uint32_t kUnknownSizeLow = 0xFFFFFFFFu;
constexpr uint32_t kUnknownSizeHighPart = 0x7FFFFFFFu;

struct BlockHeader {
  uint16_t HeaderCrc16 = 0;
  uint8_t HeaderType = 0;
  uint16_t HeaderFlags = 0;
  uint16_t HeaderSize = 0;
};

struct MainHeader : BlockHeader {
  uint16_t Reserved16 = 0;
  uint32_t Reserved32 = 0;
  uint8_t CipherVersion = 0;  // 0 when absent
};

struct FileHeader : BlockHeader {
  uint32_t PackedSize = 0;  // low 32 bits as stored
  uint32_t UnpackedSize = 0;
  uint8_t HostSystem = 0;
  uint32_t DataCrc = 0;
  uint32_t DosTime = 0;
  uint8_t UnpackVersion = 0;
  uint8_t Method = 0;
  uint16_t NameLength = 0;
  uint32_t Attributes = 0;  // service headers: the service flags
  uint32_t PackedSizeHigh = 0;
  uint32_t UnpackedSizeHigh = 0;

  uint64_t FullPackedSize = 0;
  uint64_t FullUnpackedSize = 0;

  char ItemName[kMaxPath] = {};          // OEM code page
  wchar16 ItemWideName[kMaxPath] = {};   // empty without a Unicode name
  GrowableArray<uint8_t> ServiceData;    // service headers only
  uint8_t Salt[kSaltSize] = {};

  ArchiveTime ModificationTime;
  ArchiveTime CreationTime;
  ArchiveTime AccessTime;
  ArchiveTime ArchivingTime;

  // Back to the state before any header was read; keeps the storage of
  // ServiceData.
  void Clear();
};

struct EndHeader : BlockHeader {
  uint32_t ArchiveCrc = 0;
  uint16_t VolumeIndex = 0;
};

}  // namespace kez
