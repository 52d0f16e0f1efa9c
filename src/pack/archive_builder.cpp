// The archive builder. Map of this file:
//   names and times        archived names in OEM and Unicode form, now()
//   VolumeWriter           files of the set, item parts across volumes
//   ItemStream             packed bytes of one item: encryption, then volumes
//   BuildArchive           the items in order through the encoders
//   CollectSources         paths on disk to items
#include "pack/archive_builder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

// std::mutex is missing from toolchains built on the plain win32 thread
// model; there the items are compressed one after the other.
#if defined(_GLIBCXX_HAS_GTHREADS) || !defined(__GLIBCXX__)
#define KEZ_PARALLEL_ITEMS 1
#include <condition_variable>
#include <mutex>
#include "os/thread.h"
#else
#define KEZ_PARALLEL_ITEMS 0
#endif

#include "crypt/crc32.h"
#include "format/block_format.h"
#include "os/file.h"
#include "os/filesystem.h"
#include "os/process.h"
#include "os/time.h"
#include "pack/aes_encryptor.h"
#include "pack/archive_writer.h"
#include "pack/lz_encoder.h"
#include "pack/ppm_encoder.h"
#include "support/charset.h"
#include "support/error_text.h"
#include "support/file_access.h"
#include "support/path_utils.h"

namespace kez::pack {

namespace {

constexpr uint8_t kUnpackVersion = 29;
constexpr uint8_t kFolderUnpackVersion = 20;
constexpr size_t kReadChunk = 1 << 20;
// Room kept free at the end of a volume for its end block.
constexpr uint64_t kVolumeReserve = 64;
// Non-solid items up to this size are compressed in memory first, so that
// data that does not shrink can be stored instead.
constexpr uint64_t kTrialLimit = 32u << 20;

// A disk path may be verbatim (os::kVerbatimPrefix: a name from a file
// system where '\\' is an ordinary character).
constexpr size_t kVerbatimLength = sizeof os::kVerbatimPrefix - 1;

bool IsVerbatim(const std::string& path) { return path.compare(0, kVerbatimLength, os::kVerbatimPrefix) == 0; }

// A path as the user knows it, for messages.
std::string ShownPath(const std::string& path) { return IsVerbatim(path) ? path.substr(kVerbatimLength) : path; }

const wchar16* WideOrNull(const std::u16string& wide) { return wide.empty() ? nullptr : wide.c_str(); }

// ---- names and times

// `byteName`: the name comes from a file system whose names are bytes.
// `wideName`, when not empty, is the exact name (one the ANSI code page
// cannot hold).
void SetNames(ItemHeader& header, const std::string& name, bool byteName, const std::u16string& wideName) {
  if (!wideName.empty()) {
    char oem[kMaxPath];
    AnsiToOemText(name.c_str(), oem, kMaxPath);
    header.name = oem;
    header.wideName = wideName;
    header.nameEncoding = NameEncoding::Utf8;
    return;
  }
  if (byteName && !IsValidUtf8(name.c_str())) {
    // Kept byte for byte: the bytes as the 8-bit name, their readable form as
    // the Unicode name (see IsByteNameOf).
    wchar16 wide[kMaxPath];
    ByteNameToWide(name.c_str(), wide, kMaxPath);
    header.name = name;
    header.wideName.assign(wide, wide + WideLength(wide));
    header.nameEncoding = NameEncoding::Packed;
    return;
  }
  char oem[kMaxPath];
  AnsiToOemText(name.c_str(), oem, kMaxPath);
  char back[kMaxPath];
  OemToAnsiText(oem, back, kMaxPath);
  header.name = oem;
  if (name == back) {
    header.nameEncoding = NameEncoding::Plain;
    return;
  }
  // Characters the OEM page cannot hold: keep the Unicode name too.
  wchar16 wide[kMaxPath];
  AnsiToWide(name.c_str(), wide, kMaxPath);
  header.wideName.assign(wide, wide + WideLength(wide));
  header.nameEncoding = NameEncoding::Utf8;
}

ArchiveTime Now() {
  ArchiveTime now;
  now.SetFromSystemFileTime(os::CurrentFileTime());
  return now;
}

void SetTimes(ItemHeader& header, const SourceItem& item) {
  ArchiveTime modification = item.modification.IsAbsent() ? Now() : item.modification;
  header.SetModificationTime(modification, true);
  if (!item.creation.IsAbsent()) {
    header.creation.present = true;
    header.creation.time = item.creation;
  }
  if (!item.access.IsAbsent()) {
    header.access.present = true;
    header.access.time = item.access;
  }
}

uint16_t MainFlags(const BuildOptions& options, bool first) {
  uint16_t flags = 0;
  if (options.solid) flags |= kMainSolid;
  if (options.encryptHeaders) flags |= kMainEncryptedHeaders;
  if (options.lockArchive) flags |= kMainLocked;
  if (options.volumeSize > 0) {
    flags |= kMainVolume;
    if (first) flags |= kMainFirstVolume;
    if (options.naming == VolumeNaming::Numbered) flags |= kMainNewNumbering;
  }
  return flags;
}

// ---- VolumeWriter

// The temporary files of the set being written, for a stop request (a
// signal): their names are the final names with one suffix for the whole set,
// so the handler rebuilds each from the first in fixed memory and removes
// them. The open one is removed by the table of open files anyway.
struct SetOnStop {
  char firstName[kMaxPath];
  char suffix[32];
  bool oldNaming;
  // The writer counts a file after creating it and then looks at
  // `stopping`; the handler sets `stopping` and then reads the count. So a
  // file created while a stop is carried out is removed by one of the two.
  std::atomic<int> created{0};
  std::atomic<bool> stopping{false};
};
SetOnStop gSetOnStop;
std::atomic<bool> gSetOnStopTaken{false};

void RemoveSetOnStop() {
  char name[kMaxPath];
  char temporary[kMaxPath + 32];
  snprintf(name, sizeof name, "%s", gSetOnStop.firstName);
  gSetOnStop.stopping.store(true);
  int count = gSetOnStop.created.load();
  for (int i = 0; i < count; i++) {
    snprintf(temporary, sizeof temporary, "%s%s", name, gSetOnStop.suffix);
    os::RemoveFile(temporary, nullptr);
    if (!AdvanceVolumeName(name, gSetOnStop.oldNaming)) break;
  }
}

class VolumeWriter {
 public:
  VolumeWriter(const std::string& firstName, const BuildOptions& options)
      : options_(options), nextName_(firstName) {}
  ~VolumeWriter() { ReleaseStopCleanup(); }
  VolumeWriter(const VolumeWriter&) = delete;
  VolumeWriter& operator=(const VolumeWriter&) = delete;

  bool Start() { return OpenVolume(true); }

  // The comment is compressed at the archive's level when that saves space;
  // readers unpack it like any service data.
  bool WriteComment(const std::vector<uint8_t>& text, int level) {
    if (text.empty()) return true;
    if (level > 0) {
      MemorySink packed;
      LzEncoder encoder(level);
      encoder.BeginFile(false, &packed);
      encoder.Encode(text.data(), text.size());
      encoder.EndFile();
      if (packed.bytes.size() < text.size()) {
        ItemHeader comment = StoredItem("CMT", text.data(), text.size());
        comment.type = kServiceBlock;
        comment.attributes = 0;
        comment.hostSystem = kHostWindows;
        comment.method = static_cast<uint8_t>(kMethodStored + level);
        if (!writer_->WriteItem(comment, packed.bytes.data(), packed.bytes.size()))
          return Fail("the comment is too long");
        return true;
      }
    }
    if (!writer_->WriteComment(text.data(), text.size(), false)) return Fail("the comment is too long");
    return true;
  }

  // Blocks of another archive, byte for byte.
  bool CopyBlocks(const std::string& from, const std::vector<std::pair<uint64_t, uint64_t>>& blocks) {
    if (blocks.empty()) return true;
    FileAccess source;
    source.SetReportErrors(false);
    if (!source.OpenExisting(from.c_str(), nullptr)) return Fail("cannot open " + from + LastErrorSuffix());
    std::vector<uint8_t> buffer(kReadChunk);
    for (const auto& [offset, size] : blocks) {
      if (!source.TryMoveTo(static_cast<int64_t>(offset))) return Fail("cannot read " + from + LastErrorSuffix());
      for (uint64_t left = size; left > 0;) {
        int32_t want = static_cast<int32_t>(std::min<uint64_t>(left, buffer.size()));
        int32_t n = source.ReadBytes(buffer.data(), want);
        if (n != want) return Fail("cannot read " + from + LastErrorSuffix());
        writer_->WriteBytes(buffer.data(), static_cast<size_t>(n));
        left -= static_cast<uint64_t>(n);
      }
      volumeHasItems_ = true;
    }
    return true;
  }

  // Starts an item; a new volume first when its header would not fit.
  bool BeginItem(const ItemHeader& header) {
    std::vector<uint8_t> bytes;
    if (!EncodeItemHeader(header, bytes)) return Fail("an item header cannot be stored: " + header.name);
    uint64_t headerRoom = bytes.size() + (options_.encryptHeaders ? 8 + 16 : 0);
    if (options_.volumeSize > 0 && Position() + headerRoom + kVolumeReserve + 1 > options_.volumeSize) {
      if (!volumeHasItems_) return Fail("the volume size is too small");
      if (!NextVolume()) return false;
      if (Position() + headerRoom + kVolumeReserve + 1 > options_.volumeSize)
        return Fail("the volume size is too small");
    }
    item_ = header;
    partBytes_ = 0;
    partCrc_ = 0xFFFFFFFFu;
    if (!writer_->BeginItem(item_)) return Fail("cannot write the header of " + header.name);
    volumeHasItems_ = true;
    return true;
  }

  void Append(const uint8_t* data, size_t size) {
    while (size > 0 && !failed_) {
      size_t n = size;
      if (options_.volumeSize > 0) {
        uint64_t used = Position() + kVolumeReserve;
        uint64_t room = used < options_.volumeSize ? options_.volumeSize - used : 0;
        if (room == 0) {
          SplitItem();
          continue;
        }
        if (n > room) n = static_cast<size_t>(room);
      }
      writer_->AppendItemData(data, n);
      partCrc_ = UpdateCrc(partCrc_, data, n);
      partBytes_ += n;
      packedTotal_ += n;
      data += n;
      size -= n;
    }
  }

  // The last part of the item: `final` carries the unpacked CRC.
  bool FinishItem(ItemHeader final) {
    final.flags = static_cast<uint16_t>(final.flags | (item_.flags & kFileContinuedFromPrevious));
    if (!writer_->FinishItem(final)) return Fail("cannot complete the header of " + final.name);
    return true;
  }

  bool WriteWholeItem(const ItemHeader& header, const uint8_t* data, size_t size) {
    if (!BeginItem(header)) return false;
    Append(data, size);
    return !failed_ && FinishItem(header);
  }

  // The same bytes for an item whose packed size is known; without volumes
  // its header is written complete, not completed afterwards.
  bool WriteKnownItem(const ItemHeader& header, const uint8_t* data, size_t size) {
    if (options_.volumeSize > 0) return WriteWholeItem(header, data, size);
    if (!writer_->WriteItem(header, data, size)) return Fail("cannot write the header of " + header.name);
    volumeHasItems_ = true;
    packedTotal_ += size;
    return true;
  }

  // Closes the last volume and renames every file of the set to its real
  // name, replacing what stood there: until now nothing under the real names
  // has changed, so an interruption leaves the old archive intact.
  bool Finish() {
    if (failed_) return false;
    if (!CloseVolume(false)) return false;
    // A stop request waits until the set is in place (or the renames failed
    // and what they left is removed).
    DeferStopRequests(true);
    for (size_t i = 0; i < names_.size(); i++) {
      if (!os::MovePathReplacing(names_[i].c_str(), nullptr, finalNames_[i].c_str(), nullptr)) {
        Fail("cannot rename " + names_[i] + " to " + finalNames_[i] + LastErrorSuffix());
        for (size_t k = 0; k < i; k++) RemoveFile(finalNames_[k].c_str());
        names_.erase(names_.begin(), names_.begin() + static_cast<std::ptrdiff_t>(i));
        DeferStopRequests(false);
        return false;
      }
    }
    names_.clear();
    ReleaseStopCleanup();
    DeferStopRequests(false);
    return true;
  }

  // Removes the temporary files written so far; the real names stay untouched.
  void RemoveAll() {
    file_.CloseAndRemove();
    for (const std::string& name : names_) RemoveFile(name.c_str());
    names_.clear();
    ReleaseStopCleanup();
  }

  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }
  const std::vector<std::string>& Names() const { return finalNames_; }
  uint64_t PackedTotal() const { return packedTotal_; }

 private:
  uint64_t Position() const { return sink_->Position(); }

  bool Fail(const std::string& message) {
    if (!failed_) error_ = message;
    failed_ = true;
    return false;
  }

  // The suffix of the set's temporary names: one that no name of the first
  // volume uses yet. Later volumes are created only where nothing stands.
  void ChooseSuffix(const std::string& name) {
    static uint32_t counter = 0;
    for (;;) {
      char suffix[40];
      snprintf(suffix, sizeof suffix, ".%08x.kez-tmp", static_cast<unsigned>(os::TickCount() * 2654435761u + ++counter));
      if (!PathExists((name + suffix).c_str()) && !os::IsLink((name + suffix).c_str(), nullptr)) {
        suffix_ = suffix;
        return;
      }
    }
  }

  // Lets a stop request remove the set's temporary files; only one set at a
  // time can have that (a second one being written at once goes without).
  void TakeStopCleanup(const std::string& firstName) {
    bool expected = false;
    if (firstName.size() >= kMaxPath || !gSetOnStopTaken.compare_exchange_strong(expected, true)) return;
    snprintf(gSetOnStop.firstName, sizeof gSetOnStop.firstName, "%s", firstName.c_str());
    snprintf(gSetOnStop.suffix, sizeof gSetOnStop.suffix, "%s", suffix_.c_str());
    gSetOnStop.oldNaming = options_.naming == VolumeNaming::Old;
    gSetOnStop.created.store(0);
    if (!AddStopCleanup(RemoveSetOnStop)) {
      gSetOnStopTaken.store(false);
      return;
    }
    stopCleanup_ = true;
  }

  void ReleaseStopCleanup() {
    if (!stopCleanup_) return;
    RemoveStopCleanup(RemoveSetOnStop);
    gSetOnStop.created.store(0);
    gSetOnStopTaken.store(false);
    stopCleanup_ = false;
  }

  bool OpenVolume(bool first) {
    if (first) {
      ChooseSuffix(nextName_);
      TakeStopCleanup(nextName_);
    }
    std::string temporary = nextName_ + suffix_;
    // Counted before it exists: a signal right after the creation must not
    // miss it (removing a name not yet created does nothing).
    if (stopCleanup_) gSetOnStop.created.store(static_cast<int>(names_.size() + 1));
    if (!file_.CreateExclusive(temporary.c_str(), nullptr)) {
      if (stopCleanup_) gSetOnStop.created.store(static_cast<int>(names_.size()));
      return Fail("cannot create " + nextName_ + LastErrorSuffix());
    }
    names_.push_back(temporary);
    finalNames_.push_back(nextName_);
    if (stopCleanup_) {
      if (gSetOnStop.stopping.load()) {
        // A stop request is ending the process on another thread and may
        // have missed this file: it goes, and nothing more is written.
        file_.CloseAndRemove();
        for (;;) os::Sleep(1000);
      }
    }
    sink_ = std::make_unique<FileSink>(file_);
    writer_ = std::make_unique<ArchiveWriter>(*sink_);
    if (options_.saltSeed != 0) writer_->SetSaltSeed(options_.saltSeed + names_.size());
    if (options_.encryptHeaders) writer_->SetHeaderPassword(options_.password.c_str());
    if (first && !options_.stub.empty()) writer_->WriteStub(options_.stub.data(), options_.stub.size());
    MainFields main;
    main.flags = MainFlags(options_, first);
    if (!writer_->WriteMainHeader(main)) return Fail("cannot write the main header");
    volumeHasItems_ = false;
    if (options_.volumeSize > 0 && Position() + kVolumeReserve >= options_.volumeSize)
      return Fail("the volume size is too small");
    return true;
  }

  bool CloseVolume(bool another) {
    EndFields end;
    if (another) end.flags |= kEndNextVolume;
    if (!writer_->WriteEnd(end)) return Fail("cannot write the end of the archive");
    writer_.reset();
    sink_.reset();
    if (!file_.CloseFile()) return Fail("cannot close " + finalNames_.back() + LastErrorSuffix());
    return true;
  }

  bool NextVolume() {
    if (!CloseVolume(true)) return false;
    char name[kMaxPath];
    snprintf(name, sizeof name, "%s", finalNames_.back().c_str());
    if (!AdvanceVolumeName(name, options_.naming == VolumeNaming::Old)) return Fail("too many volumes");
    nextName_ = name;
    return OpenVolume(false);
  }

  // Ends the current part of the item in this volume and goes on with a
  // continuation header in the next one.
  void SplitItem() {
    ItemHeader part = item_;
    part.flags |= kFileContinuesInNext;
    part.dataCrc = ~partCrc_;
    if (!writer_->FinishItem(part)) {
      Fail("cannot complete the header of " + item_.name);
      return;
    }
    if (!NextVolume()) return;
    item_.flags |= kFileContinuedFromPrevious;
    partBytes_ = 0;
    partCrc_ = 0xFFFFFFFFu;
    if (!writer_->BeginItem(item_)) Fail("cannot write the header of " + item_.name);
    volumeHasItems_ = true;
  }

  const BuildOptions& options_;
  std::string nextName_;
  std::vector<std::string> names_;       // temporary files written, in order
  std::vector<std::string> finalNames_;  // their real names
  FileAccess file_;
  std::unique_ptr<FileSink> sink_;
  std::unique_ptr<ArchiveWriter> writer_;
  bool volumeHasItems_ = false;
  ItemHeader item_;
  uint64_t partBytes_ = 0;
  uint32_t partCrc_ = 0xFFFFFFFFu;
  uint64_t packedTotal_ = 0;
  bool failed_ = false;
  std::string error_;
  std::string suffix_;        // of every temporary name of the set
  bool stopCleanup_ = false;  // gSetOnStop describes this set
};

// ---- ItemStream: packed bytes of one item, encrypted in whole blocks, to the
// volumes (or to memory for a trial).

class ItemStream : public ByteSink {
 public:
  ItemStream(VolumeWriter* volumes, std::vector<uint8_t>* memory) : volumes_(volumes), memory_(memory) {}

  void SetEncryption(const std::string& password, const uint8_t salt[kSaltSize]) {
    encrypt_ = !password.empty();
    if (encrypt_) encryptor_.SetPasswordKey(password.c_str(), salt, false);
  }

  void Write(const void* data, size_t size) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    written_ += size;
    if (!encrypt_) {
      Forward(p, size);
      return;
    }
    while (size > 0) {
      size_t n = sizeof block_ - blockUsed_;
      if (n > size) n = size;
      memcpy(block_ + blockUsed_, p, n);
      blockUsed_ += n;
      p += n;
      size -= n;
      if (blockUsed_ == sizeof block_) {
        encryptor_.EncryptBlocks(block_, sizeof block_);
        Forward(block_, sizeof block_);
        blockUsed_ = 0;
      }
    }
  }
  uint64_t Position() const override { return written_; }
  bool Patch(uint64_t, const void*, size_t) override { return false; }

  // Pads the last block with zero bytes.
  void Finish() {
    if (encrypt_ && blockUsed_ > 0) {
      size_t whole = (blockUsed_ + 15) & ~size_t{15};
      memset(block_ + blockUsed_, 0, whole - blockUsed_);
      encryptor_.EncryptBlocks(block_, static_cast<int64_t>(whole));
      Forward(block_, whole);
      blockUsed_ = 0;
    }
  }

 private:
  void Forward(const uint8_t* data, size_t size) {
    if (memory_)
      memory_->insert(memory_->end(), data, data + size);
    else
      volumes_->Append(data, size);
  }

  VolumeWriter* volumes_;
  std::vector<uint8_t>* memory_;
  bool encrypt_ = false;
  Aes128Encryptor encryptor_;
  uint8_t block_[4096];
  size_t blockUsed_ = 0;
  uint64_t written_ = 0;
};

// Replaces `data` with its encrypted form (padded to whole blocks).
void EncryptInMemory(std::vector<uint8_t>& data, const std::string& password, const uint8_t salt[kSaltSize]) {
  std::vector<uint8_t> encrypted;
  ItemStream stream(nullptr, &encrypted);
  stream.SetEncryption(password, salt);
  stream.Write(data.data(), data.size());
  stream.Finish();
  data.swap(encrypted);
}

// ---- data sources

class DataSource {
 public:
  explicit DataSource(const SourceItem& item) : item_(item) {}
  ~DataSource() {
    if (file_ != os::kInvalidFile) os::CloseFile(file_);
  }
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  // Straight through the platform's file calls: a file only read needs
  // nothing of the file objects (their table of open files, full names),
  // and thousands of small files would pay for it each.
  bool Open(std::string* error) {
    if (item_.fromMemory) return true;
    file_ = os::OpenFile(item_.diskPath.c_str(), WideOrNull(item_.diskPathWide), os::OpenMode());
    if (file_ == os::kInvalidFile) {
      *error = "cannot open " + ShownPath(item_.diskPath) + LastErrorSuffix();
      return false;
    }
    return true;
  }
  // The size now (0 when the system cannot tell: whatever is read then
  // shows as a change while reading).
  uint64_t Size() {
    if (item_.fromMemory) return item_.data.size();
    uint64_t size = 0;
    if (!os::Seek(file_, 0, os::SeekOrigin::End, &size) || !os::Seek(file_, 0, os::SeekOrigin::Begin, nullptr))
      return 0;
    return size;
  }
  // Next chunk: bytes read, 0 at the end, -1 on a read error.
  int64_t Read(uint8_t* buffer, size_t capacity) {
    if (item_.fromMemory) {
      size_t n = item_.data.size() - position_;
      if (n > capacity) n = capacity;
      if (n > 0) memcpy(buffer, item_.data.data() + position_, n);
      position_ += n;
      return static_cast<int64_t>(n);
    }
    return os::ReadFile(file_, buffer, static_cast<int32_t>(capacity));
  }

 private:
  const SourceItem& item_;
  os::FileHandle file_ = os::kInvalidFile;
  size_t position_ = 0;
};

// Compression state shared by the items of a run.
struct Coders {
  // PPM for text-like stretches from level 4 on: it packs text better but
  // decodes several times slower than LZ, and the default level keeps
  // installers quick to unpack.
  explicit Coders(int level) : lz(level < 1 ? 1 : level) {
    if (PpmSettingsForLevel(level, settings)) ppm = std::make_unique<PpmItemEncoder>(settings, &lz);
  }
  // `expected`: the bytes the coders will see from here on, which sizes the
  // PPM model's pool.
  void Begin(bool solid, ByteSink* sink, uint64_t expected) {
    if (ppm)
      ppm->BeginFile(solid, sink, expected);
    else
      lz.BeginFile(solid, sink, expected);
  }
  void Encode(const uint8_t* data, size_t size) {
    if (ppm)
      ppm->Encode(data, size);
    else
      lz.Encode(data, size);
  }
  void End() {
    if (ppm)
      ppm->EndFile();
    else
      lz.EndFile();
  }

  LzEncoder lz;
  PpmSettings settings;
  std::unique_ptr<PpmItemEncoder> ppm;
};

// The packed bytes of one item of a solid stream whose coder holds items
// (LzEncoder::HoldItems): the committing thread writes them, the writer
// takes what is there so far, and the item is done once all of it is.
class HeldSink : public ByteSink {
 public:
  void Write(const void* data, size_t size) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
#if KEZ_PARALLEL_ITEMS
    std::lock_guard<std::mutex> lock(mutex_);
#endif
    bytes_.insert(bytes_.end(), p, p + size);
    written_ += size;
  }
  uint64_t Position() const override { return written_; }
  bool Patch(uint64_t, const void*, size_t) override { return false; }

  // Moves the bytes written so far into `out` (emptied first).
  void Take(std::vector<uint8_t>& out) {
    out.clear();
#if KEZ_PARALLEL_ITEMS
    std::lock_guard<std::mutex> lock(mutex_);
#endif
    out.swap(bytes_);
  }
  // Once this is true, every byte has been written.
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // `context`: the run's HeldProgress, told of every item done.
  static void MarkDone(void* context, ByteSink* sink);

 private:
#if KEZ_PARALLEL_ITEMS
  std::mutex mutex_;
#endif
  std::vector<uint8_t> bytes_;
  uint64_t written_ = 0;
  std::atomic<bool> done_{false};
};

// Items of a solid stream done, for the builder's thread that waits to write
// them while the coder finishes the stream's last segments on another.
struct HeldProgress {
#if KEZ_PARALLEL_ITEMS
  std::mutex mutex;
  std::condition_variable changed;
#endif
  uint64_t done = 0;      // items done so far
  bool finished = false;  // the coder's FinishHeld returned
  void Signal(bool last) {
#if KEZ_PARALLEL_ITEMS
    std::lock_guard<std::mutex> lock(mutex);
#endif
    if (last)
      finished = true;
    else
      done++;
#if KEZ_PARALLEL_ITEMS
    changed.notify_one();
#endif
  }
};

void HeldSink::MarkDone(void* context, ByteSink* sink) {
  static_cast<HeldSink*>(sink)->done_.store(true, std::memory_order_release);
  if (context) static_cast<HeldProgress*>(context)->Signal(false);
}

// An item of a solid stream with held items, waiting for its turn: its
// header, and for an item the coder took its packed bytes as they come.
struct PendingItem {
  size_t index = 0;
  ItemHeader header;
  std::unique_ptr<HeldSink> sink;      // null: written whole (a folder, an empty file)
  std::unique_ptr<ItemStream> stream;  // once its header is written
  bool read = false;                   // all of it read: the header is final
  // The salts of its service blocks, drawn in item order like the others.
  std::vector<uint8_t> serviceSalts;
};

struct Salts {
  explicit Salts(uint64_t seed) : state(seed ? seed : os::CurrentFileTime() ^ 0x9E3779B97F4A7C15ull) {}
  void Next(uint8_t salt[kSaltSize]) {
    for (int i = 0; i < kSaltSize; i++) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      salt[i] = static_cast<uint8_t>(state >> 24);
    }
  }
  uint64_t state;
};

// Compresses the items of a non-solid archive ahead of the writer, in worker
// threads with coders of their own: every non-solid item's packed stream
// depends on its bytes alone, so the writer takes each item's bytes (in item
// order, for encryption and volumes) and the archive comes out as with one
// thread. Only items the writer would try in memory anyway are taken (at
// most kTrialLimit bytes, or `limit` when smaller); workers stay a bounded
// number of items and bytes ahead of the writer.
class ItemPrecompressor {
 public:
  struct Packed {
    bool ok = false;  // else the writer codes the item itself
    uint64_t size = 0;
    uint32_t crc = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> raw;  // the item's bytes, when it may be stored instead
  };

#if KEZ_PARALLEL_ITEMS
  ItemPrecompressor(const std::vector<SourceItem>& items, const std::vector<uint64_t>& sizes, int level,
                    int threads, uint64_t limit)
      : items_(items),
        sizes_(sizes),
        level_(level),
        limit_(limit < kTrialLimit ? limit : kTrialLimit),
        results_(items.size()),
        state_(items.size(), kWaiting) {
    // Small items are many: workers run well ahead of the writer, so that
    // they rarely wait for it (the byte budget still bounds the memory).
    maxAhead_ = static_cast<size_t>(threads) * 8;
    // The code is built without locks around function-local statics: what
    // the workers share is set up here, before they start (the CRC's choice
    // of implementation).
    uint8_t byte = 0;
    (void)UpdateCrc(0, &byte, 1);
    // A thread the system refuses (no address space for its stack) is
    // simply not used; with none at all the writer codes every item.
    workers_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; i++) {
      os::ThreadHandle thread;
      if (!os::StartThread(RunWorker, this, &thread)) break;
      workers_.push_back(thread);
    }
  }

  ~ItemPrecompressor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    workerWakes_.notify_all();
    for (os::ThreadHandle thread : workers_) os::JoinThread(thread);
  }

  // Item i's packed bytes, when a worker took it; waits for them. Null when
  // the writer codes the item itself. Called in item order.
  Packed* Take(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    consumed_ = i;
    WakeWorkers();
    // Without workers nothing would ever finish the item.
    if (workers_.empty() || !Eligible(i)) return nullptr;
    writerWakes_.wait(lock, [&] { return state_[i] == kDone; });
    return &results_[i];
  }

  // The writer is done with item i.
  void Release(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    consumed_ = i;  // also when the writer coded the item itself without Take
    writerWakes_.wait(lock, [&] { return state_[i] != kRunning; });
    if (state_[i] == kDone) inFlight_ -= sizes_[i];
    results_[i] = Packed();
    consumed_ = i + 1;
    WakeWorkers();
  }

 private:
  enum State : uint8_t { kWaiting, kRunning, kDone };
  static constexpr uint64_t kByteBudget = 256u << 20;

  bool Eligible(size_t i) const {
    return !items_[i].folder && sizes_[i] > 0 && sizes_[i] <= limit_;
  }

  static void RunWorker(void* self) { static_cast<ItemPrecompressor*>(self)->Work(); }

  // The writer moved on: workers that wait for room go on once half of the
  // items' room is free again (at once when the writer waits for the next
  // item), not at every item: thousands of small items would otherwise wake
  // every worker each time and queue them all on the lock ahead of the
  // writer. Called under the lock.
  void WakeWorkers() {
    if (idleWorkers_ > 0 && next_ <= consumed_ + maxAhead_ / 2) workerWakes_.notify_all();
  }

  void Work() {
    // Memory is claimed only for an item taken, which the writer waits for:
    // a thread that starts late and finds nothing left to do allocates
    // nothing, so it cannot fail the run after the archive is in place.
    std::unique_ptr<Coders> coders;
    std::vector<uint8_t> buffer;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Next eligible item within reach of the writer.
      while (next_ < items_.size() && (next_ < consumed_ || !Eligible(next_))) next_++;
      if (stop_ || next_ >= items_.size()) return;
      size_t i = next_;
      bool room = i < consumed_ + maxAhead_ && (inFlight_ + sizes_[i] <= kByteBudget || i == consumed_);
      if (!room) {
        idleWorkers_++;
        workerWakes_.wait(lock);
        idleWorkers_--;
        continue;
      }
      next_++;
      state_[i] = kRunning;
      inFlight_ += sizes_[i];
      lock.unlock();
      if (buffer.empty()) buffer.resize(kReadChunk);
      if (!coders) coders = std::make_unique<Coders>(level_);
      Packed packed;
      Compress(items_[i], sizes_[i], *coders, buffer, packed);
      lock.lock();
      results_[i] = std::move(packed);
      state_[i] = kDone;
      // Only the writer waits for an item.
      if (i == consumed_) writerWakes_.notify_one();
    }
  }

  // An item's bytes for a worker: straight through the platform's file calls,
  // since the file objects of the run keep one shared table of open files.
  class ThreadSource {
   public:
    explicit ThreadSource(const SourceItem& item) : item_(item) {}
    ~ThreadSource() {
      if (file_ != os::kInvalidFile) os::CloseFile(file_);
    }
    bool Open(uint64_t* size) {
      if (item_.fromMemory) {
        *size = item_.data.size();
        return true;
      }
      file_ = os::OpenFile(item_.diskPath.c_str(), WideOrNull(item_.diskPathWide), os::OpenMode());
      return file_ != os::kInvalidFile && os::Seek(file_, 0, os::SeekOrigin::End, size) &&
             os::Seek(file_, 0, os::SeekOrigin::Begin, nullptr);
    }
    int64_t Read(uint8_t* buffer, size_t capacity) {
      if (!item_.fromMemory) return os::ReadFile(file_, buffer, static_cast<int32_t>(capacity));
      size_t n = std::min(capacity, item_.data.size() - position_);
      if (n > 0) memcpy(buffer, item_.data.data() + position_, n);
      position_ += n;
      return static_cast<int64_t>(n);
    }

   private:
    const SourceItem& item_;
    os::FileHandle file_ = os::kInvalidFile;
    size_t position_ = 0;
  };

  // Reads at most `expected` bytes like the writer does; a file that is not
  // that size any more is left to the writer, which reports it.
  static void Compress(const SourceItem& item, uint64_t expected, Coders& coders, std::vector<uint8_t>& buffer,
                       Packed& out) {
    ThreadSource source(item);
    uint64_t found = 0;
    if (!source.Open(&found) || found != expected) return;
    MemorySink sink;
    std::vector<uint8_t> raw;
    coders.Begin(false, &sink, expected);
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t size = 0;
    while (size < expected) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), expected - size));
      int64_t n = source.Read(buffer.data(), want);
      if (n <= 0) {
        coders.End();
        return;
      }
      crc = UpdateCrc(crc, buffer.data(), static_cast<size_t>(n));
      coders.Encode(buffer.data(), static_cast<size_t>(n));
      raw.insert(raw.end(), buffer.data(), buffer.data() + n);
      size += static_cast<uint64_t>(n);
    }
    coders.End();
    uint8_t probe;
    if (source.Read(&probe, 1) != 0) return;
    if (coders.ppm && !coders.ppm->Ok()) return;
    out.ok = true;
    out.size = size;
    out.crc = crc;
    out.bytes = std::move(sink.bytes);
    // The writer stores what does not shrink, from these bytes.
    if (out.bytes.size() + 16 >= size) out.raw = std::move(raw);
  }

  const std::vector<SourceItem>& items_;
  const std::vector<uint64_t>& sizes_;
  int level_;
  uint64_t limit_;
  std::vector<Packed> results_;
  std::vector<State> state_;
  std::vector<os::ThreadHandle> workers_;
  std::mutex mutex_;
  std::condition_variable writerWakes_;  // an item the writer may wait for is done
  std::condition_variable workerWakes_;  // the writer moved on, or the run stops
  int idleWorkers_ = 0;                  // workers waiting for room
  size_t next_ = 0;
  size_t consumed_ = 0;
  size_t maxAhead_ = 2;
  uint64_t inFlight_ = 0;
  bool stop_ = false;
#else
  ItemPrecompressor(const std::vector<SourceItem>&, const std::vector<uint64_t>&, int, int, uint64_t) {}
  Packed* Take(size_t) { return nullptr; }
  void Release(size_t) {}
#endif
};

// Codes the rest of a held solid stream (LzEncoder::FinishHeld). With
// threads that runs on a thread of its own, and this one writes each item as
// soon as it is done instead of all of the last segments' items after the
// last one (a failed volume stops the writing, not the waiting).
template <class WritePending>
void FinishHeldWriting(LzEncoder& lz, HeldProgress& progress, bool threads, WritePending& writePending) {
#if KEZ_PARALLEL_ITEMS
  struct Finisher {
    LzEncoder& lz;
    HeldProgress& progress;
    static void Run(void* self) {
      Finisher& f = *static_cast<Finisher*>(self);
      f.lz.FinishHeld();
      f.progress.Signal(true);
    }
  } finisher{lz, progress};
  os::ThreadHandle thread;
  if (threads && os::StartThread(Finisher::Run, &finisher, &thread)) {
    bool writing = true;
    uint64_t seen = 0;
    for (;;) {
      bool finished;
      {
        std::unique_lock<std::mutex> lock(progress.mutex);
        progress.changed.wait(lock, [&] { return progress.finished || progress.done != seen; });
        seen = progress.done;
        finished = progress.finished;
      }
      if (finished) break;
      if (writing) writing = writePending();
    }
    os::JoinThread(thread);
    return;
  }
#else
  (void)progress;
  (void)threads;
  (void)writePending;
#endif
  lz.FinishHeld();
}

int ThreadCount(int requested) {
#if KEZ_PARALLEL_ITEMS
  // By default one per processor the process may run on (all of them, or
  // those taskset or a container leave it): more parsers than processors
  // only share them, and hold up the oldest segment, which the others wait
  // for.
  if (requested <= 0) requested = static_cast<int>(os::UsableProcessorCount());
  return requested > 64 ? 64 : requested;
#else
  (void)requested;
  return 1;
#endif
}

}  // namespace

std::string FirstVolumeName(const std::string& path, VolumeNaming naming) {
  if (naming == VolumeNaming::Old) return path;
  const char* part = NamePartOf(path.c_str());
  std::string name(part);
  std::string folder = path.substr(0, path.size() - name.size());
  // Already "x.partN.ext"?
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  size_t partPos = stem.rfind(".part");
  if (partPos != std::string::npos && partPos + 5 < stem.size() &&
      stem.find_first_not_of("0123456789", partPos + 5) == std::string::npos)
    return path;
  return folder + stem + ".part1" + (extension.empty() ? ".kez" : extension);
}

bool BuildArchive(const std::string& path, const std::vector<SourceItem>& items, const BuildOptions& options,
                  BuildResult* result, std::string* error) {
  BuildResult local;
  BuildResult& out = result ? *result : local;
  out = BuildResult();
  std::string ignored;
  std::string& message = error ? *error : ignored;
  if (options.encryptHeaders && options.password.empty()) {
    message = "encrypted headers need a password";
    return false;
  }
  if (options.password.size() > 127) {
    message = "the password is longer than 127 characters";
    return false;
  }
  int level = options.level < 0 ? 0 : options.level > 5 ? 5 : options.level;
  uint64_t total = 0;
  std::vector<uint64_t> sizes(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    const SourceItem& item = items[i];
    if (item.folder) continue;
    if (item.fromMemory) {
      sizes[i] = item.data.size();
    } else if (item.sized) {
      sizes[i] = item.size;
    } else {
      os::PathInfo info;
      if (os::InspectPath(item.diskPath.c_str(), &info, WideOrNull(item.diskPathWide))) sizes[i] = info.size;
    }
    total += sizes[i];
  }

  std::string first = options.volumeSize > 0 ? FirstVolumeName(path, options.naming) : path;
  VolumeWriter volumes(first, options);
  if (!options.keptBlocks.empty() && options.volumeSize > 0) {
    message = "an archive of volumes cannot be updated";
    return false;
  }
  if (!volumes.Start() || !volumes.WriteComment(options.comment, level) ||
      !volumes.CopyBlocks(options.keptFrom, options.keptBlocks)) {
    message = volumes.Error();
    volumes.RemoveAll();
    return false;
  }

  // Declared before the coders, whose threads write into the pending items
  // and tell the progress of them until they stop.
  std::deque<PendingItem> pending;
  HeldProgress heldProgress;
  std::unique_ptr<Coders> coders;
  int threads = ThreadCount(options.threads);
  std::unique_ptr<ItemPrecompressor> ahead;
  if (level > 0) {
    // Threads work within an item (the writer's coder parses its segments
    // side by side) and, in a non-solid archive, on whole items ahead of the
    // writer. Both share one memory budget; each takes all of it where the
    // other has nothing to do.
    // Item workers take whole items up to the trial limit; when there are
    // too few such items to keep them busy, items of several segments are
    // left to the writer, whose coder parses their segments side by side.
    size_t candidates = 0;
    for (size_t i = 0; i < items.size(); i++)
      if (!items[i].folder && sizes[i] > 0 && sizes[i] <= kTrialLimit) candidates++;
    uint64_t workerLimit = candidates >= 2 * static_cast<size_t>(threads) ? kTrialLimit : kLzDefaultSegment;
    bool small = false, large = false;
    uint64_t largestSmall = 0;
    for (size_t i = 0; i < items.size(); i++) {
      if (items[i].folder || sizes[i] == 0) continue;
      (sizes[i] <= workerLimit ? small : large) = true;
      if (sizes[i] <= workerLimit && sizes[i] > largestSmall) largestSmall = sizes[i];
    }
    bool itemWorkers = !options.solid && threads > 1 && small;
    size_t budget = kLzThreadMemoryBudget;
    coders = std::make_unique<Coders>(level);
    // The writer's PPM pool (from level 4 on) comes out of its share.
    size_t writerShare = itemWorkers ? budget / 2 : budget;
    size_t pool = coders->ppm ? size_t{coders->settings.megabytes} << 20 : 0;
    coders->lz.SetThreads(threads, writerShare > 2 * pool ? writerShare - pool : writerShare / 2);
    if (itemWorkers) {
      size_t share = large ? budget / 2 : budget;
      size_t perWorker = LzEncoder::EncoderMemory(LzLevel(level));
      PpmSettings ppm;
      // A worker's PPM pool fits the largest item it may take.
      if (PpmSettingsForLevel(level, ppm)) perWorker += size_t{PpmMegabytesFor(ppm, largestSmall)} << 20;
      size_t fit = share / perWorker;
      int workers = fit < 2 ? 2 : fit < static_cast<size_t>(threads) ? static_cast<int>(fit) : threads;
      ahead = std::make_unique<ItemPrecompressor>(items, sizes, level, workers, workerLimit);
    }
  }
  Salts salts(options.saltSeed);
  bool solidStarted = false;
  uint64_t done = 0;
  std::vector<uint8_t> buffer(kReadChunk);

  // `drawn`: the blocks' salts, drawn before (else drawn now).
  auto writeServices = [&](const SourceItem& item, const std::vector<uint8_t>* drawn) {
    size_t number = 0;
    for (const ServiceBlock& service : item.services) {
      ItemHeader block;
      block.type = kServiceBlock;
      block.name = service.name;
      block.serviceData = service.serviceData;
      block.unpackedSize = service.data.size();
      block.dataCrc = Crc32(service.data.data(), service.data.size());
      block.unpackVersion = kUnpackVersion;
      block.method = kMethodStored;
      block.attributes = 0;
      block.hostSystem = kHostWindows;
      std::vector<uint8_t> data = service.data;
      if (!options.password.empty() && !data.empty()) {
        block.flags |= kFileEncrypted;
        block.hasSalt = true;
        if (drawn)
          std::memcpy(block.salt, drawn->data() + number * kSaltSize, kSaltSize);
        else
          salts.Next(block.salt);
        number++;
        EncryptInMemory(data, options.password, block.salt);
      }
      if (!volumes.WriteWholeItem(block, data.data(), data.size())) return false;
    }
    return true;
  };

  // A solid stream at the levels without PPM holds its items: the coder
  // parses and codes the stream in segments as if it were one item (side by
  // side when there are threads), and each item is written once its bytes
  // are all there, in item order; until then it waits in `pending`.
  const bool hold = coders && options.solid && !coders->ppm;
  // The stream's segments are shaped by its whole size, as one item's.
  if (hold) coders->lz.HoldItems(HeldSink::MarkDone, &heldProgress, total);
  std::vector<uint8_t> heldBytes;
  auto addPending = [&](size_t index, const ItemHeader& header) -> PendingItem& {
    PendingItem& entry = pending.emplace_back();
    entry.index = index;
    entry.header = header;
    if (!options.password.empty())
      for (const ServiceBlock& service : items[index].services) {
        if (service.data.empty()) continue;
        entry.serviceSalts.resize(entry.serviceSalts.size() + kSaltSize);
        salts.Next(entry.serviceSalts.data() + entry.serviceSalts.size() - kSaltSize);
      }
    return entry;
  };
  // Writes the pending items that are ready, and what the first one has so
  // far; false when the volumes failed.
  auto writePending = [&]() {
    // Nothing more goes to volumes that failed (the set is removed).
    if (volumes.Failed()) return false;
    while (!pending.empty()) {
      PendingItem& next = pending.front();
      if (next.sink) {
        if (!next.stream && next.read && next.sink->Done()) {
          // All there before its turn came (most are): written in one go.
          next.sink->Take(heldBytes);
          if (!options.password.empty()) EncryptInMemory(heldBytes, options.password, next.header.salt);
          if (!volumes.WriteKnownItem(next.header, heldBytes.data(), heldBytes.size())) return false;
        } else {
          if (!next.stream) {
            if (!volumes.BeginItem(next.header)) return false;
            next.stream = std::make_unique<ItemStream>(&volumes, nullptr);
            if (!options.password.empty()) next.stream->SetEncryption(options.password, next.header.salt);
          }
          bool complete = next.sink->Done();
          next.sink->Take(heldBytes);
          next.stream->Write(heldBytes.data(), heldBytes.size());
          if (!complete || !next.read) return !volumes.Failed();
          next.stream->Finish();
          if (volumes.Failed() || !volumes.FinishItem(next.header)) return false;
        }
      } else if (!volumes.WriteWholeItem(next.header, nullptr, 0)) {
        return false;
      }
      if (!writeServices(items[next.index], &next.serviceSalts)) return false;
      pending.pop_front();
    }
    return true;
  };

  for (size_t index = 0; index < items.size(); index++) {
    const SourceItem& item = items[index];
    if (options.itemStarted) options.itemStarted(item.name);
    ItemHeader header;
    header.hostSystem = item.unixMode ? kHostUnix : kHostWindows;
    SetNames(header, item.name, item.unixMode != 0, item.wideName);
    SetTimes(header, item);
    header.attributes = item.unixMode ? item.unixMode : item.attributes;
    bool encrypt = !options.password.empty();
    if (encrypt) {
      header.flags |= kFileEncrypted;
      header.hasSalt = true;
      salts.Next(header.salt);
    }

    if (item.folder) {
      header.flags = static_cast<uint16_t>((header.flags & ~(kFileEncrypted)) | kFileDirectoryMask);
      header.hasSalt = false;
      header.unpackVersion = kFolderUnpackVersion;
      header.method = kMethodStored;
      if (!item.unixMode) header.attributes |= 0x10;
      out.folders++;
      if (hold) {
        addPending(index, header);
        if (!writePending()) break;
        continue;
      }
      if (!volumes.WriteWholeItem(header, nullptr, 0)) break;
    } else {
      DataSource source(item);
      std::string openError;
      if (!source.Open(&openError)) {
        // Gone or unreadable since it was found: one item less, not the end.
        if (options.warning) options.warning(openError + "; skipped");
        out.warnings++;
        continue;
      }
      uint64_t size = source.Size();
      header.unpackedSize = size;
      header.highSizes = size > 0x7FFFFFFFull;
      header.unpackVersion = kUnpackVersion;
      bool store = level == 0 || size == 0;
      header.method = store ? kMethodStored : static_cast<uint8_t>(kMethodStored + level);
      bool solidItem = !store && options.solid && solidStarted;
      if (solidItem) header.flags |= kFileSolid;

      // Small non-solid items are tried in memory first; what does not shrink
      // is stored (from the bytes kept in `raw`).
      std::vector<uint8_t> trial, raw;
      bool trialRun = !store && !options.solid && size <= kTrialLimit;
      ItemStream stream(&volumes, trialRun ? &trial : nullptr);
      if (encrypt) stream.SetEncryption(options.password, header.salt);
      PendingItem* held = nullptr;
      if (hold) {
        // Written in its turn; the coder's bytes collect in its sink.
        held = &addPending(index, header);
        if (!store) held->sink = std::make_unique<HeldSink>();
      } else if (!trialRun && !volumes.BeginItem(header)) {
        break;
      }

      // At most the size found at the start is read, so that the header,
      // written first, stays true; a file that changed meanwhile is stored as
      // read, with its own size and CRC, and a warning.
      uint32_t crc = 0xFFFFFFFFu;
      uint64_t read = 0;
      bool readFailed = false;
      bool grew = false;
      ItemPrecompressor::Packed* packed = ahead && trialRun ? ahead->Take(index) : nullptr;
      if (packed && packed->ok && packed->size == size) {
        stream.Write(packed->bytes.data(), packed->bytes.size());
        raw.swap(packed->raw);
        crc = packed->crc;
        read = size;
        done += size;
        if (options.progress) options.progress(done, total);
      } else {
        // A solid stream's model sees the rest of the stream.
        if (!store)
          coders->Begin(solidItem, held ? static_cast<ByteSink*>(held->sink.get()) : &stream,
                        options.solid && total > done ? total - done : size);
        while (read < size) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - read));
          int64_t n = source.Read(buffer.data(), want);
          if (n < 0) {
            readFailed = true;
            break;
          }
          if (n == 0) break;
          crc = UpdateCrc(crc, buffer.data(), static_cast<size_t>(n));
          if (store)
            stream.Write(buffer.data(), static_cast<size_t>(n));
          else
            coders->Encode(buffer.data(), static_cast<size_t>(n));
          if (trialRun) raw.insert(raw.end(), buffer.data(), buffer.data() + n);
          read += static_cast<uint64_t>(n);
          done += static_cast<uint64_t>(n);
          if (options.progress) options.progress(done, total);
          // A large item's bytes leave while it is read (a failed volume
          // ends the run after the item).
          if (held && n == static_cast<int64_t>(buffer.size())) (void)writePending();
        }
        if (!readFailed && read == size) {
          uint8_t probe;
          grew = source.Read(&probe, 1) > 0;
        }
        // Nothing is left to compress after this item: the coder's threads
        // let go of their memory while its last segments are parsed.
        if (!store && done == total) coders->lz.LastItem();
        if (!store) coders->End();
      }
      if (ahead) ahead->Release(index);
      if (!store && coders->ppm && !coders->ppm->Ok()) {
        // Never expected; an archive that would not decode is not written.
        message = "the PPM coder failed on " + item.name;
        volumes.RemoveAll();
        return false;
      }
      if (readFailed) {
        message = "read error in " + ShownPath(item.diskPath) + LastErrorSuffix();
        volumes.RemoveAll();
        return false;
      }
      if (grew || read != size) {
        if (options.warning)
          options.warning(ShownPath(item.diskPath) + " changed while it was read; " + std::to_string(read) + " of " +
                          (grew ? "more than " : "") + std::to_string(size) + " bytes stored");
        out.warnings++;
        header.unpackedSize = read;
        size = read;
      }
      if (!store && options.solid) solidStarted = true;
      header.dataCrc = ~crc;
      if (held) {
        held->header = header;
        held->read = true;
        out.files++;
        out.unpackedBytes += size;
        if (volumes.Failed() || !writePending()) break;
        continue;
      }

      if (trialRun) {
        if (trial.size() >= size + (encrypt ? 16 : 0)) {
          // Stored instead.
          header.method = kMethodStored;
          trial.clear();
          ItemStream again(nullptr, &trial);
          if (encrypt) again.SetEncryption(options.password, header.salt);
          again.Write(raw.data(), raw.size());
          again.Finish();
        } else {
          stream.Finish();
        }
        header.packedSize = trial.size();
        if (!volumes.WriteWholeItem(header, trial.data(), trial.size())) break;
      } else {
        stream.Finish();
        if (volumes.Failed() || !volumes.FinishItem(header)) break;
      }
      out.files++;
      out.unpackedBytes += size;
    }

    if (!writeServices(item, nullptr) || volumes.Failed()) break;
  }

  if (hold && !volumes.Failed()) {
    FinishHeldWriting(coders->lz, heldProgress, threads > 1, writePending);
    // Every item is done now; one still waiting would be left out.
    if (writePending() && !pending.empty()) {
      message = "an item of the solid stream was not completed";
      volumes.RemoveAll();
      return false;
    }
  }
  if (volumes.Failed() || !volumes.Finish()) {
    message = volumes.Error();
    volumes.RemoveAll();
    return false;
  }
  out.volumes = volumes.Names();
  out.packedBytes = volumes.PackedTotal();
  return true;
}

// ---- CollectSources

namespace {

// The disk path of the entry `name` inside the folder `diskPath`. Where '\'
// is an ordinary character of names, a name holding one makes the path
// verbatim, so the seam takes it as it is.
std::string EntryPath(const std::string& diskPath, const std::string& name) {
  std::string folder = diskPath.empty() ? std::string(".") : diskPath;
  if (IsVerbatim(folder)) return folder + "/" + name;
  if (name.find('\\') == std::string::npos || os::BackslashSeparates()) return folder + "\\" + name;
  for (char& c : folder)
    if (c == '\\') c = '/';
  return os::kVerbatimPrefix + folder + "/" + name;
}

// A name component of a system where '\' is an ordinary character, with the
// replacement the archive can carry ('\' separates folders in archives).
constexpr char kBackslashReplacement = '_';
std::string ArchivableComponent(const std::string& name) {
  std::string replaced = name;
  for (char& c : replaced)
    if (c == '\\') c = kBackslashReplacement;
  return replaced;
}

// The UTF-16 form of an ANSI text (Windows names).
std::u16string WideOf(const std::string& text) {
  wchar16 wide[kMaxPath];
  if (!AnsiToWide(text.c_str(), wide, kMaxPath)) return std::u16string();
  return std::u16string(wide);
}

// A name and its exact Unicode form where the ANSI code page cannot hold it
// (Windows; then the search is made through the wide API and `name` holds
// replacement characters). Empty `wide`: `name` is exact.
struct WideName {
  std::string name;
  std::u16string wide;
};

// Joins a folder's name and an entry's, each in both forms; the result needs
// its wide form when either part does.
WideName JoinNames(const WideName& folder, const WideName& entry, const char* separator) {
  WideName joined;
  joined.name = folder.name.empty() ? entry.name : folder.name + separator + entry.name;
  if (!folder.wide.empty() || !entry.wide.empty()) {
    std::u16string folderWide = folder.wide.empty() ? WideOf(folder.name) : folder.wide;
    std::u16string entryWide = entry.wide.empty() ? WideOf(entry.name) : entry.wide;
    joined.wide = folderWide.empty() ? entryWide : folderWide + u"\\" + entryWide;
  }
  return joined;
}

struct Collector {
  std::vector<SourceItem>& items;
  std::vector<std::string>* warnings;

  void Warn(const std::string& text) {
    if (warnings) warnings->push_back(text);
  }

  // One entry: a file, a folder (with everything in it) or a link as a link;
  // anything else, and anything that cannot be read, is a warning.
  void Add(const std::string& diskPath, const std::string& archivedName, int depth) {
    Add(WideName{diskPath, {}}, WideName{archivedName, {}}, depth);
  }

  void Add(const WideName& disk, const WideName& archived, int depth) {
    const std::string& diskPath = disk.name;
    const std::string& archivedName = archived.name;
    const std::string shown = ShownPath(diskPath);
    constexpr size_t kLongest = static_cast<size_t>(kMaxPath) - 1;
    if (archivedName.size() >= kLongest || shown.size() >= kLongest || archived.wide.size() >= kLongest ||
        disk.wide.size() >= kLongest) {
      Warn(shown + ": the path is too long to be archived (at most " + std::to_string(kMaxPath - 2) +
           " bytes); skipped");
      return;
    }
    os::PathInfo info;
    if (!os::InspectPath(diskPath.c_str(), &info, WideOrNull(disk.wide))) {
      Warn("cannot read " + shown + LastErrorSuffix() + "; skipped");
      return;
    }
    SourceItem item;
    item.name = archivedName;
    item.diskPath = diskPath;
    item.wideName = archived.wide;
    item.diskPathWide = disk.wide;
    item.attributes = info.attributes;
    item.modification.SetFromSystemFileTime(info.writeTime);
    // No access time: reading the files to archive them changes it, and the
    // same files must give the same archive. A link keeps only its own
    // modification time.
    if (info.kind != os::PathKind::Link) item.creation.SetFromSystemFileTime(info.creationTime);
    // Items of a system with Unix modes keep them (the executable bit).
    item.unixMode = info.unixMode;
    switch (info.kind) {
      case os::PathKind::File:
        item.sized = true;
        item.size = info.size;
        items.push_back(std::move(item));
        return;
      case os::PathKind::Folder:
        if (depth > 256) {
          Warn(shown + ": folders nested too deeply; skipped");
          return;
        }
        item.folder = true;
        if (!item.name.empty()) items.push_back(std::move(item));
        AddFolderContents(disk, archived, depth + 1);
        return;
      case os::PathKind::Link: {
        char target[kMaxPath];
        if (!os::ReadLinkText(diskPath.c_str(), target, kMaxPath)) {
          Warn("cannot read the link " + shown + LastErrorSuffix() + "; skipped");
          return;
        }
        // Stored as a link, never followed: the data is the target's name.
        item.link = true;
        item.fromMemory = true;
        item.data.assign(target, target + strlen(target));
        items.push_back(std::move(item));
        return;
      }
      default:
        Warn(shown + ": not a file, folder or link (a device, pipe or socket); skipped");
        return;
    }
  }

  void AddFolderContents(const WideName& disk, const WideName& archived, int depth) {
    const std::string& diskPath = disk.name;
    FileSearch search;
    std::string mask = EntryPath(diskPath, "*");
    std::u16string wideMask = disk.wide.empty() ? std::u16string() : disk.wide + u"\\*";
    search.SetMask(mask.c_str(), WideOrNull(wideMask));
    FoundFile found;
    std::vector<WideName> entries;
    const size_t prefix = mask.size() - 1;
    const bool wideNames = os::BackslashSeparates();
    while (search.NextMatch(found)) {
      // The entry's own name as the system gave it: after the folder part of
      // the mask, whatever characters it holds.
      WideName entry;
      if (wideNames) {
        // Windows: the name as the system holds it is the wide one (empty
        // for plain ASCII); keep it where the ANSI form loses characters.
        std::string ansi(found.name);
        size_t slash = ansi.find_last_of("\\/");
        entry.name = slash == std::string::npos ? ansi : ansi.substr(slash + 1);
        if (found.wideName[0]) {
          std::u16string full(found.wideName);
          size_t wideSlash = full.find_last_of(u"\\/");
          entry.wide = wideSlash == std::u16string::npos ? full : full.substr(wideSlash + 1);
          if (WideOf(entry.name) == entry.wide) entry.wide.clear();
        }
        if (entry.name.empty()) continue;
      } else if (strlen(found.name) > prefix) {
        entry.name = found.name + prefix;
      } else {
        continue;
      }
      entries.push_back(std::move(entry));
    }
    if (found.searchError) {
      Warn("cannot read the folder " + ShownPath(diskPath) + LastErrorSuffix() + "; its contents are skipped");
      return;
    }
    // A stable order, whatever the file system returns.
    std::sort(entries.begin(), entries.end(), [](const WideName& a, const WideName& b) {
      return a.name != b.name ? a.name < b.name : a.wide < b.wide;
    });
    for (const WideName& entry : entries) {
      const std::string& name = entry.name;
      std::string stored = ArchivableComponent(name);
      WideName child = JoinNames(archived, WideName{stored, entry.wide}, "\\");
      std::string entryPath = EntryPath(diskPath, name);
      WideName entryDisk{entryPath, {}};
      if (!disk.wide.empty() || !entry.wide.empty())
        entryDisk.wide = (disk.wide.empty() ? WideOf(diskPath.empty() ? "." : diskPath) : disk.wide) + u"\\" +
                         (entry.wide.empty() ? WideOf(name) : entry.wide);
      if (stored != name)
        Warn(ShownPath(entryPath) + ": stored as " + SlashName(child.name) + " ('\\' separates folders in archives)");
      Add(entryDisk, child, depth);
    }
  }

  static std::string SlashName(std::string name) {
    for (char& c : name)
      if (c == '\\') c = '/';
    return name;
  }
};

}  // namespace

namespace {

// For 8-bit and for wide paths alike.
template <class Text>
Text ArchivedNameOfPath(const Text& path, bool* stripped) {
  *stripped = false;
  std::vector<Text> parts;
  size_t start = 0;
  // A drive or a leading separator makes the path absolute: the name is the
  // rest, as tar does it.
  if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) {
    start = 2;
    *stripped = true;
  }
  if (start < path.size() && IsSeparator(path[start])) *stripped = true;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) end++;
    Text part = path.substr(start, end - start);
    const bool dot = part.size() == 1 && part[0] == '.', dotDot = part.size() == 2 && part[0] == '.' && part[1] == '.';
    if (dotDot) {
      if (parts.empty())
        *stripped = true;
      else
        parts.pop_back();
    } else if (!part.empty() && !dot) {
      parts.push_back(part);
    }
    start = end + 1;
  }
  Text name;
  for (const Text& part : parts) {
    if (!name.empty()) name += '\\';
    name += part;
  }
  return name;
}

}  // namespace

std::string ArchivedNameOf(const std::string& path, bool* stripped) { return ArchivedNameOfPath(path, stripped); }

bool CollectSources(const std::vector<std::string>& paths, std::vector<SourceItem>& items, std::string* error,
                    std::vector<std::string>* warnings, std::vector<std::string>* notes,
                    const std::vector<std::u16string>* widePaths) {
  Collector collector{items, warnings};
  size_t before = items.size();
  const bool backslashSeparates = os::BackslashSeparates();
  for (size_t index = 0; index < paths.size(); index++) {
    std::string path = paths[index];
    std::u16string widePath = widePaths && index < widePaths->size() ? (*widePaths)[index] : std::u16string();
    while (path.size() > 1 && IsSeparator(path.back()) && !(path.size() == 3 && path[1] == ':')) path.pop_back();
    while (widePath.size() > 1 && IsSeparator(widePath.back()) && !(widePath.size() == 3 && widePath[1] == ':'))
      widePath.pop_back();
    // Where '\\' is a character of names, a path given with one means it:
    // the path is taken as it is, the name stored with a replacement.
    std::string diskPath = path, namePath = path;
    bool replaced = false;
    if (!backslashSeparates && path.find('\\') != std::string::npos) {
      diskPath = os::kVerbatimPrefix + path;
      namePath = ArchivableComponent(path);
      replaced = true;
    }
    bool stripped = false;
    std::string name = ArchivedNameOf(namePath, &stripped);
    std::u16string wideName;
    if (!widePath.empty()) wideName = ArchivedNameOfPath(widePath, &stripped);
    if (!wideName.empty() && WideOf(name) == wideName) wideName.clear();
    os::PathInfo info;
    if (!os::InspectPath(diskPath.c_str(), &info, WideOrNull(widePath))) {
      collector.Warn("cannot find " + path + LastErrorSuffix());
      continue;
    }
    if (name.empty() && info.kind != os::PathKind::Folder) {
      collector.Warn("cannot archive " + path + " under a name of its own; skipped");
      continue;
    }
    if (replaced)
      collector.Warn(path + ": stored as " + Collector::SlashName(name) + " ('\\' separates folders in archives)");
    if (stripped && !name.empty() && notes)
      notes->push_back("the leading part of " + path + " is left out of the names (stored as " + Collector::SlashName(name) + ")");
    collector.Add(WideName{diskPath, widePath}, WideName{name, wideName}, 0);
  }
  if (items.size() == before) {
    *error = "nothing to archive";
    return false;
  }
  return true;
}

}  // namespace kez::pack
