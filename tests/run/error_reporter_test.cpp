/*
 * Checks how errors turn into exit codes, user interface lines and retry questions, and that
 * message texts load as listed. Most reporter tests install a ScriptedUi through ScopedUi, drive
 * the shared gErrors and then read what the interface recorded. Calls that end the process run as
 * death tests, in a child process, so their exit and changed globals never reach the other tests.
 * The last part compares the text list with LoadText and with the generated resource script.
 */
#include "ui/error_reporter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "common/scripted_ui.h"
#include "os/error.h"
#include "os/process.h"
#include "ui/text_loader.h"

namespace kez {
namespace {

using test::ScopedUi;
using test::ScriptedUi;

// In these cases 1 and 255 are taken only when the code is still 0, and 2 replaces only 0 or 1.
// The other nonzero codes raised here replace whatever was there: 9 then 3 gives 3, but 3 then 2
// stays 3.
TEST(ErrorReporter, PrecedenceRule) {
  struct Case {
    int current, raised, result;
  } cases[] = {
      {3, 1, 3},     {1, 2, 2},     {3, 2, 3},   {9, 3, 3},     {255, 9, 9},   {1, 255, 1},
      {0, 255, 255}, {0, 1, 1},     {255, 1, 255}, {2, 1, 2},   {255, 2, 255}, {0, 2, 2},
      {5, 8, 8},     {8, 5, 5},     {2, 6, 6},   {1, 3, 3},
  };
  ErrorReporter reporter;
  for (const Case& c : cases) {
    // The reporter is shared by all cases. Starting again from 0 lets the first raise put the
    // current code in place.
    reporter.ResetCode();
    reporter.RaiseCode(c.current);
    reporter.RaiseCode(c.raised);
    EXPECT_EQ(reporter.Code(), c.result) << c.current << " then " << c.raised;
  }
}

TEST(ErrorReporter, LinesKeepLastErrorAndStopAfterCancel) {
  ScriptedUi ui;
  ScopedUi scope(ui);
  // Set before the report, so the check after it shows that reporting leaves the system's last
  // error untouched.
  os::SetLastError(5);
  gErrors.ReportError(LoadText(TxtCrcFailed), "a.txt");
  EXPECT_EQ(os::LastError(), 5u);
  // Empty and null messages add no line, hence the count of one below.
  gErrors.ReportError("");
  gErrors.ReportError(nullptr);
  ASSERT_EQ(ui.ErrorLines().size(), 1u);
  EXPECT_EQ(ui.ErrorLines()[0], "CRC failed in a.txt");

  // Once the run is cancelled, further reports are dropped and the count stays at one.
  ui.stopState = StopCancelled;
  gErrors.ReportError(LoadText(TxtCrcFailed), "b.txt");
  EXPECT_EQ(ui.ErrorLines().size(), 1u);
}

TEST(ErrorReporter, LongMessageIsCut) {
  ScriptedUi ui;
  ScopedUi scope(ui);
  std::string name(3000, 'n');
  // The long name goes in as an argument, not as the format. The line keeps 1,023 characters,
  // which with the terminator makes 1,024 bytes.
  gErrors.ReportError("%s", name.c_str());
  ASSERT_EQ(ui.ErrorLines().size(), 1u);
  EXPECT_EQ(ui.ErrorLines()[0].size(), 1023u);
}

TEST(TextLoader, TextsAndRotatingBuffers) {
  EXPECT_STREQ(LoadText(TxtHeaderCorrupt), "The file \"%s\" header is corrupt");
  EXPECT_STREQ(LoadText(TxtClose), "Close");
  EXPECT_STREQ(LoadText(121), "");  // no such text
  // A caller must copy a text it needs beyond seven further loads. The check holds whichever
  // buffer the first load happens to get.
  const char* first = LoadText(TxtError);
  for (int i = 0; i < 7; i++) LoadText(TxtClose);
  EXPECT_STREQ(first, "Error");  // eight buffers: still intact
  LoadText(TxtClose);
  EXPECT_STREQ(first, "Close");  // the ninth load reuses the first
  for (int id = TxtIntroFirst; id <= TxtIntroLast; id++) EXPECT_STRNE(LoadText(id), "");
}

TEST(ErrorReporter, PollUserBreakWaitsAHundredMilliseconds) {
  ScriptedUi ui;
  ScopedUi scope(ui);
  // Restarting the clock puts the next two polls inside the waiting interval, so neither pumps
  // messages. Sleeping 150 ms then passes it with a margin.
  gErrors.ResetPollClock();
  gErrors.PollUserBreak();
  gErrors.PollUserBreak();
  EXPECT_EQ(ui.pumpCount, 0);
  os::Sleep(150);
  gErrors.PollUserBreak();
  EXPECT_EQ(ui.pumpCount, 1);
}

TEST(ErrorReporterDeathTest, CancelSeenByPollEndsWith255) {
  // The first poll comes too early to look at the stop state; the second, after the sleep, sees
  // the cancel. ExitProcess(0) is reached only if that poll returns, and its code would then fail
  // the test.
  EXPECT_EXIT(
      {
        static ScriptedUi ui;
        SetUserInterface(&ui);
        gErrors.ResetCode();
        gErrors.ResetPollClock();
        gErrors.PollUserBreak();
        os::Sleep(150);
        ui.stopState = StopCancelled;
        gErrors.PollUserBreak();
        os::ExitProcess(0);
      },
      ::testing::ExitedWithCode(255), "");
}

TEST(ErrorReporterDeathTest, TerminateEndsWithItsOwnCode) {
  // A fatal read error after an earlier CRC failure ends with 2, not 3.
  EXPECT_EXIT(
      {
        gErrors.ResetCode();
        gErrors.RaiseCode(ExitDataDamaged);
        gErrors.FailOnRead("archive.kez");
      },
      ::testing::ExitedWithCode(ExitFatalStop), "");
  // A failed seek ends with the same code as a failed read.
  EXPECT_EXIT(gErrors.FailOnSeek("x"), ::testing::ExitedWithCode(ExitFatalStop), "");
}

TEST(ErrorReporterDeathTest, OutOfMemoryIsShownEvenAfterCancel) {
  // The cancel is in place before the report, yet the process must still end with the
  // out-of-memory code.
  EXPECT_EXIT(
      {
        static ScriptedUi ui;
        SetUserInterface(&ui);
        ui.stopState = StopCancelled;
        gErrors.ReportOutOfMemory();
      },
      ::testing::ExitedWithCode(ExitNoMemory), "");
}

TEST(ErrorReporter, WriteRetryAsksAndKeepsLastError) {
  ScriptedUi ui;
  ScopedUi scope(ui);
  // The answers are used up in order: Retry makes the first offer return true, Cancel makes the
  // second return false.
  ui.messageBoxAnswers = {MessageBoxResult::Retry, MessageBoxResult::Cancel};
  os::SetLastError(112);
  EXPECT_TRUE(gErrors.OfferWriteRetry("out.bin"));
  EXPECT_EQ(os::LastError(), 112u);
  EXPECT_FALSE(gErrors.OfferWriteRetry("out.bin"));
  ASSERT_EQ(ui.messageBoxes.size(), 2u);
  EXPECT_EQ(ui.messageBoxes[0], "Write error in the file out.bin. Probably the disk is full");
  EXPECT_FALSE(gErrors.OfferReadRetry("in.bin"));
}

}  // namespace
}  // namespace kez

namespace kez {
namespace {

struct StringEntry {
  int id;
  const char* text;
};
// The macro exists only around the include and turns each row of the list into an {id, text} pair,
// dropping the name. The table therefore follows the list without a second copy to maintain.
constexpr StringEntry kTextList[] = {
#define KEZ_TEXT(id, name, text) {id, text},
#include "os/string_table.inc"
#undef KEZ_TEXT
};

// Every text of the list loads as it is written there (under Wine from the
// module's compiled resources).
TEST(TextLoader, EveryTextOfTheTable) {
  for (const StringEntry& entry : kTextList) EXPECT_STREQ(LoadText(entry.id), entry.text) << entry.id;
}

// The resource script the build makes from the list carries the same texts,
// once its escapes are read back; natively this checks the script the Windows
// build compiles.
TEST(TextLoader, ResourceScriptHoldsTheList) {
  std::ifstream in(KEZ_STRINGS_RC);
  ASSERT_TRUE(in) << KEZ_STRINGS_RC;
  std::map<int, std::string> script;
  std::string line;
  while (std::getline(in, line)) {
    size_t comma = line.find(", \"");
    // Lines that are not an id with a quoted text are skipped. An empty line fails the first test,
    // so back() is never called on it.
    if (comma == std::string::npos || line.back() != '"') continue;
    // For a line reading 7, "Close" the comma is at 1 and the size is 10, so raw takes 5
    // characters from position 4: Close.
    std::string raw = line.substr(comma + 3, line.size() - comma - 4), text;
    // Undoes the escapes: a doubled quote becomes one, \n and \t become control characters, and a
    // backslash before another character yields that character.
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '"' && i + 1 < raw.size() && raw[i + 1] == '"') {
        text += '"';
        i++;
      } else if (raw[i] == '\\' && i + 1 < raw.size()) {
        char next = raw[++i];
        text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
      } else {
        text += raw[i];
      }
    }
    // stoi stops at the comma, so the whole line can be passed. A repeated id would overwrite its
    // entry and make the count below too small.
    script[std::stoi(line)] = text;
  }
  ASSERT_EQ(script.size(), std::size(kTextList));
  for (const StringEntry& entry : kTextList) {
    // Looked up with count first, because operator[] would insert an empty text for a missing id.
    ASSERT_EQ(script.count(entry.id), 1u) << entry.id;
    EXPECT_EQ(script[entry.id], entry.text) << entry.id;
  }
}

}  // namespace
}  // namespace kez
