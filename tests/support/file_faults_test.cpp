// Failure paths of the file layer, driven by injected faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/scripted_ui.h"
#include "common/temp_dir.h"
#include "os/fault_injection.h"
#include "os/file.h"
#include "os/filesystem.h"
#include "os/memory.h"
#include "os/process.h"
#include "support/file_access.h"
#include "support/memory.h"
#include "ui/error_reporter.h"

namespace kez {
namespace {

using test::ReadWholeFile;
using test::ScopedUi;
using test::ScriptedUi;
using test::TempDir;

// Clears the armed faults after each test, since they belong to the process and not to the test;
// one left over would hit the next test's calls.
class FileFaults : public ::testing::Test {
 protected:
  void TearDown() override { os::ClearFaults(); }
};

// A write that fails after part of the buffer and is retried writes the whole
// buffer again from the same start position.
TEST_F(FileFaults, RetriedPartialWriteRewritesFromTheStart) {
  ScriptedUi ui;
  ScopedUi scope(ui);
  ui.messageBoxAnswers = {MessageBoxResult::Retry};
  TempDir dir;
  std::string name = dir.File("retry.bin");
  FileAccess f;
  ASSERT_TRUE(f.CreateNew(name.c_str(), nullptr));
  f.WriteBytes("head-", 5);
  // Makes the next write fail after 3 bytes, so the file holds "head-abc" at that moment. The
  // retry has to go back to position 5; going on from 8 would give "head-abcabcdefgh".
  os::InjectFault(os::FaultKind::Write, 1, 3);
  f.WriteBytes("abcdefgh", 8);
  ASSERT_TRUE(f.CloseFile());
  std::vector<unsigned char> data = ReadWholeFile(name);
  EXPECT_EQ(std::string(data.begin(), data.end()), "head-abcdefgh");
  ASSERT_EQ(ui.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.messageBoxes[0], "Write error in the file " + name + ". Probably the disk is full");
}

TEST_F(FileFaults, FailedWriteIgnoredWhenErrorsAreNotReported) {
  TempDir dir;
  std::string name = dir.File("quiet.bin");
  FileAccess f;
  ASSERT_TRUE(f.CreateNew(name.c_str(), nullptr));
  f.SetReportErrors(false);
  // Nothing of "abc" reaches the file, and "def" is then written at position 0, which leaves 3
  // bytes.
  os::InjectFault(os::FaultKind::Write, 1);
  f.WriteBytes("abc", 3);
  f.WriteBytes("def", 3);
  ASSERT_TRUE(f.CloseFile());
  EXPECT_EQ(ReadWholeFile(name).size(), 3u);
}

TEST_F(FileFaults, UnreportedReadAndSeekFailures) {
  TempDir dir;
  std::string name = dir.File("in.bin");
  ASSERT_TRUE(test::WriteWholeFile(name, "0123456789"));
  FileAccess f;
  ASSERT_TRUE(f.OpenExisting(name.c_str(), nullptr));
  // With reporting off a failure comes back as a value: -1 from ReadBytes, false from MoveTo and
  // all bits set from CurrentPosition, which makes a seek call of its own and so meets the Seek
  // fault.
  f.SetReportErrors(false);
  char buffer[8];
  os::InjectFault(os::FaultKind::Read, 1);
  EXPECT_EQ(f.ReadBytes(buffer, 8), -1);
  os::InjectFault(os::FaultKind::Seek, 1);
  EXPECT_FALSE(f.MoveTo(3));
  os::InjectFault(os::FaultKind::Seek, 1);
  EXPECT_EQ(f.CurrentPosition(), ~0ull);
  // Neither failure moved the position: from 0 there are 10 bytes to read, while after a
  // successful move to 3 just 7 would be left.
  EXPECT_EQ(f.ReadBytes(buffer, 8), 8);
}

// Runs in the child process, so the interface is set for good instead of through ScopedUi. Cancel
// ends the process inside WriteBytes; an exit with 0 would show that it returned after all.
void CancelledWrite(const std::string& name) {
  static ScriptedUi ui;
  SetUserInterface(&ui);
  ui.messageBoxAnswers = {MessageBoxResult::Cancel};
  static FileAccess f;
  f.CreateNew(name.c_str(), nullptr);
  os::InjectFault(os::FaultKind::Write, 1);
  f.WriteBytes("abc", 3);
  os::ExitProcess(0);
}

TEST_F(FileFaults, CancelledWriteRetryEndsWithFiveAndRemovesTheFile) {
  TempDir dir;
  std::string name = dir.File("cancel.bin");
  EXPECT_EXIT(CancelledWrite(name), ::testing::ExitedWithCode(ExitWriteFailed), "");
  EXPECT_FALSE(test::FileExists(name));
}

void FailedSeek(const std::string& name) {
  static FileAccess f;
  f.OpenExisting(name.c_str(), nullptr);
  os::InjectFault(os::FaultKind::Seek, 1);
  // With reporting on, the failed seek does not return but ends the process with ExitFatalStop.
  f.MoveTo(1);
  os::ExitProcess(0);
}

TEST_F(FileFaults, ReportedSeekFailureEndsWithTwo) {
  TempDir dir;
  std::string name = dir.File("seek.bin");
  ASSERT_TRUE(test::WriteWholeFile(name, "x"));
  EXPECT_EXIT(FailedSeek(name), ::testing::ExitedWithCode(ExitFatalStop), "");
}

TEST_F(FileFaults, FailedCreateAndOpen) {
  ScriptedUi ui;
  ScopedUi scope(ui);
  TempDir dir;
  std::string name = dir.File("c.bin");
  FileAccess f;
  os::InjectFault(os::FaultKind::Create, 1);
  EXPECT_FALSE(f.CreateNew(name.c_str(), nullptr));
  EXPECT_FALSE(f.IsOpen());
  ASSERT_TRUE(f.CreateNew(name.c_str(), nullptr));
  ASSERT_TRUE(f.CloseFile());
  // Armed for the second open from here: the first succeeds and the second fails.
  os::InjectFault(os::FaultKind::Open, 2);
  EXPECT_TRUE(f.OpenExisting(name.c_str(), nullptr));
  f.CloseFile();
  EXPECT_FALSE(f.OpenExisting(name.c_str(), nullptr));
}

// Each kind of the shim fails exactly the call it was armed for, or every
// call from then on, and counts the calls it saw.
TEST_F(FileFaults, ShimFailsTheNthCallOnceOrFromThenOn) {
  TempDir dir;
  int serial = 0;
  // Gives an unused path on each call, as making a folder needs a name not yet taken.
  auto fresh = [&] {
    char name[16];
    snprintf(name, sizeof name, "p%d", ++serial);
    return dir.File(name);
  };
  // The file is written without passing through the counted calls of the kind under test;
  // otherwise the counts checked below would not come out at 5.
  auto makeFile = [&] {
    std::string name = fresh();
    EXPECT_TRUE(test::WriteWholeFile(name, "x"));
    return name;
  };
  struct Case {
    os::FaultKind kind;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {os::FaultKind::MakeFolder, [&] { return os::MakeFolder(fresh().c_str(), nullptr); }},
      {os::FaultKind::Rename,
       [&] {
         std::string from = makeFile();
         return os::MovePath(from.c_str(), nullptr, fresh().c_str(), nullptr);
       }},
      {os::FaultKind::Delete, [&] { return os::RemoveFile(makeFile().c_str(), nullptr); }},
      {os::FaultKind::Allocate,
       [&] {
         void* block = os::AllocateMemory(16);
         os::FreeMemory(block);
         return block != nullptr;
       }},
      {os::FaultKind::Open,
       [&] {
         os::FileHandle file = os::OpenFile(makeFile().c_str(), nullptr, {});
         if (file == os::kInvalidFile) return false;
         return os::CloseFile(file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    os::ClearFaults();
    // Counting starts anew at each InjectFault, while the totals run on until ClearFaults: calls 1
    // to 3 take one fault, calls 4 and 5 take two more, giving 3 faults in 5 calls.
    os::InjectFault(c.kind, 2);
    EXPECT_TRUE(c.call());
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(c.call());
    EXPECT_EQ(os::FaultsTaken(), 1);
    os::InjectFault(c.kind, 1, 0, os::FaultMode::FromThenOn);
    EXPECT_FALSE(c.call());
    EXPECT_FALSE(c.call());
    EXPECT_EQ(os::FaultsTaken(), 3);
    EXPECT_EQ(os::FaultCallCount(c.kind), 5);
    // A count of 0 disarms the kind; without it FromThenOn would go on failing.
    os::InjectFault(c.kind, 0);
    EXPECT_TRUE(c.call());
  }
}

void RefusedAllocation() {
  os::InjectFault(os::FaultKind::Allocate, 1);
  // A refusal does not return null here but ends the process with ExitNoMemory.
  HeapAllocate(64);
  os::ExitProcess(0);
}

// A refused allocation reaches the reporter through the failure handler.
TEST_F(FileFaults, RefusedAllocationEndsWithEight) {
  EXPECT_EXIT(RefusedAllocation(), ::testing::ExitedWithCode(ExitNoMemory), "");
}

}  // namespace
}  // namespace kez
