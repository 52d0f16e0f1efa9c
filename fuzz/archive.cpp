// Fuzz target for whole archives: the input is written to temporary files and
// the extraction pass runs over them in test mode (decode and check CRCs,
// write nothing), with a silent front end and a fixed password, so headers,
// names, stored data, LZ, PPM, filters, encryption and volume switches are
// exercised end to end.
//
// Input: archive bytes, then one parameter byte:
//   bit 0     password "password" (the sample archives) instead of "fuzz"
//   bits 1-2  file mask: "*", "*.txt", "sub\*", "*a*"
//   bit 3     native filters on a thread of their own, as kez runs them
// The archive bytes are cut into volumes at every marker after the first
// one: the first part is the file the pass opens, each further part is
// written under the next volume's name in both naming schemes.
//
// No input may end the run: a fatal end is a finding, as is a name announced
// for extraction that could leave the destination. A further volume whose
// main header is not valid would end the run by design; such a volume and
// those after it are left out.
//
// With the environment variable KEZ_FUZZ_ARCHIVE_SEEDS set to a folder, the
// target writes its seed archives there (built by the writer) and stops.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "crypt/crc32.h"
#include "extract/extraction_driver.h"
#include "pack/archive_builder.h"
#include "support/charset.h"
#include "support/path_utils.h"
#include "unpack/filter_machine.h"
#include "unpack/filter_thread.h"
#include "ui/error_reporter.h"
#include "ui/user_interface.h"

namespace {

constexpr int kMaxVolumes = 8;
const char* const kMasks[4] = {"*", "*.txt", "sub\\*", "*a*"};

char gFolder[64];
// Volume k (from 0) under the numbered and the older naming scheme; the first
// volume has one name.
std::string gNames[kMaxVolumes][2];

template <typename C>
bool IsSep(C c) {
  return c == '\\' || c == '/';
}

// Every name the pass announces is where the item would be written.
void CheckSafe(const char* name) {
  if (IsSep(name[0]) || (name[0] != 0 && name[1] == ':')) abort();
  const char* begin = name;
  for (const char* p = name;; p++) {
    if (*p != 0 && !IsSep(*p)) continue;
    int dots = 0;
    bool onlyDots = true;
    for (const char* q = begin; q < p; q++) {
      if (*q == '.')
        dots++;
      else if (*q != ' ')
        onlyDots = false;
    }
    if (onlyDots && dots >= 2) abort();
    if (*p == 0) break;
    begin = p + 1;
  }
}

// Silent: shows nothing and cancels every prompt, but reads every text it is
// given. (Built on the interface itself: the core's classes carry no run-time
// type information to derive from here.)
class FuzzUi : public kez::UserInterface {
 public:
  void AddErrorLine(const char* text) override {
    if (text == nullptr || text[0] != 0) errorLines_++;
    if (text) Read(text);
  }
  void AddInfoLine(const char* text) override { Read(text); }
  int ErrorLineCount() const override { return errorLines_; }
  bool ShowFileStart(const char* name, bool) override {
    CheckSafe(name);
    return stopState_ == kez::StopRunning;
  }
  void ShowVolumeStart(char, const char* volumeName) override { Read(volumeName); }
  void UpdateProgress(uint64_t, uint64_t, uint64_t, uint64_t) override {}
  void PumpOneMessage() override {}
  int StopState() const override { return stopState_; }
  void SetStopState(int state) override { stopState_ = state; }
  void FatalClose() override { stopState_ = kez::StopClosing; }
  kez::MessageBoxResult ShowMessageBox(const char* text, const char* caption, kez::MessageBoxKind) override {
    Read(text);
    Read(caption);
    return kez::MessageBoxResult::Failed;
  }
  bool AskPassword(kez::PasswordMode, const char* name, char* out, int size, const kez::wchar16*) override {
    Read(name);
    if (size > 0) out[0] = 0;
    return false;
  }
  bool AskNextVolume(char* volumeName, int) override {
    Read(volumeName);
    return false;
  }
  void AskReplace(char*, char*, int, uint32_t, uint64_t, const kez::wchar16*) override {}
  void SetDestinationText(const char* path) override { Read(path); }
  void AddDestinationChoice(const char* path) override { Read(path); }
  void SetDialogTitle(const char* title) override { Read(title); }
  void SetLicenseTitle(const char* title) override { Read(title); }
  bool HideDialogForWait() override { return false; }
  void ShowDialogAgain() override {}
  void EndStartDialog(int) override {}
  void Reset() {
    stopState_ = kez::StopRunning;
    errorLines_ = 0;
  }

 private:
  void Read(const char* text) { sink_ = sink_ + strlen(text); }
  volatile size_t sink_ = 0;
  int errorLines_ = 0;
  int stopState_ = kez::StopRunning;
};

FuzzUi gUi;

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, file) != size) abort();
  fclose(file);
}

// The first marker in data[0, size), or nullptr.
const uint8_t* FindMarker(const uint8_t* data, size_t size) {
  const uint8_t* end = data + size;
  const uint8_t* found = std::search(data, end, kez::kMarker, kez::kMarker + kez::kMarkerSize);
  return found == end ? nullptr : found;
}

// Where each volume begins: at 0, and at every marker after the first one.
std::vector<size_t> VolumeStarts(const uint8_t* data, size_t size) {
  std::vector<size_t> starts{0};
  const uint8_t* first = FindMarker(data, size);
  if (first == nullptr) return starts;
  size_t from = static_cast<size_t>(first - data) + 1;
  while (starts.size() < kMaxVolumes && from < size) {
    const uint8_t* next = FindMarker(data + from, size - from);
    if (next == nullptr) break;
    size_t at = static_cast<size_t>(next - data);
    starts.push_back(at);
    from = at + 1;
  }
  return starts;
}

// Whether a further volume passes the check the volume switch makes.
bool ValidVolume(const std::string& path, kez::ExtractCommand& command) {
  kez::ArchiveReader reader(&command);
  return reader.OpenExisting(path.c_str(), nullptr) && reader.ReadMainHeader(true);
}

// ---- Seeds ------------------------------------------------------------------

std::string Text(size_t size, unsigned seed) {
  static const char* const words[] = {"the ", "archive ", "volume ", "header ", "name ", "data ",
                                      "of ",  "and ",     "a ",      "\r\n",    "sub\\", "42 "};
  std::string s;
  while (s.size() < size) {
    seed = seed * 1103515245 + 12345;
    s += words[(seed >> 16) % 12];
  }
  s.resize(size);
  return s;
}

std::vector<uint8_t> Binary(size_t size, unsigned seed) {
  // Code-like bytes with calls (E8) and jumps (E9) for the x86 filter.
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; i++) {
    seed = seed * 1103515245 + 12345;
    uint8_t v = static_cast<uint8_t>(seed >> 16);
    b[i] = (i % 7 == 0) ? 0xE8 : (i % 3 == 0) ? v : static_cast<uint8_t>(i);
  }
  return b;
}

// 16-bit stereo samples of a rising tone: never repeating as bytes, yet
// nearly exactly predicted by the audio filter. Longer than one filter
// block, so that kez starts the first block's run on its filter thread while
// it decodes the next.
std::vector<uint8_t> Tone(uint32_t frames) {
  std::vector<uint8_t> b;
  for (uint32_t i = 0; i < frames; i++) {
    for (uint32_t v : {i * i * 3 / 16 + i * 37, i * i / 8 + 9000}) {
      b.push_back(static_cast<uint8_t>(v));
      b.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return b;
}

kez::pack::SourceItem Item(const std::string& name, const std::vector<uint8_t>& data) {
  kez::pack::SourceItem item;
  item.name = name;
  item.fromMemory = true;
  item.data = data;
  item.modification.SetFromDosTime((44u << 25) | (3u << 21) | (9u << 16) | (10u << 11));
  return item;
}

kez::pack::SourceItem Item(const std::string& name, const std::string& text) {
  return Item(name, std::vector<uint8_t>(text.begin(), text.end()));
}

kez::pack::SourceItem Folder(const std::string& name) {
  kez::pack::SourceItem item;
  item.name = name;
  item.folder = true;
  item.attributes = 0x10;
  return item;
}

void WriteSeed(const std::string& folder, const std::string& name, const std::vector<kez::pack::SourceItem>& items,
               kez::pack::BuildOptions options, uint8_t parameter) {
  options.saltSeed = 77;
  std::string path = std::string(gFolder) + "/seed.kez";
  kez::pack::BuildResult result;
  std::string error;
  if (!kez::pack::BuildArchive(path, items, options, &result, &error)) {
    fprintf(stderr, "seed %s: %s\n", name.c_str(), error.c_str());
    exit(1);
  }
  // The volumes one after the other, then the parameter byte.
  std::vector<uint8_t> bytes;
  for (const std::string& volume : result.volumes) {
    FILE* file = fopen(volume.c_str(), "rb");
    if (file == nullptr) exit(1);
    int c;
    while ((c = fgetc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    fclose(file);
    unlink(volume.c_str());
  }
  bytes.push_back(parameter);
  WriteFile(folder + "/" + name, bytes.data(), bytes.size());
}

void WriteSeeds(const std::string& folder) {
  using kez::pack::BuildOptions;
  using kez::pack::VolumeNaming;
  BuildOptions o;
  o.level = 0;
  WriteSeed(folder, "stored", {Folder("sub"), Item("sub\\a.txt", Text(300, 1)), Item("empty", std::string())}, o, 0);
  o.level = 1;
  WriteSeed(folder, "level1", {Item("a.txt", Text(1500, 2)), Item("b.bin", Binary(600, 3))}, o, 2);
  o.level = 3;
  WriteSeed(folder, "level3_filter", {Item("sub\\code.exe", Binary(2500, 4)), Item("c.txt", Text(800, 5))}, o, 4);
  WriteSeed(folder, "level3_filter_thread", {Item("tone.wav", Tone(36000))}, o, 8);
  o.level = 5;
  WriteSeed(folder, "level5_ppm", {Item("ppm.txt", Text(2000, 6))}, o, 0);
  o.level = 3;
  o.solid = true;
  WriteSeed(folder, "solid",
            {Item("s1.txt", Text(700, 7)), Item("s2.bin", Binary(400, 8)), Item("s3.txt", Text(700, 7))}, o, 2);
  o.level = 5;
  WriteSeed(folder, "solid_ppm", {Item("p1.txt", Text(600, 9)), Item("p2.txt", Text(600, 10))}, o, 6);
  o = BuildOptions();
  o.level = 1;
  o.password = "fuzz";
  WriteSeed(folder, "encrypted_data", {Item("secret.txt", Text(500, 11))}, o, 0);
  o.level = 0;
  o.encryptHeaders = true;
  WriteSeed(folder, "encrypted_headers", {Item("hidden.txt", Text(200, 12))}, o, 0);
  o = BuildOptions();
  o.level = 1;
  o.volumeSize = 700;
  WriteSeed(folder, "volumes", {Item("split.txt", Text(1200, 13)), Item("after.bin", Binary(500, 14))}, o, 0);
  o.naming = VolumeNaming::Old;
  o.level = 0;
  WriteSeed(folder, "volumes_old", {Item("old.txt", Text(900, 15))}, o, 0);
  o = BuildOptions();
  o.level = 1;
  o.comment = {'S', 'i', 'l', 'e', 'n', 't', '=', '1', '\r', '\n'};
  o.stub = std::vector<uint8_t>(96, 'M');
  WriteSeed(folder, "stub_comment_names",
            {Item("..\\..\\up.txt", Text(100, 16)), Item("C:\\abs\\x.txt", Text(60, 17)),
             Item("na\xc3\xafve\\\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt", Text(80, 18)),
             Item("__kez_hidden", Text(10, 19))},
            o, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kez::FillCodePageInfo(kez::gCodePage);
  // In memory where there is such a file system: on a disk, each input's
  // rewritten volumes cost more than decoding them.
  struct stat shm;
  const char* base = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  snprintf(gFolder, sizeof gFolder, "%s/kez-fuzz-archive-%ld", base, static_cast<long>(getpid()));
#ifdef _WIN32
  mkdir(gFolder);
#else
  mkdir(gFolder, 0700);
#endif
  if (const char* seeds = getenv("KEZ_FUZZ_ARCHIVE_SEEDS")) {
    WriteSeeds(seeds);
    rmdir(gFolder);
    exit(0);
  }
  // No input may end the run: a fatal end here is a finding.
  kez::gErrors.SetTerminateHook([] { abort(); });
  kez::SetUserInterface(&gUi);
  // An endless filter program takes the same paths whether it is stopped
  // after 25 million commands or after a fraction of them; at the product's
  // limits a few such inputs took most of the time.
  kez::FilterMachine::Limits limits;
  limits.commandsPerRun = 50000;
  limits.startCredit = 250000;
  limits.creditPerByte = 4;
  kez::FilterMachine::SetDefaultLimits(limits);
  std::string first = std::string(gFolder) + "/arc.part1.kez";
  gNames[0][0] = gNames[0][1] = first;
  char numbered[kez::kMaxPath], old[kez::kMaxPath];
  snprintf(numbered, sizeof numbered, "%s", first.c_str());
  snprintf(old, sizeof old, "%s", first.c_str());
  for (int k = 1; k < kMaxVolumes; k++) {
    kez::AdvanceVolumeName(numbered, false);
    kez::AdvanceVolumeName(old, true);
    gNames[k][0] = numbered;
    gNames[k][1] = old;
  }
  atexit([] {
    for (auto& names : gNames)
      for (auto& name : names) unlink(name.c_str());
    rmdir(gFolder);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t parameter = data[size - 1];
  const size_t body = size - 1;

  kez::ExtractCommand command;
  snprintf(command.CommandPassword, sizeof command.CommandPassword, "%s", (parameter & 1) ? "password" : "fuzz");
  snprintf(command.FileMask, sizeof command.FileMask, "%s", kMasks[(parameter >> 1) & 3]);
  snprintf(command.ArchiveName, sizeof command.ArchiveName, "%s", gNames[0][0].c_str());
  command.TestMode = true;

  std::vector<size_t> starts = VolumeStarts(data, body);
  starts.push_back(body);
  size_t volumes = 0;
  for (; volumes + 1 < starts.size(); volumes++) {
    const uint8_t* part = data + starts[volumes];
    size_t partSize = starts[volumes + 1] - starts[volumes];
    WriteFile(gNames[volumes][0], part, partSize);
    if (volumes == 0) continue;
    WriteFile(gNames[volumes][1], part, partSize);
    kez::ExtractCommand probe = command;
    if (!ValidVolume(gNames[volumes][0], probe)) {
      unlink(gNames[volumes][0].c_str());
      unlink(gNames[volumes][1].c_str());
      break;
    }
  }
  // Volumes of an earlier input are not part of this one.
  for (size_t k = volumes < 1 ? 1 : volumes; k < kMaxVolumes; k++) {
    unlink(gNames[k][0].c_str());
    unlink(gNames[k][1].c_str());
  }

  gUi.Reset();
  kez::gErrors.ResetPollClock();
  {
    kez::FilterThread filters;
    if (parameter & 8) command.Filters = &filters;
    kez::RunExtraction(command);
  }
  switch (kez::gErrors.Code()) {
    case kez::ExitNoError:
    case kez::ExitNonFatal:
    case kez::ExitDataDamaged:
      break;
    default:
      // Test mode writes nothing and asks nothing that could fail otherwise.
      abort();
  }
  return 0;
}
