// Map of this file: sinks; little-endian byte builder; header encoders (time
// extension, item, main, end, raw); the writer with header encryption.
#include "pack/archive_writer.h"

#include <cstring>

#include "crypt/crc32.h"
#include "os/process.h"
#include "os/time.h"
#include "pack/header_cipher.h"
#include "support/file_access.h"
#include "support/memory.h"

namespace kez::pack {

// ---- sinks

void MemorySink::Write(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bytes.insert(bytes.end(), p, p + size);
}

// Checking the position first keeps the subtraction from wrapping. With 10 bytes held, a patch of
// 4 at position 6 passes and one at 7 fails; the buffer never grows here.
bool MemorySink::Patch(uint64_t position, const void* data, size_t size) {
  if (position > bytes.size() || size > bytes.size() - position) return false;
  memcpy(bytes.data() + position, data, size);
  return true;
}

// Positions handed out by this sink count from where the file stood at construction, so Patch has
// to add start_ back before it seeks.
FileSink::FileSink(FileAccess& file) : file_(file) {
  start_ = file.CurrentPosition();
  position_ = 0;
}

void FileSink::Write(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // WriteBytes gets a 32-bit length, so larger buffers go out in pieces of at most 1 GiB; 2.5
    // GiB takes three calls.
    uint32_t chunk = size > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(size);
    file_.WriteBytes(p, chunk);
    p += chunk;
    size -= chunk;
    position_ += chunk;
  }
}

bool FileSink::Patch(uint64_t position, const void* data, size_t size) {
  if (position + size > position_) return false;
  // The file position is put back after the patch, because Write appends wherever the file stands.
  // position_ stays as it is, since no bytes were added.
  uint64_t here = file_.CurrentPosition();
  if (!file_.MoveTo(static_cast<int64_t>(start_ + position))) return false;
  file_.WriteBytes(data, static_cast<uint32_t>(size));
  return file_.MoveTo(static_cast<int64_t>(here));
}

// ---- header bytes

namespace {

// Appends little-endian values to a vector it only refers to, so the vector must outlive it. Each
// width is built from the narrower one and ignores higher bits: U32(0x11223344) gives 44 33 22 11.
class Bytes {
 public:
  explicit Bytes(std::vector<uint8_t>& out) : out_(out) {}
  void U8(uint32_t v) { out_.push_back(static_cast<uint8_t>(v)); }
  void U16(uint32_t v) {
    U8(v);
    U8(v >> 8);
  }
  void U32(uint32_t v) {
    U16(v);
    U16(v >> 16);
  }
  void Append(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  void Append(const std::vector<uint8_t>& data) { out_.insert(out_.end(), data.begin(), data.end()); }
  size_t Size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

// Starts a header: check value and size are filled by FinishHeader.
void StartHeader(Bytes& b, uint8_t type, uint16_t flags) {
  // Layout of the common 7 bytes: check value at 0, type at 2, flags at 3, size at 5. FinishHeader
  // writes to these offsets directly. The flags are final here, so callers must settle them before
  // starting.
  b.U16(0);
  b.U8(type);
  b.U16(flags);
  b.U16(0);
}

// Sets HeaderSize and the check value over bytes 2 .. checkedEnd.
bool FinishHeader(std::vector<uint8_t>& out, size_t checkedEnd) {
  if (out.size() > 0xFFFF) return false;
  // The size goes in before the check value is computed, because bytes 5 and 6 lie inside the
  // checked range.
  out[5] = static_cast<uint8_t>(out.size());
  out[6] = static_cast<uint8_t>(out.size() >> 8);
  uint16_t check = HeaderCheck(out.data(), checkedEnd);
  out[0] = static_cast<uint8_t>(check);
  out[1] = static_cast<uint8_t>(check >> 8);
  return true;
}

// Fraction bytes needed for a remainder: the low bytes that are zero are left out.
int FractionBytesFor(uint32_t fraction) {
  if (fraction == 0) return 0;
  // For example, 0x120000 needs one byte, 0x123400 two and 0x123456 three.
  if ((fraction & 0xFFFF) == 0) return 1;
  if ((fraction & 0xFF) == 0) return 2;
  return 3;
}

}  // namespace

// Two flag bytes come first, one 4-bit group per time with the modification time in the top group:
// bit 3 present, bit 2 odd second, bits 0 and 1 the fraction byte count. A modification time with
// an odd second and fraction 0x123400 gives group 0xE, so the output is 00 E0 34 12.
std::vector<uint8_t> EncodeTimeExtension(const ExtendedTime* times[4]) {
  std::vector<uint8_t> out;
  Bytes b(out);
  uint32_t groups = 0;
  bool any = false;
  // Holds the place of the group flags, which are known only after the loop. When no time is
  // present an empty vector is returned instead of two zero bytes, and the caller then leaves the
  // flag clear.
  b.U16(0);
  for (int i = 0; i < 4; i++) {
    const ExtendedTime& t = *times[i];
    if (!t.present) continue;
    any = true;
    uint32_t fraction = static_cast<uint32_t>(t.time.remainder) & 0xFFFFFF;
    int count = t.fractionBytes >= 0 && t.fractionBytes <= 3 ? t.fractionBytes
                                                            : FractionBytesFor(fraction);
    uint32_t group = 8 | ((t.time.second & 1) ? 4 : 0) | static_cast<uint32_t>(count);
    groups |= group << ((3 - i) * 4);
    // The DOS form keeps even seconds; the odd one is the group's bit 2.
    if (i != 0) b.U32(t.time.ToDosTime());
    // Drops the low bytes that are not stored; the kept high bytes then go out lowest first. An
    // explicit fractionBytes smaller than needed therefore cuts precision.
    uint32_t stored = fraction >> (8 * (3 - count));
    for (int k = 0; k < count; k++) b.U8(stored >> (8 * k));
  }
  if (!any) return {};
  out[0] = static_cast<uint8_t>(groups);
  out[1] = static_cast<uint8_t>(groups >> 8);
  return out;
}

void ItemHeader::SetModificationTime(const ArchiveTime& time, bool extended) {
  dosTime = time.ToDosTime();
  modification.present = extended;
  modification.time = time;
}

// Fields are appended in the fixed order of the layout, each optional one announced by a flag.
// BeginItem and FinishItem both come through here, so equal header lengths depend on the same
// optional fields being chosen both times.
bool EncodeItemHeader(const ItemHeader& item, std::vector<uint8_t>& out) {
  out.clear();
  std::vector<uint8_t> nameField;
  uint16_t flags = item.flags;
  if (!item.rawNameField.empty()) {
    nameField = item.rawNameField;
  } else {
    if (!BuildNameField(item.nameEncoding, item.name, item.wideName, nameField)) return false;
    flags &= ~kFileUnicodeName;
    if (item.nameEncoding != NameEncoding::Plain) flags |= kFileUnicodeName;
  }
  if (nameField.size() > 0xFFFF) return false;

  // One flag covers both sizes, so a large packed size also brings the high half of the unpacked
  // size. A packed size of 0x140000000 is split into low 0x40000000 and high 1.
  bool high = item.highSizes || (item.packedSize >> 32) != 0 ||
              (!item.unknownUnpackedSize && (item.unpackedSize >> 32) != 0);
  // Bits that follow from the fields are cleared first, so a stale bit in item.flags cannot
  // announce a field that is not written.
  flags &= ~(kFileHighSizes | kFileSalt | kFileTimeExtension | kFileComment);
  if (high) flags |= kFileHighSizes;
  if (item.hasSalt) flags |= kFileSalt;
  const ExtendedTime* times[4] = {&item.modification, &item.creation, &item.access,
                                  &item.archiving};
  // Built before the header starts, because whether it is empty decides a flag that StartHeader
  // writes.
  std::vector<uint8_t> timeExtension = EncodeTimeExtension(times);
  if (!timeExtension.empty()) flags |= kFileTimeExtension;
  if (!item.fileComment.empty()) flags |= kFileComment;

  Bytes b(out);
  StartHeader(b, item.type, flags);
  b.U32(static_cast<uint32_t>(item.packedSize));
  b.U32(item.unknownUnpackedSize ? kUnknownSizeLow : static_cast<uint32_t>(item.unpackedSize));
  b.U8(item.hostSystem);
  b.U32(item.dataCrc);
  b.U32(item.dosTime);
  b.U8(item.unpackVersion);
  b.U8(item.method);
  b.U16(static_cast<uint32_t>(nameField.size()));
  b.U32(item.attributes);
  if (high) {
    b.U32(static_cast<uint32_t>(item.packedSize >> 32));
    b.U32(item.unknownUnpackedSize ? 0 : static_cast<uint32_t>(item.unpackedSize >> 32));
  }
  b.Append(nameField);
  if (item.type == kServiceBlock) b.Append(item.serviceData);
  if (item.hasSalt) b.Append(item.salt, kSaltSize);
  b.Append(timeExtension);
  // With a file comment the check value stops here, which leaves both the comment and the tail
  // after it uncovered. Without one it covers the whole header, tail included.
  size_t parsedEnd = b.Size();
  b.Append(item.fileComment);
  b.Append(item.tail);
  return FinishHeader(out, item.fileComment.empty() ? out.size() : parsedEnd);
}

bool EncodeMainHeader(const MainFields& fields, std::vector<uint8_t>& out) {
  out.clear();
  uint16_t flags = fields.flags & ~kMainCipherVersion;
  if (fields.hasCipherVersion) flags |= kMainCipherVersion;
  bool oldComment = (flags & kMainOldComment) != 0;
  Bytes b(out);
  StartHeader(b, kMainBlock, flags);
  b.U16(fields.reserved16);
  b.U32(fields.reserved32);
  if (oldComment) {
    // Only these 13 bytes are read and checked; the embedded block follows
    // inside the main header's size.
    std::vector<uint8_t> block;
    Bytes c(block);
    StartHeader(c, kOldCommentBlock, 0);
    // A text too long for this 16-bit field also pushes the block past 65535 bytes, so
    // FinishHeader rejects it below.
    c.U16(static_cast<uint32_t>(fields.oldComment.size()));  // unpacked size
    c.U8(15);                                                 // version
    c.U8(kMethodStored);
    c.U16(Crc32(fields.oldComment.data(), fields.oldComment.size()) & 0xFFFF);
    c.Append(fields.oldComment);
    if (!FinishHeader(block, kOldCommentHeaderSize)) return false;
    b.Append(block);
    b.Append(fields.tail);
    // HeaderSize spans the embedded block and the tail, while the check value covers just the
    // fixed part.
    return FinishHeader(out, kMainHeaderFixedSize);
  }
  if (fields.hasCipherVersion) b.U8(fields.cipherVersion);
  b.Append(fields.tail);
  return FinishHeader(out, out.size());
}

bool EncodeEndHeader(const EndFields& fields, std::vector<uint8_t>& out) {
  out.clear();
  uint16_t flags = fields.flags & ~(kEndArchiveCrc | kEndVolumeIndex);
  if (fields.hasArchiveCrc) flags |= kEndArchiveCrc;
  if (fields.hasVolumeIndex) flags |= kEndVolumeIndex;
  if (fields.zeroReservedTail) flags |= kEndReservedSpace;
  Bytes b(out);
  StartHeader(b, kEndBlock, flags);
  if (fields.hasArchiveCrc) b.U32(fields.archiveCrc);
  if (fields.hasVolumeIndex) b.U16(fields.volumeIndex);
  b.Append(fields.tail);
  return FinishHeader(out, out.size());
}

// extraDataSize points at four bytes already in little-endian order, or is null for a block
// without extra data. They come directly after the common 7 bytes, ahead of the body.
bool EncodeRawHeader(uint8_t type, uint16_t flags, const std::vector<uint8_t>& body,
                     const uint8_t* extraDataSize, std::vector<uint8_t>& out) {
  out.clear();
  Bytes b(out);
  StartHeader(b, type, extraDataSize != nullptr ? flags | kBlockHasExtraData : flags);
  if (extraDataSize != nullptr) b.Append(extraDataSize, 4);
  b.Append(body);
  return FinishHeader(out, out.size());
}

ItemHeader StoredItem(const std::string& name, const void* data, size_t size) {
  ItemHeader item;
  item.name = name;
  item.packedSize = item.unpackedSize = size;
  item.dataCrc = Crc32(data, size);
  item.method = kMethodStored;
  item.unpackVersion = 29;
  return item;
}

// ---- the writer

ArchiveWriter::ArchiveWriter(ByteSink& sink) : sink_(sink) {
  // Salts only need to differ between archives; the clock is enough for that.
  saltState_ = os::CurrentFileTime() ^ (uint64_t(os::TickCount()) << 32) ^
               reinterpret_cast<uintptr_t>(this);
}

ArchiveWriter::~ArchiveWriter() { WipeMemory(password_, sizeof password_); }

void ArchiveWriter::WriteStub(const void* data, size_t size) { sink_.Write(data, size); }

void ArchiveWriter::WriteMarker() {
  // Taken before the marker is written, so it equals the length of any stub written through this
  // sink.
  markerPosition_ = sink_.Position();
  sink_.Write(kMarker, kMarkerSize);
  markerWritten_ = true;
}

void ArchiveWriter::SetHeaderPassword(const char* password) {
  WipeMemory(password_, sizeof password_);
  strncpy(password_, password, sizeof password_ - 1);
}

void ArchiveWriter::SetSaltSeed(uint64_t seed) { saltState_ = seed; }

// The salt depends on saltState_ alone, and each call advances it. BeginItem relies on this to
// draw the same salt twice by restoring the state.
void ArchiveWriter::NextSalt(uint8_t salt[kSaltSize]) {
  // splitmix64
  uint64_t z = (saltState_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  for (int i = 0; i < kSaltSize; i++) salt[i] = static_cast<uint8_t>(z >> (8 * i));
}

// Encrypted headers are stored as the salt in clear followed by the padded cipher blocks. A
// 45-byte header takes 48 bytes after its salt, while its HeaderSize field still says 45.
bool ArchiveWriter::WriteHeader(const std::vector<uint8_t>& header, bool zeroTail) {
  if (!Encrypting()) {
    sink_.Write(header.data(), header.size());
    return true;
  }
  uint8_t salt[kSaltSize];
  NextSalt(salt);
  std::vector<uint8_t> block(header);
  // Fill bytes up to a whole number of cipher blocks; their value is free.
  while (block.size() % 16 != 0) block.push_back(0);
  EncryptHeaderBlocks(password_, salt, standardDigest_, block.data(), block.size());
  // Done after encryption, so the zeros appear in the stored bytes themselves.
  if (zeroTail) memset(block.data() + block.size() - 7, 0, 7);
  sink_.Write(salt, kSaltSize);
  sink_.Write(block.data(), block.size());
  return true;
}

bool ArchiveWriter::WriteMainHeader(const MainFields& fields) {
  bool encrypt = (fields.flags & kMainEncryptedHeaders) != 0;
  std::vector<uint8_t> header;
  // Both failure cases are tested before anything is written, so a false result leaves the sink
  // untouched, marker included.
  if ((encrypt && password_[0] == 0) || !EncodeMainHeader(fields, header)) return false;
  if (!markerWritten_) WriteMarker();
  // The main header goes to the sink directly and stays readable: it carries the flag that tells a
  // reader the later headers are encrypted. encryptHeaders_ changes only afterwards and applies
  // from the next block on.
  sink_.Write(header.data(), header.size());
  encryptHeaders_ = encrypt;
  uint8_t version = fields.hasCipherVersion ? fields.cipherVersion : 0;
  standardDigest_ = version >= kStandardDigestVersion;
  return true;
}

bool ArchiveWriter::WriteItem(const ItemHeader& item, const void* packed, uint64_t packedSize) {
  ItemHeader copy = item;
  // The argument wins over whatever packed size the caller left in the item.
  copy.packedSize = packedSize;
  std::vector<uint8_t> header;
  if (!EncodeItemHeader(copy, header)) return false;
  if (!WriteHeader(header)) return false;
  const uint8_t* p = static_cast<const uint8_t*>(packed);
  sink_.Write(p, static_cast<size_t>(packedSize));
  return true;
}

bool ArchiveWriter::BeginItem(const ItemHeader& item) {
  std::vector<uint8_t> header;
  if (itemOpen_ || !EncodeItemHeader(item, header)) return false;
  itemOpen_ = true;
  // Start of the stored header; with encryption this is the position of the salt, not of the first
  // cipher block.
  itemHeaderPosition_ = sink_.Position();
  itemHeaderSize_ = header.size();
  itemDataSize_ = 0;
  if (Encrypting()) {
    // The same salt is used again when the header is completed.
    uint64_t saved = saltState_;
    // Draws the salt ahead of time to remember it, then rewinds the generator so that WriteHeader
    // produces the same one.
    NextSalt(itemSalt_);
    saltState_ = saved;
  }
  return WriteHeader(header);
}

void ArchiveWriter::AppendItemData(const void* packed, size_t size) {
  sink_.Write(packed, size);
  itemDataSize_ += size;
}

bool ArchiveWriter::FinishItem(ItemHeader item) {
  if (!itemOpen_) return false;
  // The item is closed even if a later step fails, so FinishItem cannot be tried again for it.
  itemOpen_ = false;
  item.packedSize = itemDataSize_;
  std::vector<uint8_t> header;
  // A header of another length would overwrite item data or leave a gap. If highSizes was not set
  // and the data passes 4 GB, the header grows by 8 bytes and this returns false.
  if (!EncodeItemHeader(item, header) || header.size() != itemHeaderSize_) return false;
  if (!Encrypting()) return sink_.Patch(itemHeaderPosition_, header.data(), header.size());
  std::vector<uint8_t> block(header);
  while (block.size() % 16 != 0) block.push_back(0);
  EncryptHeaderBlocks(password_, itemSalt_, standardDigest_, block.data(), block.size());
  // The salt on the sink stays, so the block must be encrypted with the remembered one. Equal
  // header length means equal padding, and the new blocks cover the old ones exactly.
  return sink_.Patch(itemHeaderPosition_ + kSaltSize, block.data(), block.size());
}

bool ArchiveWriter::WriteComment(const void* text, size_t size, bool unicode) {
  ItemHeader item = StoredItem("CMT", text, size);
  item.type = kServiceBlock;
  // In service headers this field carries the service flags, replacing the file attribute default
  // from StoredItem.
  item.attributes = unicode ? kCommentUnicode : 0;
  item.hostSystem = kHostWindows;
  return WriteItem(item, text, size);
}

// Splits each code unit low byte first, whatever the host order: 0x20AC becomes AC 20. Surrogate
// pairs pass through as two units.
bool ArchiveWriter::WriteComment16(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return WriteComment(bytes.data(), bytes.size(), true);
}

bool ArchiveWriter::WriteEnd(const EndFields& fields) {
  std::vector<uint8_t> header;
  if (!EncodeEndHeader(fields, header)) return false;
  // Zeroing applies only to cipher blocks; a plain end header is written whole.
  bool zeroTail = fields.zeroReservedTail && Encrypting();
  return WriteHeader(header, zeroTail);
}

bool ArchiveWriter::WriteRawBlock(uint8_t type, uint16_t flags, const std::vector<uint8_t>& body,
                                  const std::vector<uint8_t>* extraData) {
  std::vector<uint8_t> header;
  uint8_t size[4];
  // An empty but non-null extraData still produces the flag and a size of 0; only null leaves both
  // out.
  if (extraData != nullptr) {
    uint32_t n = static_cast<uint32_t>(extraData->size());
    for (int i = 0; i < 4; i++) size[i] = static_cast<uint8_t>(n >> (8 * i));
  }
  if (!EncodeRawHeader(type, flags, body, extraData != nullptr ? size : nullptr, header)) {
    return false;
  }
  if (!WriteHeader(header)) return false;
  if (extraData != nullptr) sink_.Write(extraData->data(), extraData->size());
  return true;
}

void ArchiveWriter::WriteBytes(const void* data, size_t size) { sink_.Write(data, size); }

}  // namespace kez::pack
