// Pieces of the module's window side that can be checked without a dialog:
// the password hand-over to an elevated copy, the progress percentage and
// the grouping of sizes.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <thread>

#include "ui/win32/elevation.h"
#include "ui/win32/prompt_dialogs.h"
#include "ui/win32/start_dialog.h"

namespace kez {
namespace {

TEST(PasswordHandOver, ReachesTheReaderOnceAndOnlyThroughThePipe) {
  SecretPipe pipe;
  ASSERT_TRUE(CreateSecretPipe(pipe));
  ASSERT_EQ(strncmp(pipe.name, "\\\\.\\pipe\\kezsfx-", 16), 0) << pipe.name;
  std::string name = pipe.name;
  // A second server of the same name is refused: nobody can stand in for us.
  HANDLE twin = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 256, 256, 0, nullptr);
  EXPECT_EQ(twin, INVALID_HANDLE_VALUE);
  if (twin != INVALID_HANDLE_VALUE) CloseHandle(twin);

  char received[128] = "unchanged";
  bool ok = false;
  std::thread reader([&] { ok = ReceiveSecret(name.c_str(), received, sizeof received); });
  EXPECT_TRUE(SendSecret(pipe, "p\xe4ss word \"quoted\"", nullptr, 10000));
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_STREQ(received, "p\xe4ss word \"quoted\"");

  // Read once: the pipe is gone afterwards.
  char again[128] = "x";
  EXPECT_FALSE(ReceiveSecret(name.c_str(), again, sizeof again));
  EXPECT_STREQ(again, "");
}

TEST(PasswordHandOver, ReaderOnlyOpensPipes) {
  char path[MAX_PATH];
  GetTempPathA(sizeof path, path);
  std::string file = std::string(path) + "kez-not-a-pipe.txt";
  HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written;
  WriteFile(h, "\x05secret", 7, &written, nullptr);
  CloseHandle(h);
  char out[128] = "x";
  EXPECT_FALSE(ReceiveSecret(file.c_str(), out, sizeof out));
  EXPECT_STREQ(out, "");
  DeleteFileA(file.c_str());
}

TEST(StartDialogParts, ProgressPercent) {
  struct Case {
    uint64_t total, done;
    int percent;
  } cases[] = {
      {6000000, 3000000, 50}, {0, 0, 0},   {0, 10, 0},           {100, 150, 100},
      {100, 33, 33},          {1000, 999, 99}, {0x100000000ull + 50, 25, 50},  // low 32 bits only
      {2000000000u, 1000000000u, 50}, {4000000000u, 4000000000u, 100}, {4000000000u, 39999999u, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressPercent(c.total, c.done), c.percent) << c.total << " " << c.done;
  }
}

TEST(PromptParts, SizesGroupedByThree) {
  struct Case {
    uint64_t value;
    char separator;
    const char* text;
  } cases[] = {
      {0, ',', "0"},     {999, ',', "999"},         {1000, ',', "1,000"},
      {1234567, ',', "1,234,567"}, {1234567, '.', "1.234.567"}, {1234567, 0, "1234567"},
      {100000, ' ', "100 000"},
  };
  for (const Case& c : cases) {
    char out[32];
    FormatGrouped(c.value, c.separator, out, sizeof out);
    EXPECT_STREQ(out, c.text);
  }
}

}  // namespace
}  // namespace kez
