#include "support/file_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/scripted_ui.h"
#include "common/temp_dir.h"
#include "os/error.h"
#include "os/file.h"
#include "os/process.h"
#include "ui/error_reporter.h"

namespace kez {
namespace {

using test::FileExists;
using test::ReadWholeFile;
using test::ScopedUi;
using test::ScriptedUi;
using test::TempDir;

TEST(FileAccess, CreatedFileReleasedWithoutCloseIsRemoved) {
  TempDir dir;
  std::string kept = dir.File("kept.bin"), dropped = dir.File("dropped.bin");
  {
    FileAccess a, b;
    ASSERT_TRUE(a.CreateNew(kept.c_str(), nullptr));
    ASSERT_TRUE(b.CreateNew(dropped.c_str(), nullptr));
    a.WriteBytes("hello", 5);
    b.WriteBytes("world", 5);
    // Closing is what keeps the file: b gets the same treatment except for this call, and its
    // destructor removes dropped.bin.
    EXPECT_TRUE(a.CloseFile());
  }
  EXPECT_TRUE(FileExists(kept));
  EXPECT_FALSE(FileExists(dropped));
  EXPECT_EQ(ReadWholeFile(kept).size(), 5u);
}

TEST(FileAccess, ReadSeekAndSize) {
  TempDir dir;
  std::string name = dir.File("data.bin");
  ASSERT_TRUE(test::WriteWholeFile(name, "0123456789"));
  FileAccess f;
  ASSERT_TRUE(f.OpenExisting(name.c_str(), nullptr));
  EXPECT_FALSE(f.WasCreated());
  EXPECT_EQ(f.SizeOfFile(), 10u);
  EXPECT_EQ(f.CurrentPosition(), 0u);
  char buffer[16] = {};
  EXPECT_EQ(f.ReadBytes(buffer, 4), 4);
  // From 4 back 3 is position 1. Two before the end of 10 bytes is position 8, which holds '8';
  // one byte is then left, so the read of 16 returns 1 and the next one 0.
  EXPECT_TRUE(f.MoveTo(-3, os::SeekOrigin::Current));
  EXPECT_EQ(f.CurrentPosition(), 1u);
  EXPECT_TRUE(f.MoveTo(-2, os::SeekOrigin::End));
  EXPECT_EQ(f.ReadOneByte(), '8');
  EXPECT_EQ(f.ReadBytes(buffer, 16), 1);
  EXPECT_EQ(f.ReadBytes(buffer, 16), 0);
  // At the end of the file the result is 0, the same as for a zero byte in the data.
  EXPECT_EQ(f.ReadOneByte(), 0);
  {
    PositionGuard guard(f);
    f.MoveTo(3);
  }
  EXPECT_EQ(f.CurrentPosition(), 10u);
  EXPECT_TRUE(f.CloseFile());
}

// The read buffer serves the same bytes and positions as plain reads, over
// reads of every size, seeks inside and outside the buffered stretch, past
// the end, writes in between and a reopen.
TEST(FileAccess, BufferedReadsMatchPlainReads) {
  TempDir dir;
  std::string name = dir.File("data.bin");
  std::string data(300000, 0);
  uint32_t seed = 7;
  for (char& c : data) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  ASSERT_TRUE(test::WriteWholeFile(name, data));
  FileAccess plain, buffered;
  ASSERT_TRUE(plain.OpenExisting(name.c_str(), nullptr, true, true));
  ASSERT_TRUE(buffered.OpenExisting(name.c_str(), nullptr, true, true));
  buffered.UseReadBuffer();
  std::vector<char> a(200000), b(200000);
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE(step);
    // Drops the low 8 bits, which repeat quickly in a generator of this kind. Remainders 0 to 3
    // pick a seek or a write, 4 to 7 a read, with 7 allowing the large sizes.
    uint32_t r = (seed = seed * 1103515245u + 12345u) >> 8;
    switch (r % 8) {
      case 0: {
        // Targets run to just under 320,000, beyond the file's initial 300,000 bytes.
        int64_t to = static_cast<int64_t>(r % 320000);
        ASSERT_EQ(plain.TryMoveTo(to), buffered.TryMoveTo(to));
        break;
      }
      case 1: {
        int64_t by = static_cast<int64_t>(r % 2000) - 1000;
        // Keeps the target from going below the start of the file; the position is unsigned and
        // has to be cast first for the sum to become negative.
        if (static_cast<int64_t>(plain.CurrentPosition()) + by < 0) by = 0;
        ASSERT_EQ(plain.TryMoveTo(by, os::SeekOrigin::Current), buffered.TryMoveTo(by, os::SeekOrigin::Current));
        break;
      }
      case 2:
        ASSERT_EQ(plain.TryMoveTo(-static_cast<int64_t>(r % 100), os::SeekOrigin::End),
                  buffered.TryMoveTo(-static_cast<int64_t>(r % 100), os::SeekOrigin::End));
        break;
      case 3: {
        // A write changes what later reads see, in both.
        char byte = static_cast<char>(r);
        // Both objects have the same file open at the same position, so the second write repeats
        // the first. A buffer that kept the old byte would show up in a later comparison.
        plain.WriteBytes(&byte, 1);
        buffered.WriteBytes(&byte, 1);
        break;
      }
      default: {
        int32_t size = static_cast<int32_t>(r % 8 == 7 ? r % 200000 : r % 300);
        int32_t got = plain.ReadBytes(a.data(), size);
        ASSERT_EQ(buffered.ReadBytes(b.data(), size), got);
        // A failed read returns -1, which as size_t would be a huge length.
        ASSERT_EQ(0, memcmp(a.data(), b.data(), static_cast<size_t>(got > 0 ? got : 0)));
        break;
      }
    }
    ASSERT_EQ(plain.CurrentPosition(), buffered.CurrentPosition());
    if (step == 1500) {
      ASSERT_TRUE(buffered.CloseFile());
      ASSERT_TRUE(buffered.OpenExisting(name.c_str(), nullptr, true, true));
      // A reopened file starts at position 0, so the plain one has to follow.
      ASSERT_TRUE(plain.TryMoveTo(0));
    }
  }
  EXPECT_EQ(plain.SizeOfFile(), buffered.SizeOfFile());
}

TEST(FileAccess, CloseCountAndGuardAfterClose) {
  TempDir dir;
  std::string name = dir.File("g.bin");
  ASSERT_TRUE(test::WriteWholeFile(name, "abc"));
  FileAccess f;
  EXPECT_TRUE(f.CloseFile());  // nothing open: true, and counted
  EXPECT_EQ(f.CloseCount(), 1u);
  ASSERT_TRUE(f.OpenExisting(name.c_str(), nullptr));
  {
    PositionGuard guard(f);
    EXPECT_TRUE(f.CloseFile());
  }  // the guard does not touch the closed file
  EXPECT_EQ(f.CloseCount(), 2u);
  EXPECT_FALSE(f.IsOpen());
}

TEST(FileAccess, OpenFailureReportsAndCreateFailureRaisesNine) {
  ScriptedUi ui;
  ScopedUi scope(ui);
  // gErrors is shared by the tests of the process, so the code is cleared before and after.
  gErrors.ResetCode();
  TempDir dir;
  std::string missing = dir.File("missing.bin");
  FileAccess f;
  EXPECT_FALSE(f.OpenExisting(missing.c_str(), nullptr));
  EXPECT_EQ(os::LastError(), os::kErrorFileNotFound);
  EXPECT_FALSE(f.OpenExistingOrReport(missing.c_str(), nullptr));
  // One line after two failed opens: OpenExisting stays silent, and OpenExistingOrReport writes
  // the message but leaves the exit code alone.
  ASSERT_EQ(ui.ErrorLines().size(), 1u);
  EXPECT_EQ(ui.ErrorLines()[0], "Cannot open " + missing);
  EXPECT_EQ(gErrors.Code(), ExitNoError);

  std::string badFolder = dir.File("no/such/folder.bin");
  EXPECT_FALSE(f.CreateNewOrReport(badFolder.c_str(), nullptr));
  // The error of the failed create has to survive the reporting done inside the same call.
  uint32_t error = os::LastError();
  EXPECT_TRUE(error == os::kErrorPathNotFound || error == os::kErrorFileNotFound) << error;
  EXPECT_EQ(ui.ErrorLines().back(), "Cannot create " + badFolder);
  EXPECT_EQ(gErrors.Code(), ExitCreateFailed);
  gErrors.ResetCode();
}

TEST(FileAccess, PresetSizeAndEndFileHere) {
  TempDir dir;
  std::string name = dir.File("sized.bin");
  FileAccess f;
  ASSERT_TRUE(f.CreateNew(name.c_str(), nullptr));
  f.PresetSize(4096);
  EXPECT_EQ(f.SizeOfFile(), 4096u);
  EXPECT_EQ(f.CurrentPosition(), 0u);
  f.WriteBytes("ab", 2);
  // Cuts the file at the current position: 4,096 bytes become the 2 just written.
  EXPECT_TRUE(f.EndFileHere());
  EXPECT_EQ(f.SizeOfFile(), 2u);
  f.WriteBytes("", 0);
  EXPECT_TRUE(f.CloseFile());
  EXPECT_EQ(ReadWholeFile(name).size(), 2u);
}

TEST(FileAccess, CloseAllOpenRemovesCreatedAndKeepsOpened) {
  TempDir dir;
  std::string created = dir.File("created.bin"), opened = dir.File("opened.bin");
  ASSERT_TRUE(test::WriteWholeFile(opened, "x"));
  FileAccess a, b;
  ASSERT_TRUE(a.CreateNew(created.c_str(), nullptr));
  ASSERT_TRUE(b.OpenExisting(opened.c_str(), nullptr));
  EXPECT_TRUE(FileAccess::CloseAllOpen());
  EXPECT_FALSE(a.IsOpen());
  EXPECT_FALSE(b.IsOpen());
  EXPECT_FALSE(FileExists(created));
  EXPECT_TRUE(FileExists(opened));
  // CloseAllOpen also switches error reporting off on the file.
  EXPECT_FALSE(a.ReportsErrors());
}

TEST(FileAccess, FilesBeyondTheTableStillWork) {
  TempDir dir;
  std::string name = dir.File("many.bin");
  ASSERT_TRUE(test::WriteWholeFile(name, "x"));
  static FileAccess files[kOpenFileSlots + 1];
  for (auto& f : files) ASSERT_TRUE(f.OpenExisting(name.c_str(), nullptr));
  EXPECT_TRUE(FileAccess::CloseAllOpen());
  int stillOpen = 0;
  for (auto& f : files) stillOpen += f.IsOpen();
  EXPECT_EQ(stillOpen, 1);  // the 257th was never in the table
  // The array is static and outlives dir, so the file left open is closed here; a repeated
  // CloseFile on the others just returns true.
  for (auto& f : files) f.CloseFile();
}

// Runs in the child of a death test: one file is created and left open, another merely opened, and
// Terminate ends the process before any CloseFile.
void CreateThenTerminate(const std::string& created, const std::string& opened) {
  static FileAccess out, in;
  out.CreateNew(created.c_str(), nullptr);
  out.WriteBytes("partial", 7);
  in.OpenExisting(opened.c_str(), nullptr);
  gErrors.Terminate(ExitDataDamaged);
}

void ReadClosedHandle(const std::string& name) {
  static FileAccess f;
  f.CreateNew(name.c_str(), nullptr);
  os::FileHandle handle = f.Handle();
  os::CloseFile(handle);  // behind the object's back: its next read fails
  char buffer[4];
  f.ReadBytes(buffer, 4);
  // Reached only if the read returned; exit code 0 then makes the death test fail.
  os::ExitProcess(0);
}

// A fatal end closes every file, removes the created ones and ends the process
// with the code it was given.
TEST(FileAccessDeathTest, TerminateRemovesCreatedFiles) {
  TempDir dir;
  std::string created = dir.File("half-written.bin"), opened = dir.File("input.bin");
  ASSERT_TRUE(test::WriteWholeFile(opened, "x"));
  EXPECT_EXIT(CreateThenTerminate(created, opened), ::testing::ExitedWithCode(ExitDataDamaged), "");
  EXPECT_FALSE(FileExists(created));
  EXPECT_TRUE(FileExists(opened));
}

TEST(FileAccessDeathTest, ReadErrorEndsWithTwo) {
  TempDir dir;
  std::string name = dir.File("w.bin");
  EXPECT_EXIT(ReadClosedHandle(name), ::testing::ExitedWithCode(ExitFatalStop), "");
  // The created file was removed by the fatal end.
  EXPECT_FALSE(FileExists(name));
}

// The end of a run on one thread while another is at its file: the end waits
// until that thread is done with the handle (its bytes reach its own file, not
// one opened after a close; a FileAccess call inside that use goes on with
// it), then removes the file; the other thread's later file work waits for the
// exit, so nothing it creates afterwards survives.
enum class EndBy { Terminate, StopSignal };

std::string ReadText(const std::string& name) {
  std::vector<uint8_t> bytes = ReadWholeFile(name);
  return std::string(bytes.begin(), bytes.end());
}

void EndWhileAnotherThreadWrites(EndBy how, const std::string& busyName, const std::string& lateName,
                                 const std::string& evidence) {
  static FileAccess busy;
  if (!busy.CreateNew(busyName.c_str(), nullptr)) os::ExitProcess(90);
  busy.WriteBytes("first", 5);
  static std::atomic<bool> inUse{false};
  std::thread other([&] {
    {
      FileUse use;
      inUse = true;
      while (!FileAccess::EndHasBegun()) std::this_thread::yield();
      uint32_t written = 0;
      bool ok = busy.IsOpen() && os::WriteFile(busy.Handle(), "+late", 5, &written) && written == 5;
      busy.WriteBytes("+inner", 6);
      ok = ok && ReadText(busyName) == "first+late+inner";
      test::WriteWholeFile(evidence, ok ? "written" : "lost");
    }
    FileAccess late;
    late.CreateNew(lateName.c_str(), nullptr);
    late.CloseFile();
  });
  other.detach();
  while (!inUse) std::this_thread::yield();
  if (how == EndBy::Terminate) gErrors.Terminate(ExitDataDamaged);
#ifndef _WIN32
  EndOnStopRequest("stopped\n");
  raise(SIGTERM);
#endif
  os::ExitProcess(91);
}

TEST(FileAccessDeathTest, TheEndWaitsForAFileInUseOnAnotherThread) {
  struct Case {
    EndBy how;
    int code;
    const char* message;
  };
  std::vector<Case> cases = {{EndBy::Terminate, ExitDataDamaged, ""}};
#ifndef _WIN32
  cases.push_back({EndBy::StopSignal, 255, "stopped"});
#endif
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.how == EndBy::Terminate ? "Terminate" : "stop signal");
    TempDir dir;
    // On Windows a death test's child is a new run of this program: it finds
    // the parent's folder in the environment.
    std::string key = "KEZ_END_TEST_FOLDER_" + std::to_string(i);
    char given[kMaxPath] = {};
    std::string folder = os::GetEnvironment(key.c_str(), given, kMaxPath) ? given : dir.Path();
    os::SetEnvironment(key.c_str(), folder.c_str());
    std::string busy = folder + "/busy.bin", late = folder + "/late.bin", evidence = folder + "/evidence";
    EXPECT_EXIT(EndWhileAnotherThreadWrites(c.how, busy, late, evidence), ::testing::ExitedWithCode(c.code),
                c.message);
    os::SetEnvironment(key.c_str(), nullptr);
    EXPECT_EQ(ReadText(evidence), "written");
    EXPECT_FALSE(FileExists(busy));
    EXPECT_FALSE(FileExists(late));
  }
}

// A thread whose file call never returns (a write into a pipe nobody reads)
// does not hold the end for good: the run still ends with its code and the
// created file goes.
void EndWhileAnotherThreadIsStuck(const std::string& name) {
  static FileAccess created;
  if (!created.CreateNew(name.c_str(), nullptr)) os::ExitProcess(90);
  static std::atomic<bool> inUse{false};
  std::thread stuck([] {
    FileUse use;
    inUse = true;
    for (;;) os::Sleep(1000);
  });
  stuck.detach();
  while (!inUse) std::this_thread::yield();
  gErrors.Terminate(ExitDataDamaged);
  os::ExitProcess(91);
}

TEST(FileAccessDeathTest, TheEndDoesNotWaitForeverForAStuckCall) {
  TempDir dir;
  char given[kMaxPath] = {};
  std::string folder = os::GetEnvironment("KEZ_END_TEST_STUCK", given, kMaxPath) ? given : dir.Path();
  os::SetEnvironment("KEZ_END_TEST_STUCK", folder.c_str());
  std::string name = folder + "/stuck.bin";
  EXPECT_EXIT(EndWhileAnotherThreadIsStuck(name), ::testing::ExitedWithCode(ExitDataDamaged), "");
  os::SetEnvironment("KEZ_END_TEST_STUCK", nullptr);
  EXPECT_FALSE(FileExists(name));
}

}  // namespace
}  // namespace kez
