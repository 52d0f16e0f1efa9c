// Fuzz target for the block header reader: the input is everything after a
// valid marker (main header, blocks, data), written to a temporary file and
// read as the extraction pass reads it: ValidateArchive with errors ignored,
// the comment, then ReadNextHeader and SkipToNextHeader to the end.
//
// Encrypted headers are read with a fixed password (a prompt would end the
// run; the silent front end cancels it, so a header is never asked for). Each new salt costs a full key derivation, so most inputs have the
// main header's encrypted-headers flag cleared (the check failure that causes
// is ignored, as the extraction pass ignores it), and the rest are read for a
// few blocks only.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive_reader.h"
#include "crypt/crc32.h"
#include "support/charset.h"
#include "ui/error_reporter.h"

namespace {

char gPath[64];

// Reads every field the callers read, so that the sanitizer sees any record
// left partly undefined.
volatile uint64_t gSink;
void Consume(const kez::ArchiveReader& r) {
  const kez::FileHeader& f = r.ItemHead();
  uint64_t sum = f.FullPackedSize + f.FullUnpackedSize + f.Attributes + f.DataCrc +
                 f.ModificationTime.remainder + f.CreationTime.year + f.AccessTime.second +
                 f.ArchivingTime.day + strlen(f.ItemName) + kez::WideLength(f.ItemWideName);
  for (size_t i = 0; i < f.ServiceData.Count(); i++) sum += f.ServiceData[i];
  gSink = sum + r.EndHead().ArchiveCrc + r.MainHead().CipherVersion;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kez::FillCodePageInfo(kez::gCodePage);
  // No input may end the run: a fatal end here is a finding.
  kez::gErrors.SetTerminateHook([] { abort(); });
  snprintf(gPath, sizeof gPath, "/tmp/kez-fuzz-header-%ld.kez", static_cast<long>(getpid()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = fopen(gPath, "wb");
  if (file == nullptr) abort();
  fwrite(kez::kMarker, 1, kez::kMarkerSize, file);
  // Offset 3 is the low byte of the main header's flags.
  bool keepEncrypted = size % 8 == 0;
  if (size > 0) {
    if (size > 3 && !keepEncrypted && (data[3] & kez::kMainEncryptedHeaders) != 0) {
      fwrite(data, 1, 3, file);
      uint8_t flags = data[3] & ~kez::kMainEncryptedHeaders;
      fwrite(&flags, 1, 1, file);
      fwrite(data + 4, 1, size - 4, file);
    } else {
      fwrite(data, 1, size, file);
    }
  }
  fclose(file);

  kez::gErrors.ResetCode();
  kez::ExtractCommand command;
  // Without encrypted headers no password is given, so that encrypted service
  // data is refused instead of deriving a key for every mutated salt.
  if (keepEncrypted) strcpy(command.CommandPassword, "fuzz");
  {
    kez::ArchiveReader reader(&command);
    if (reader.OpenExisting(gPath, nullptr) && reader.ValidateArchive(true) && reader.IsOpen()) {
      kez::GrowableArray<uint8_t> comment;
      reader.FetchComment(comment);
      int limit = reader.HeadersEncrypted() ? 6 : 4096;
      for (int i = 0; i < limit && reader.ReadNextHeader() > 0; i++) {
        Consume(reader);
        if (reader.LastBlockType() == kez::kServiceBlock) {
          kez::GrowableArray<uint8_t> bytes;
          reader.UnpackServiceData(&bytes, nullptr);
        }
        reader.SkipToNextHeader();
      }
    }
  }
  unlink(gPath);
  return 0;
}
