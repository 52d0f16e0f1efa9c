// Fuzz target for the block header reader: the input is everything after a
// valid marker (main header, blocks, data), written to a temporary file and
// read as the extraction pass reads it: ValidateArchive with errors ignored,
// the comment, then ReadNextHeader and SkipToNextHeader to the end.
//
// Encrypted headers are read with a fixed password (a prompt would end the
// run); each new salt costs a full key derivation, so inputs with encrypted
// headers are read for a few blocks only.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/archive_reader.h"
#include "crypt/crc32.h"
#include "run/error_reporter.h"
#include "support/charset.h"

namespace {

char gPath[64];

// Reads every field the callers read, so that the sanitizer sees any record
// left partly undefined.
volatile uint64_t gSink;
void Consume(const kez::ArchiveReader& r) {
  const kez::FileHeader& f = r.LastBlockType == kez::kServiceBlock ? r.ServiceHead : r.FileHead;
  uint64_t sum = f.FullPackedSize + f.FullUnpackedSize + f.Attributes + f.DataCrc +
                 f.ModificationTime.remainder + f.CreationTime.year + f.AccessTime.second +
                 f.ArchivingTime.day + strlen(f.ItemName) + kez::WideLength(f.ItemWideName);
  for (size_t i = 0; i < f.ServiceData.Count(); i++) sum += f.ServiceData[i];
  gSink = sum + r.EndHead.ArchiveCrc + r.MainHead.CipherVersion;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kez::FillCodePageInfo(kez::gCodePage);
  kez::BuildCrcTable();
  snprintf(gPath, sizeof gPath, "/tmp/kez-fuzz-header-%ld.kez", static_cast<long>(getpid()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = fopen(gPath, "wb");
  if (file == nullptr) abort();
  fwrite(kez::kMarker, 1, kez::kMarkerSize, file);
  if (size > 0) fwrite(data, 1, size, file);
  fclose(file);

  kez::gErrors.ResetCode();
  kez::ExtractCommand command;
  strcpy(command.CommandPassword, "fuzz");
  {
    kez::ArchiveReader reader(&command);
    if (reader.OpenExisting(gPath, nullptr) && reader.ValidateArchive(true) && reader.IsOpen()) {
      kez::GrowableArray<uint8_t> comment;
      reader.FetchComment(comment);
      int limit = reader.EncryptedHeaders ? 6 : 4096;
      for (int i = 0; i < limit && reader.ReadNextHeader() > 0; i++) {
        Consume(reader);
        if (reader.LastBlockType == kez::kServiceBlock) {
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
