// Fault sweeps: extraction (plain, solid, encrypted, volumes) and creation run
// with the 1st, 2nd, 3rd ... call of each kind failing, once or from then on,
// until a run takes no fault. Each run is a child process, since a fatal
// failure ends it; every one must end with an exit code (no crash), a message
// when the code is not 0, no leak, no half-written file and no old file lost.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>

#include "extract/extract_fixture.h"
#include "os/fault_injection.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace kez::test {
namespace {

namespace fs = std::filesystem;

constexpr int kLeakCode = 99;
constexpr int kCrashCode = -1;

// What a child reports: its exit code, the error lines it showed and the
// faults it took.
struct Outcome {
  int code = kCrashCode;
  int errorLines = 0;
  int faultsTaken = 0;
};

ScriptedUi* gChildUi = nullptr;
const char* gReportPath = nullptr;

// Written on every way out of the child, the fatal one included.
void WriteReport() {
  if (FILE* f = fopen(gReportPath, "w")) {
    fprintf(f, "%d %d\n", gChildUi ? gChildUi->errorLineCount : 0, os::FaultsTaken());
    fclose(f);
  }
  if (__lsan_do_recoverable_leak_check && __lsan_do_recoverable_leak_check() != 0) _exit(kLeakCode);
}

// Runs `work` in a child with one fault armed; `work` returns the exit code.
template <typename Work>
Outcome RunWithFault(const std::string& report, os::FaultKind kind, int nth, os::FaultMode mode, Work work) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    ScriptedUi ui;
    gChildUi = &ui;
    gReportPath = report.c_str();
    gErrors.SetTerminateHook(WriteReport);
    os::ClearFaults();
    os::InjectFault(kind, nth, 0, mode);
    int code = work(ui);
    os::InjectFault(kind, 0);
    WriteReport();
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  Outcome outcome;
  if (!WIFEXITED(status)) return outcome;
  outcome.code = WEXITSTATUS(status);
  if (FILE* f = fopen(report.c_str(), "r")) {
    if (fscanf(f, "%d %d", &outcome.errorLines, &outcome.faultsTaken) != 2) outcome.errorLines = -1;
    fclose(f);
  }
  remove(report.c_str());
  return outcome;
}

const char* KindName(os::FaultKind kind) {
  static const char* const names[] = {"read", "write", "create", "open", "seek",
                                      "rename", "delete", "folder", "allocation", "thread"};
  return names[static_cast<int>(kind)];
}

struct Scenario {
  const char* what;
  pack::BuildOptions options;
};

std::vector<pack::SourceItem> SweepItems() {
  return {FolderItem("docs"), MemoryItem("docs\\a.txt", TextLike(30000, 1)), MemoryItem("keep.txt", TextLike(9000, 2)),
          MemoryItem("b.bin", RandomBytes(20000, 3))};
}

// Every file is either what the archive holds or, for keep.txt, the old
// file; nothing else stands in the destination.
void ExpectNothingHalfDone(const fs::path& dest, const std::string& trace) {
  std::map<std::string, std::string> expected;
  for (const pack::SourceItem& item : SweepItems()) {
    std::string path = item.name;
    for (char& c : path)
      if (c == '\\') c = '/';
    if (!item.folder) expected[path] = std::string(item.data.begin(), item.data.end());
  }
  std::map<std::string, std::string> files;
  std::vector<std::string> folders;
  ListTree(dest.string(), files, folders);
  for (const auto& [name, content] : files) {
    if (name == "keep.txt" && content == "the old file") continue;
    auto found = expected.find(name);
    if (found == expected.end()) {
      ADD_FAILURE() << trace << ": a file that should not be there: " << name;
    } else if (found->second != content) {
      ADD_FAILURE() << trace << ": half-written " << name << " (" << content.size() << " bytes)";
    }
  }
  EXPECT_TRUE(files.count("keep.txt")) << trace << ": the old keep.txt is lost";
}

void CheckOutcome(const Outcome& outcome, const std::string& trace) {
  ASSERT_NE(outcome.code, kCrashCode) << trace << ": no exit code (a crash)";
  ASSERT_NE(outcome.code, kLeakCode) << trace << ": a leak";
  if (outcome.code != 0) {
    EXPECT_GT(outcome.errorLines, 0) << trace << ": code " << outcome.code << " without a message";
  }
}

// The ordinary test run sweeps every scenario with single faults and the
// first scenario with lasting ones; KEZ_FAULT_SWEEP=full sweeps them all.
bool FullSweep() {
  const char* value = getenv("KEZ_FAULT_SWEEP");
  return value && std::string(value) == "full";
}

class FaultSweep : public ::testing::TestWithParam<os::FaultMode> {
 protected:
  bool Sweeps(size_t scenario) const { return scenario == 0 || GetParam() == os::FaultMode::Once || FullSweep(); }
};

TEST_P(FaultSweep, Extraction) {
  pack::BuildOptions encrypted, volumes;
  encrypted.level = 5;  // PPM for the text
  encrypted.solid = true;
  encrypted.password = "secret";
  encrypted.encryptHeaders = true;
  volumes.volumeSize = 20000;
  volumes.level = 0;
  const std::vector<Scenario> scenarios = {{"plain", {}}, {"solid and encrypted", encrypted}, {"volumes", volumes}};
  for (size_t i = 0; i < scenarios.size(); i++) {
    if (!Sweeps(i)) continue;
    const Scenario& scenario = scenarios[i];
    TempDir dir;
    std::vector<std::string> built = Build(dir.File("a.kez"), SweepItems(), scenario.options);
    ASSERT_FALSE(built.empty());
    for (int k = 0; k < static_cast<int>(os::FaultKind::Count); k++) {
      os::FaultKind kind = static_cast<os::FaultKind>(k);
      for (int nth = 1;; nth++) {
        std::string trace = std::string(scenario.what) + ", " + KindName(kind) + " " + std::to_string(nth);
        fs::path dest = dir.File("dest");
        fs::remove_all(dest);
        fs::create_directories(dest);
        ASSERT_TRUE(WriteWholeFile((dest / "keep.txt").string(), "the old file"));
        Outcome outcome = RunWithFault(dir.File("report"), kind, nth, GetParam(), [&](ScriptedUi& ui) {
          gSettings.OverwriteAll = true;
          return ExtractArchive(built[0], dest.string(), &ui, scenario.options.password).code;
        });
        CheckOutcome(outcome, trace);
        // Refused memory is "Not enough memory", code 8, wherever it happens.
        if (kind == os::FaultKind::Allocate && outcome.faultsTaken > 0) {
          EXPECT_EQ(outcome.code, ExitNoMemory) << trace;
        }
        ExpectNothingHalfDone(dest, trace);
        if (HasFailure()) return;
        if (outcome.faultsTaken == 0) {
          EXPECT_EQ(outcome.code, 0) << trace;
          break;
        }
      }
    }
  }
}

TEST_P(FaultSweep, Creation) {
  pack::BuildOptions volumes, solid;
  volumes.volumeSize = 20000;
  // A solid stream holds its items until their bytes are all there.
  solid.solid = true;
  solid.volumeSize = 20000;
  // With threads, the stream's last segments are coded on a thread of
  // their own while the builder writes the items that are done: swept on
  // every run, like the plain archive (with single faults; the threads make
  // each run slow under the thread sanitizer).
  pack::BuildOptions threaded = solid;
  threaded.threads = 4;
  const struct {
    pack::BuildOptions options;
    bool always;
  } scenarios[] = {{pack::BuildOptions{}, true}, {volumes, false}, {solid, false}, {threaded, true}};
  for (size_t i = 0; i < std::size(scenarios); i++) {
    const auto& scenario = scenarios[i];
    if (!FullSweep() && !(scenario.always && (i == 0 || GetParam() == os::FaultMode::Once))) continue;
    const pack::BuildOptions& options = scenario.options;
    TempDir dir;
    std::string archive = dir.File("a.kez");
    for (int k = 0; k < static_cast<int>(os::FaultKind::Count); k++) {
      os::FaultKind kind = static_cast<os::FaultKind>(k);
      for (int nth = 1;; nth++) {
        std::string trace = std::string(options.solid ? "solid volumes" : options.volumeSize ? "volumes" : "single") +
                            (options.threads > 1 ? ", threads" : "") + ", " + KindName(kind) + " " + std::to_string(nth);
        ASSERT_TRUE(WriteWholeFile(archive, "the old archive"));
        Outcome outcome = RunWithFault(dir.File("report"), kind, nth, GetParam(), [&](ScriptedUi& ui) {
          ScopedUi scope(ui);
          pack::BuildResult result;
          std::string error;
          if (pack::BuildArchive(archive, SweepItems(), options, &result, &error)) return 0;
          ui.AddErrorLine(error.c_str());
          return static_cast<int>(ExitFatalStop);
        });
        CheckOutcome(outcome, trace);
        // Either the complete new archive or the old file, and nothing else.
        std::vector<unsigned char> bytes = ReadWholeFile(archive);
        bool old = std::string(bytes.begin(), bytes.end()) == "the old archive";
        if (!old && outcome.code == 0) {
          fs::path dest = dir.File("check");
          fs::remove_all(dest);
          EXPECT_EQ(ExtractArchive(archive, dest.string(), nullptr, "", true).code, 0) << trace;
        }
        EXPECT_TRUE(old || outcome.code == 0) << trace << ": a failed run replaced the old archive";
        for (const auto& entry : fs::directory_iterator(dir.Path())) {
          std::string name = entry.path().filename().string();
          EXPECT_TRUE(name == "a.kez" || name.rfind("a.part", 0) == 0 || name == "check" || outcome.code == 0)
              << trace << ": left behind " << name;
        }
        if (HasFailure()) return;
        if (outcome.faultsTaken == 0) {
          EXPECT_EQ(outcome.code, 0) << trace;
          break;
        }
        for (const auto& entry : fs::directory_iterator(dir.Path()))
          if (entry.path().filename().string() != "a.kez") fs::remove_all(entry.path());
      }
    }
  }
}

// Worker threads that run out of memory at the same moment: exactly one of
// them says "Not enough memory" and ends the run (code 8); the others stop
// without a word and without running the cleanup again.
TEST(FaultSweepThreads, MemoryRunsOutInEveryWorkerAtOnce) {
  TempDir dir;
  std::vector<pack::SourceItem> items;
  for (unsigned i = 0; i < 16; i++) items.push_back(MemoryItem("f" + std::to_string(i) + ".txt", TextLike(60000, i)));
  pack::BuildOptions options;
  options.threads = 4;
  std::string archive = dir.File("a.kez");
  int taken = 0;
  for (int nth = 1; nth < 400 && taken < 40; nth += 7) {
    std::string trace = "allocations from the " + std::to_string(nth) + "th on";
    Outcome outcome = RunWithFault(dir.File("report"), os::FaultKind::Allocate, nth, os::FaultMode::FromThenOn,
                                   [&](ScriptedUi& ui) {
                                     ScopedUi scope(ui);
                                     pack::BuildResult result;
                                     std::string error;
                                     if (pack::BuildArchive(archive, items, options, &result, &error)) return 0;
                                     ui.AddErrorLine(error.c_str());
                                     return static_cast<int>(ExitFatalStop);
                                   });
    CheckOutcome(outcome, trace);
    if (outcome.faultsTaken == 0) break;
    taken++;
    EXPECT_EQ(outcome.code, ExitNoMemory) << trace;
    EXPECT_EQ(outcome.errorLines, 1) << trace;
    if (HasFailure()) return;
  }
  EXPECT_GT(taken, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultSweep, ::testing::Values(os::FaultMode::Once, os::FaultMode::FromThenOn),
                         [](const auto& test) { return test.param == os::FaultMode::Once ? "Once" : "FromThenOn"; });

}  // namespace
}  // namespace kez::test
#endif
