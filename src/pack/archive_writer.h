// ArchiveWriter: writes KEZ archives block by block. It lays out the headers
// (marker, main header, file and service headers with every optional field,
// comments, end block, blocks of other types), computes their check values and
// encrypts them when the archive has encrypted headers. Item data is taken as
// it is: the caller passes bytes that are already packed (stored, LZ or PPM
// coded, encrypted), either all at once (WriteItem) or piece by piece
// (BeginItem, AppendItemData, FinishItem, which completes the header
// afterwards on a sink that can patch).
//
//   MemorySink sink;
//   ArchiveWriter writer(sink);
//   writer.WriteStub(moduleBytes, moduleSize);     // self-extracting file
//   writer.WriteMainHeader(MainFields{});          // writes the marker first
//   ItemHeader item = StoredItem("a.txt", data, size);
//   writer.WriteItem(item, data, size);
//   writer.WriteEnd(EndFields{});
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/block_format.h"
#include "pack/name_encoding.h"
#include "support/archive_time.h"

namespace kez {
class FileAccess;
}

namespace kez::pack {

// Where the archive goes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(const void* data, size_t size) = 0;
  virtual uint64_t Position() const = 0;
  // Overwrites bytes written before; false when the sink cannot.
  virtual bool Patch(uint64_t position, const void* data, size_t size) = 0;
};

class MemorySink : public ByteSink {
 public:
  void Write(const void* data, size_t size) override;
  uint64_t Position() const override { return bytes.size(); }
  bool Patch(uint64_t position, const void* data, size_t size) override;

  std::vector<uint8_t> bytes;
};

// Writes to an open file from its current position on.
class FileSink : public ByteSink {
 public:
  explicit FileSink(FileAccess& file);
  void Write(const void* data, size_t size) override;
  uint64_t Position() const override { return position_; }
  bool Patch(uint64_t position, const void* data, size_t size) override;

 private:
  FileAccess& file_;
  uint64_t start_;
  uint64_t position_;
};

// One of the four times of the time extension.
struct ExtendedTime {
  bool present = false;
  // For the modification time only the odd second and the fraction are used;
  // the rest is the header's DosTime.
  ArchiveTime time;
  // Bytes of the 24-bit fraction that are stored (0 to 3, most significant
  // first); -1 stores as few as the fraction needs.
  int fractionBytes = -1;
};

// Fields of a file (type 0x74) or service (type 0x7A) header. Flags that
// follow from the fields (high sizes, Unicode name, salt, time extension, file
// comment) are added by the writer; `flags` carries the others (continued
// parts, encrypted, solid, directory bits, version suffix).
struct ItemHeader {
  uint8_t type = kFileBlock;
  uint16_t flags = 0;
  uint64_t packedSize = 0;  // WriteItem takes it from the data
  uint64_t unpackedSize = 0;
  bool unknownUnpackedSize = false;  // UnpackedSize 0xFFFFFFFF, no high sizes
  bool highSizes = false;            // write the high parts even when they are 0
  uint8_t hostSystem = kHostWindows;
  uint32_t dataCrc = 0;
  uint32_t dosTime = 0;
  uint8_t unpackVersion = 29;
  uint8_t method = kMethodStored;
  uint32_t attributes = 0x20;  // service headers: the service flags

  std::string name;         // 8-bit name (OEM code page); service headers: the service name
  std::u16string wideName;  // with NameEncoding Utf8 or Packed
  NameEncoding nameEncoding = NameEncoding::Plain;
  // When not empty, written as the name field unchanged (NameLength follows it)
  // and the Unicode flag is left to `flags`.
  std::vector<uint8_t> rawNameField;

  std::vector<uint8_t> serviceData;  // service headers
  bool hasSalt = false;
  uint8_t salt[kSaltSize] = {};
  ExtendedTime modification, creation, access, archiving;
  std::vector<uint8_t> fileComment;  // after the parsed fields, outside the check
  std::vector<uint8_t> tail;         // further bytes up to HeaderSize, inside the check

  // DosTime from `time` and, when `extended`, the odd second and fraction in
  // the time extension.
  void SetModificationTime(const ArchiveTime& time, bool extended);
};

struct MainFields {
  uint16_t flags = 0;  // kMainEncryptedHeaders needs SetHeaderPassword
  uint16_t reserved16 = 0;
  uint32_t reserved32 = 0;
  bool hasCipherVersion = false;  // sets kMainCipherVersion
  uint8_t cipherVersion = 0;
  // With kMainOldComment: the embedded comment block of the older layout
  // follows the 13 bytes read, with these bytes as its text.
  std::vector<uint8_t> oldComment;
  std::vector<uint8_t> tail;  // further bytes up to HeaderSize
};

struct EndFields {
  uint16_t flags = 0;  // kEndNextVolume, kEndReservedSpace; the others follow
  bool hasArchiveCrc = false;
  uint32_t archiveCrc = 0;
  bool hasVolumeIndex = false;
  uint16_t volumeIndex = 0;
  std::vector<uint8_t> tail;
  // Encrypted headers only: the last 7 bytes of the stored block are zero
  // (reserved space; the block's check then fails and readers accept it).
  // Needs a header longer than 16 bytes, see EndFields::tail.
  bool zeroReservedTail = false;
};

// Plain header bytes, check value included. Exposed for tests and tools.
// False when a field does not fit its layout (a name that cannot be stored,
// a header beyond 65535 bytes).
bool EncodeItemHeader(const ItemHeader& item, std::vector<uint8_t>& out);
bool EncodeMainHeader(const MainFields& fields, std::vector<uint8_t>& out);
bool EncodeEndHeader(const EndFields& fields, std::vector<uint8_t>& out);
// A block of any type: `body` after the first 7 bytes; with `extraData` the
// flag 0x8000 and the 32-bit data size are added.
bool EncodeRawHeader(uint8_t type, uint16_t flags, const std::vector<uint8_t>& body,
                     const uint8_t* extraDataSize, std::vector<uint8_t>& out);

// The bytes of the time extension for the four times; empty when none is
// present.
std::vector<uint8_t> EncodeTimeExtension(const ExtendedTime* times[4]);

// A stored item for `data`: sizes, CRC, method 0x30, the name.
ItemHeader StoredItem(const std::string& name, const void* data, size_t size);

class ArchiveWriter {
 public:
  explicit ArchiveWriter(ByteSink& sink);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Bytes before the archive (the self-extracting module). Readers search
  // for the marker from offset 7 to 524,272.
  void WriteStub(const void* data, size_t size);
  void WriteMarker();

  // Password for encrypted headers, used when the main header has
  // kMainEncryptedHeaders. The standard digest is chosen from the cipher
  // version, as readers do.
  void SetHeaderPassword(const char* password);
  // Salts of encrypted headers come from a generator seeded from the clock;
  // tests make them repeatable.
  void SetSaltSeed(uint64_t seed);
  void NextSalt(uint8_t salt[kSaltSize]);

  // Writes the marker first when it was not written yet.
  bool WriteMainHeader(const MainFields& fields);
  bool WriteItem(const ItemHeader& item, const void* packed, uint64_t packedSize);
  // Writes the header with placeholders for the packed size (and whatever the
  // caller sets before FinishItem); the sizes must fit the layout chosen now,
  // so set `highSizes` when the data may pass 4 GB.
  bool BeginItem(const ItemHeader& item);
  void AppendItemData(const void* packed, size_t size);
  // Completes the header: packedSize from the data appended, the other fields
  // from `item` (its layout must not change).
  bool FinishItem(ItemHeader item);
  // A "CMT" service block with stored text; `unicode` texts are UTF-16LE.
  bool WriteComment(const void* text, size_t size, bool unicode);
  bool WriteComment16(const std::u16string& text);
  bool WriteEnd(const EndFields& fields);
  bool WriteRawBlock(uint8_t type, uint16_t flags, const std::vector<uint8_t>& body,
                     const std::vector<uint8_t>* extraData);
  // Raw bytes where the next block would start (for damaged-archive tests).
  void WriteBytes(const void* data, size_t size);

  uint64_t MarkerPosition() const { return markerPosition_; }
  uint64_t Position() const { return sink_.Position(); }

 private:
  bool WriteHeader(const std::vector<uint8_t>& header, bool zeroTail = false);
  bool Encrypting() const { return encryptHeaders_; }

  ByteSink& sink_;
  bool markerWritten_ = false;
  uint64_t markerPosition_ = 0;
  bool encryptHeaders_ = false;
  bool standardDigest_ = false;
  char password_[128] = {};
  uint64_t saltState_;

  // The item between BeginItem and FinishItem.
  bool itemOpen_ = false;
  uint64_t itemHeaderPosition_ = 0;
  size_t itemHeaderSize_ = 0;
  uint8_t itemSalt_[kSaltSize] = {};
  uint64_t itemDataSize_ = 0;
};

}  // namespace kez::pack
