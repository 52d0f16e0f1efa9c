// Installers made from the module, driven through their dialogs under a real
// display: every test starts the installer as its own process, answers its
// windows like a user and checks the files it leaves and its exit code.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "gui_driver.h"
#include "ui/win32/resources/dialog_ids.h"

namespace kez::test {
namespace {

// The start dialog's caption when neither a script nor a messages block replaces it. Tests that
// set their own title wait for that one instead, and the translated test hashes this same text as
// part of a key, so the two must change together.
constexpr char kStartTitle[] = "Doxpan self-extracting archive";

// Builds the string from the byte range, not from a C string, so zero bytes inside binary files
// survive the comparison.
std::string Text(const std::string& path) {
  std::vector<unsigned char> bytes = ReadWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Fills the string from a 32-bit xorshift generator, so the same size and seed give the same bytes
// in every run. The + 1 matters for seed 0: xorshift can never leave a zero state. Seed 0 starts
// with x = 1, which the three shifts turn into 0x2001, 0x2001 and 0x42021, making the first byte
// 0x21.
std::string Pattern(size_t size, unsigned seed) {
  std::string data(size, 0);
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// Carries the wanted text into the enumeration callback and the match back out through its one
// LPARAM. The text is only borrowed, and found stays null when nothing matches.
struct EditSearch {
  const char* text;
  HWND found;
};

// Returning FALSE stops the enumeration, so the first match wins. The class name is compared
// without regard to case, and the zeroed buffer means a failed GetClassNameA simply does not
// match.
BOOL CALLBACK MatchEdit(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<EditSearch*>(data);
  char className[32] = {};
  GetClassNameA(window, className, sizeof className);
  if (lstrcmpiA(className, "Edit") == 0 && WindowText(window) == search->text) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// EnumChildWindows also visits children of children, so an edit nested inside a combo box is
// found. It returns only when the enumeration is over, which is why the search record can live on
// the stack. The result is null when no edit holds the text yet, so a caller may poll.
HWND FindEditWithText(HWND dialog, const char* text) {
  EditSearch search = {text, nullptr};
  EnumChildWindows(dialog, MatchEdit, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Gives every test its own temporary folder, a path for the installer and a destination that is
// not created here. Tests that expect nothing to be written rely on that: they check that the
// destination itself does not exist.
class InstallerTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so a build without the module reports
  // skipped tests, not failed ones.
  void SetUp() override {
    if (ModulePath().empty()) GTEST_SKIP() << "the module is not built";
    out = dir.File("out");
    setup = dir.File("setup.exe");
  }

  // Writes to the same setup path each time, so a second call within a test replaces the
  // installer. A test that needs the names of the volumes calls MakeInstaller itself.
  bool Make(const std::vector<InstallerFile>& files, const InstallerOptions& options = {}) {
    return !MakeInstaller(setup, files, options).empty();
  }

  // Starts the installer and waits for the start dialog.
  HWND StartAndShow(const std::string& arguments = "") {
    // The arguments go on as one command line, so callers put the quotes around switches that may
    // contain spaces, as in "-dC:\some folder".
    if (!run.Start(setup, arguments, dir.Path())) return nullptr;
    HWND found = run.WaitForWindow(kStartTitle);
    // Tells an installer that ended early from one whose window is merely late. The process is
    // already over here, so a wait of 0 ms is enough to get its exit code.
    if (found == nullptr && !run.Running()) {
      fprintf(stderr, "the installer ended with code %d before its window showed\n", run.Wait(0));
    }
    return found;
  }

  // Waits for a message box titled "Error" and returns its texts.
  std::string ErrorBoxText(HWND* box = nullptr) {
    // When no box comes, the text is empty and *box is null. Callers assert on the box first, so a
    // missing box is not mistaken for a wrong message.
    HWND found = run.WaitForWindow("Error");
    if (box) *box = found;
    return found ? AllControlTexts(found) : "";
  }

  // Declared before run, and so destroyed after it: the Installer object goes first, the folder
  // its process worked in last.
  TempDir dir;
  std::string out, setup;
  Installer run;
};

// The second file lies in a subfolder, so a test that reads it back also shows that folders inside
// the archive are created.
const std::vector<InstallerFile> kTwoFiles = {{"readme.txt", "Read me first.\r\n"},
                                              {"bin\\tool.dat", Pattern(20000, 1)}};

// After an install without errors the dialog closes by itself: Wait returns 0 although nothing is
// pressed after Return. Runs that end with errors can instead stay open until Close is pressed.
TEST_F(InstallerTest, ReturnInstallsIntoTheTypedFolder) {
  ASSERT_TRUE(Make(kTwoFiles));
  HWND dialog = StartAndShow();
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(ControlText(dialog, IDC_START_TEXT).find("Press Install"), std::string::npos);
  EXPECT_EQ(ControlText(dialog, IDOK), "Install");
  TypeInto(dialog, IDC_START_DESTINATION, out);
  SaveScreenshot(dialog, "start_dialog");
  PressKey(dialog, VK_RETURN);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(Text(out + "\\readme.txt"), kTwoFiles[0].data);
  EXPECT_EQ(Text(out + "\\bin\\tool.dat"), kTwoFiles[1].data);
}

// 255 is the exit code for a cancelled run. The destination is given on the command line, yet it
// must not even exist as an empty folder afterwards.
TEST_F(InstallerTest, EscapeBeforeInstallEndsCancelledWithNothingWritten) {
  ASSERT_TRUE(Make(kTwoFiles));
  HWND dialog = StartAndShow("\"-d" + out + "\"");
  ASSERT_NE(dialog, nullptr);
  PressKey(dialog, VK_ESCAPE);
  EXPECT_EQ(run.Wait(), 255);
  EXPECT_FALSE(FileExists(out));
}

TEST_F(InstallerTest, SilentModesInstallWithoutAUser) {
  ASSERT_TRUE(Make(kTwoFiles));
  for (const char* mode : {"-s", "-s1", "-s2"}) {
    SCOPED_TRACE(mode);
    // Each mode gets its own folder, such as "out-s1", so files left by an earlier pass can
    // neither satisfy the check nor raise a replace question.
    std::string target = out + mode;
    Installer silent;
    ASSERT_TRUE(silent.Start(setup, std::string(mode) + " \"-d" + target + "\"", dir.Path()));
    EXPECT_EQ(silent.Wait(), 0);
    EXPECT_EQ(Text(target + "\\bin\\tool.dat"), kTwoFiles[1].data);
  }
}

// An installer whose icon and version texts were rewritten installs as
// before, silently and through its start dialog, and the system reads its
// new version and icon.
TEST_F(InstallerTest, RewrittenIconAndVersionInstall) {
  InstallerOptions options;
  // One opaque red 32 x 32 image: header, entry, bitmap header, pixels and
  // an all-zero transparency mask.
  const int side = 32;
  // The sizes are 6 for the header, 16 for the entry, 40 for the bitmap header, 4096 for the
  // pixels and 128 for the mask, 4286 bytes in all. The mask has one bit per pixel, so a row of 32
  // takes 4 bytes.
  options.icon.assign(6 + 16 + 40 + side * side * 4 + side * 4, 0);
  uint8_t* p = options.icon.data();
  // Only the low bytes of the little-endian fields are set, since the buffer is already zero: type
  // 1 (icon), one image, 32 x 32, one plane, 32 bits per pixel.
  p[2] = 1;
  p[4] = 1;
  p[6] = p[7] = side;
  p[10] = 1;
  p[12] = 32;
  // The entry records the image's size, 40 + 4096 + 128 = 4264 bytes, and where it starts, 6 + 16
  // = 22. The pixels therefore begin at 22 + 40 = 62.
  DWORD bytes = 40 + side * side * 4 + side * 4, offset = 22;
  memcpy(p + 14, &bytes, 4);
  memcpy(p + 18, &offset, 4);
  // The height is doubled because the bitmap header inside an icon counts the colour rows and the
  // mask rows together.
  BITMAPINFOHEADER header = {sizeof header, side, 2 * side, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  memcpy(p + 22, &header, sizeof header);
  for (int i = 0; i < side * side; i++) {
    // Stored little-endian, this becomes the bytes 00 00 FF FF, that is blue, green, red and
    // alpha: opaque red.
    DWORD red = 0xFFFF0000;
    memcpy(p + 62 + 4 * i, &red, 4);
  }
  options.versionInfo = {"ProductName=Rewritten", "FileVersion=5.6.7.8"};
  ASSERT_TRUE(Make(kTwoFiles, options));

  DWORD unused = 0, size = GetFileVersionInfoSizeA(setup.c_str(), &unused);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(setup.c_str(), 0, size, block.data()));
  char* text = nullptr;
  UINT length = 0;
  // VerQueryValueA returns pointers into the block, so the vector has to outlive both text and
  // fixed.
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\ProductName", reinterpret_cast<void**>(&text),
                             &length));
  EXPECT_STREQ(text, "Rewritten");
  VS_FIXEDFILEINFO* fixed = nullptr;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  // Each half packs two parts of the version, 16 bits each: 5.6 becomes 0x00050006 and 7.8 becomes
  // 0x00070008.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00050006u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00070008u);
  // Icon 100, which the module loads for its dialogs, is the red one now.
  HMODULE image = LoadLibraryExA(setup.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  auto icon = static_cast<HICON>(LoadImageA(image, MAKEINTRESOURCEA(100), IMAGE_ICON, side, side, 0));
  ASSERT_NE(icon, nullptr);
  ICONINFO info = {};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAPINFO format = {};
  // The negative height asks for rows from the top down.
  format.bmiHeader = {sizeof(BITMAPINFOHEADER), side, -side, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::vector<DWORD> pixels(side * side);
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetDIBits(screen, info.hbmColor, 0, side, pixels.data(), &format, DIB_RGB_COLORS), side);
  ReleaseDC(nullptr, screen);
  // Looks at index 512 + 16 = 528, which is row 16, column 16. The mask drops the top byte, so
  // only the colour is compared.
  EXPECT_EQ(pixels[side * side / 2 + side / 2] & 0xFFFFFF, 0xFF0000u);
  // GetIconInfo creates both bitmaps for the caller, who must delete them. The icon was loaded
  // without LR_SHARED and has to be destroyed as well.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  FreeLibrary(image);

  Installer silent;
  ASSERT_TRUE(silent.Start(setup, "-s \"-d" + out + "\"", dir.Path()));
  EXPECT_EQ(silent.Wait(), 0);
  EXPECT_EQ(Text(out + "\\bin\\tool.dat"), kTwoFiles[1].data);

  // Installs into a second folder, so the files from the silent run above cause no replace prompt
  // and cannot stand in for this run's result.
  HWND dialog = StartAndShow("\"-d" + out + "2\"");
  ASSERT_NE(dialog, nullptr);
  SaveScreenshot(dialog, "start_dialog_rewritten_icon");
  Press(dialog, IDOK);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(Text(out + "2\\readme.txt"), kTwoFiles[0].data);
}

TEST_F(InstallerTest, PasswordPromptAndPasswordSwitch) {
  InstallerOptions options;
  options.password = "open sesame";
  ASSERT_TRUE(Make(kTwoFiles, options));
  {
    SCOPED_TRACE("typed into the prompt");
    HWND dialog = StartAndShow("\"-d" + out + "\"");
    ASSERT_NE(dialog, nullptr);
    // The installer asks for the password only after Install is pressed, and the prompt names the
    // file that needs it.
    Press(dialog, IDOK);
    HWND prompt = run.WaitForWindow("Enter password");
    ASSERT_NE(prompt, nullptr);
    EXPECT_NE(ControlText(prompt, IDC_PASSWORD_NAME).find("readme.txt"), std::string::npos);
    SaveScreenshot(prompt, "password_prompt");
    TypeInto(prompt, IDC_PASSWORD_EDIT, options.password);
    PressKey(prompt, VK_RETURN);
    EXPECT_EQ(run.Wait(), 0);
    // One prompt serves every encrypted file.
    EXPECT_EQ(Text(out + "\\bin\\tool.dat"), kTwoFiles[1].data);
  }
  {
    SCOPED_TRACE("-p");
    Installer silent;
    // The password contains a space, so the whole -p switch is quoted to arrive as one argument.
    ASSERT_TRUE(silent.Start(setup, "-s \"-popen sesame\" \"-d" + out + "2\"", dir.Path()));
    EXPECT_EQ(silent.Wait(), 0);
    EXPECT_EQ(Text(out + "2\\readme.txt"), kTwoFiles[0].data);
  }
}

TEST_F(InstallerTest, ReplacePromptAnswers) {
  std::vector<InstallerFile> files;
  // Five files collide but only four prompts are answered: "Yes to all" on d.txt must also cover
  // e.txt. Each file's content carries its name and "old" or "new", so the checks at the end show
  // which answer was applied to which file.
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) files.push_back({name, std::string("new ") + name});
  ASSERT_TRUE(Make(files));
  CreateDirectoryA(out.c_str(), nullptr);
  for (const InstallerFile& file : files) WriteWholeFile(out + "\\" + file.name, "old " + file.name);

  HWND dialog = StartAndShow("\"-d" + out + "\"");
  ASSERT_NE(dialog, nullptr);
  Press(dialog, IDOK);
  struct Step {
    const char* name;
    int button;
  };
  for (Step step : {Step{"a.txt", IDC_REPLACE_YES}, Step{"b.txt", IDC_REPLACE_NO}, Step{"c.txt", IDC_REPLACE_RENAME},
                    Step{"d.txt", IDC_REPLACE_YES_ALL}}) {
    SCOPED_TRACE(step.name);
    HWND prompt = nullptr;
    // All the prompts share one title, so the title alone could match the prompt just answered.
    // Waiting for the file name as well makes sure that the button pressed next belongs to this
    // step.
    ASSERT_TRUE(WaitUntil([&] {
      prompt = run.FindWindowNow("Confirm file replace");
      return prompt && ControlText(prompt, IDC_REPLACE_NAME).find(step.name) != std::string::npos;
    }));
    Sleep(150);
    if (step.button == IDC_REPLACE_YES) {
      // The file on disk holds "old a.txt", which is 9 characters.
      EXPECT_NE(ControlText(prompt, IDC_REPLACE_OLD_SIZE).find("9 bytes"), std::string::npos);
      EXPECT_NE(ControlText(prompt, IDC_REPLACE_OLD_TIME).find("modified on"), std::string::npos);
      SaveScreenshot(prompt, "replace_prompt");
    }
    Press(prompt, step.button);
    if (step.button == IDC_REPLACE_RENAME) {
      HWND rename = run.WaitForWindow("Rename");
      ASSERT_NE(rename, nullptr);
      // The new name is typed as a full path. The existing c.txt must keep its old text while the
      // archived one lands beside it.
      TypeInto(rename, IDC_RENAME_NEW, out + "\\c-renamed.txt");
      Press(rename, IDOK);
    }
  }
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(Text(out + "\\a.txt"), "new a.txt");
  EXPECT_EQ(Text(out + "\\b.txt"), "old b.txt");
  EXPECT_EQ(Text(out + "\\c.txt"), "old c.txt");
  EXPECT_EQ(Text(out + "\\c-renamed.txt"), "new c.txt");
  EXPECT_EQ(Text(out + "\\d.txt"), "new d.txt");
  EXPECT_EQ(Text(out + "\\e.txt"), "new e.txt");
}

TEST_F(InstallerTest, CancelDuringExtractionEnds255) {
  std::vector<InstallerFile> files;
  // 60 files of 1 MiB each keep the extraction busy long enough to be caught and cancelled midway.
  // The last one added, big59.bin, must then be absent.
  for (int i = 0; i < 60; i++) files.push_back({"big" + std::to_string(i) + ".bin", Pattern(1 << 20, i)});
  InstallerOptions options;
  options.level = 0;
  ASSERT_TRUE(Make(files, options));
  HWND dialog = StartAndShow("\"-d" + out + "\"");
  ASSERT_NE(dialog, nullptr);
  Press(dialog, IDOK);
  // The start dialog stays open during extraction and reuses its text field for progress, so this
  // text shows that the work has begun.
  ASSERT_TRUE(WaitUntil([&] { return ControlText(dialog, IDC_START_TEXT).find("Extracting") != std::string::npos; }));
  EXPECT_FALSE(ControlEnabled(dialog, IDOK));
  EXPECT_FALSE(ControlEnabled(dialog, IDC_START_BROWSE));
  Press(dialog, IDCANCEL);
  EXPECT_EQ(run.Wait(), 255);
  EXPECT_FALSE(FileExists(out + "\\big59.bin"));
}

TEST_F(InstallerTest, DamagedDataEndsInTheSummaryAndClose) {
  std::string data = Pattern(30000, 3);
  InstallerOptions options;
  options.level = 0;
  ASSERT_TRUE(Make({{"good.txt", "fine"}, {"damaged.bin", data}}, options));
  std::vector<unsigned char> bytes = ReadWholeFile(setup);
  std::string all(bytes.begin(), bytes.end());
  // Level 0 leaves the data uncompressed in the installer, so the first 64 bytes of the pattern
  // can be searched for to find where the file's data starts.
  size_t at = all.find(data.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  // Flips four bits 1000 bytes into the data. The sizes and headers stay intact, so the failure
  // shows up as a checksum error in this one file and good.txt still extracts.
  bytes[at + 1000] ^= 0x55;
  ASSERT_TRUE(WriteWholeFile(setup, bytes.data(), bytes.size()));

  HWND dialog = StartAndShow("\"-d" + out + "\"");
  ASSERT_NE(dialog, nullptr);
  PressKey(dialog, VK_RETURN);
  HWND box = nullptr;
  std::string text = ErrorBoxText(&box);
  ASSERT_NE(box, nullptr);
  EXPECT_NE(text.find("Some installation files are corrupt"), std::string::npos) << text;
  SaveScreenshot(box, "summary_box");
  PressKey(box, VK_RETURN);
  // Dismissing the box does not end the run. The OK button of the start dialog turns into Close,
  // and the messages remain readable until it is pressed.
  ASSERT_TRUE(WaitUntil([&] { return ControlText(dialog, IDOK) == "Close"; }));
  EXPECT_TRUE(WaitUntil([&] { return run.FindWindowNow("Error") == nullptr; }));
  EXPECT_NE(ControlText(dialog, IDC_START_TEXT).find("CRC failed in damaged.bin"), std::string::npos)
      << ControlText(dialog, IDC_START_TEXT);
  SaveScreenshot(dialog, "start_dialog_errors");
  Press(dialog, IDOK);
  EXPECT_EQ(run.Wait(), 3);
  EXPECT_EQ(Text(out + "\\good.txt"), "fine");
}

TEST_F(InstallerTest, DestinationThatIsAFileIsNotAccessible) {
  ASSERT_TRUE(Make(kTwoFiles));
  // A plain file takes the destination's name, so the folder cannot be created. Unlike the
  // damaged-data case, this run ends with code 1 as soon as the box is dismissed, with no Close to
  // press.
  WriteWholeFile(out, "a file where the folder should be");
  HWND dialog = StartAndShow("\"-d" + out + "\"");
  ASSERT_NE(dialog, nullptr);
  Press(dialog, IDOK);
  HWND box = nullptr;
  std::string text = ErrorBoxText(&box);
  ASSERT_NE(box, nullptr);
  EXPECT_NE(text.find("folder is not accessible"), std::string::npos) << text;
  PressKey(box, VK_RETURN);
  EXPECT_EQ(run.Wait(), 1);
}

TEST_F(InstallerTest, NextVolumePrompt) {
  std::vector<InstallerFile> files = {{"part.bin", Pattern(300000, 4)}};
  InstallerOptions options;
  options.level = 0;
  // The first volume also contains the module, so the module's size is added to leave roughly
  // 150000 bytes for the archive. The 300000 uncompressed bytes of part.bin then cannot fit into
  // one volume.
  options.volumeSize = 150000 + ReadWholeFile(ModulePath()).size();
  std::vector<std::string> volumes = MakeInstaller(setup, files, options);
  ASSERT_GE(volumes.size(), 2u);
  std::string moved = dir.File("moved.bin");
  // With the second volume under another name the installer cannot find it and has to ask. The
  // file itself stays intact, so pointing the prompt at its new place must complete the install.
  ASSERT_TRUE(MoveFileA(volumes[1].c_str(), moved.c_str()));
  // The following runs start the first volume under the name MakeInstaller reports, which need not
  // be the path that was asked for.
  setup = volumes[0];
  std::string junk = dir.File("junk.bin");
  WriteWholeFile(junk, Pattern(5000, 9));
  enum Answer { kCancel, kTyped, kBrowsed, kNotAnArchive };
  // Each answer gets a fresh process and its own folder, named after the enum value: "out0" for
  // kCancel up to "out3" for kNotAnArchive.
  for (Answer answer : {kCancel, kTyped, kBrowsed, kNotAnArchive}) {
    SCOPED_TRACE(answer);
    Installer attempt;
    std::string target = out + std::to_string(answer);
    ASSERT_TRUE(attempt.Start(setup, "\"-d" + target + "\"", dir.Path()));
    HWND dialog = attempt.WaitForWindow(kStartTitle);
    ASSERT_NE(dialog, nullptr);
    Press(dialog, IDOK);
    HWND prompt = attempt.WaitForWindow("Next volume is required");
    ASSERT_NE(prompt, nullptr);
    std::string offered = ControlText(prompt, IDC_VOLUME_NAME);
    // Compares only the part after the last backslash, such as "setup.part2.kez", so the prompt
    // may show the name with or without a folder.
    EXPECT_NE(offered.find(volumes[1].substr(volumes[1].rfind('\\') + 1)), std::string::npos) << offered;
    switch (answer) {
      case kCancel: {
        SaveScreenshot(prompt, "next_volume_prompt");
        Press(prompt, IDCANCEL);
        // The absent volume is an error line: the summary, then Close.
        HWND box = attempt.WaitForWindow("Error");
        ASSERT_NE(box, nullptr);
        PressKey(box, VK_RETURN);
        ASSERT_TRUE(WaitUntil([&] { return ControlText(dialog, IDOK) == "Close"; }));
        Press(dialog, IDOK);
        EXPECT_NE(attempt.Wait(), 0);
        break;
      }
      case kTyped:
        TypeInto(prompt, IDC_VOLUME_NAME, moved);
        Press(prompt, IDOK);
        EXPECT_EQ(attempt.Wait(), 0);
        EXPECT_EQ(Text(target + "\\part.bin"), files[0].data);
        break;
      case kBrowsed: {
        Press(prompt, IDC_VOLUME_BROWSE);
        HWND picker = attempt.WaitForWindow("Next volume");
        ASSERT_NE(picker, nullptr);
        SaveScreenshot(picker, "next_volume_browse");
        // The file name field: the edit that holds the name offered.
        HWND field = nullptr;
        // The picker's field is found by its content, not by an ID from dialog_ids.h. It is polled
        // because the window can appear before the name is filled in. The result of the wait is
        // ignored, since the assertion below checks the field itself.
        WaitUntil([&] { return (field = FindEditWithText(picker, "setup.part2.kez")) != nullptr; }, 5000);
        ASSERT_NE(field, nullptr) << AllControlTexts(picker);
        // TypeInto takes a parent and a control ID, so both are derived from the field found. Its
        // direct parent may be a combo box and not the picker.
        TypeInto(GetParent(field), GetDlgCtrlID(field), moved);
        Press(picker, IDOK);
        // Choosing a file only copies its path into the prompt. The prompt still has to be
        // confirmed before extraction goes on.
        ASSERT_TRUE(WaitUntil([&] { return ControlText(prompt, IDC_VOLUME_NAME) == moved; }))
            << ControlText(prompt, IDC_VOLUME_NAME);
        Press(prompt, IDOK);
        EXPECT_EQ(attempt.Wait(), 0);
        EXPECT_EQ(Text(target + "\\part.bin"), files[0].data);
        break;
      }
      case kNotAnArchive:
        // A fatal end: the dialog stays for the messages and Close ends the run.
        TypeInto(prompt, IDC_VOLUME_NAME, junk);
        Press(prompt, IDOK);
        ASSERT_TRUE(WaitUntil([&] { return ControlText(dialog, IDOK) == "Close"; }));
        EXPECT_NE(ControlText(dialog, IDC_START_TEXT).find("unknown format or damaged"), std::string::npos)
            << ControlText(dialog, IDC_START_TEXT);
        Press(dialog, IDOK);
        EXPECT_EQ(attempt.Wait(), 2);
        EXPECT_FALSE(FileExists(target + "\\part.bin"));
        break;
    }
  }
}

}  // namespace
}  // namespace kez::test

namespace kez::test {
namespace {

// Title= names the start dialog, License= names the licence window, and the lines between the
// braces are the licence text.
constexpr char kLicenseScript[] =
    "Title=Demo title\r\n"
    "License=Demo terms\r\n"
    "{\r\n"
    "You agree to the demo terms.\r\n"
    "}\r\n";

TEST_F(InstallerTest, ScriptTitleAndLicenseAcceptedWithReturn) {
  InstallerOptions options;
  options.script = kLicenseScript;
  ASSERT_TRUE(Make(kTwoFiles, options));
  // Starts the installer directly, because StartAndShow waits for the default title, while here
  // the licence window comes first and the script renames the start dialog.
  ASSERT_TRUE(run.Start(setup, "", dir.Path()));
  HWND license = run.WaitForWindow("Demo terms");
  ASSERT_NE(license, nullptr);
  EXPECT_NE(ControlText(license, IDC_LICENSE_TEXT).find("You agree to the demo terms."), std::string::npos)
      << AllControlTexts(license);
  EXPECT_EQ(ControlText(license, IDOK), "Accept");
  SaveScreenshot(license, "license_dialog");
  PressKey(license, VK_RETURN);
  HWND dialog = run.WaitForWindow("Demo title");
  ASSERT_NE(dialog, nullptr);
  TypeInto(dialog, IDC_START_DESTINATION, out);
  PressKey(dialog, VK_RETURN);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(Text(out + "\\readme.txt"), kTwoFiles[0].data);
}

TEST_F(InstallerTest, ScriptLicenseDeclinedWithEscapeExtractsNothing) {
  InstallerOptions options;
  options.script = kLicenseScript;
  ASSERT_TRUE(Make(kTwoFiles, options));
  ASSERT_TRUE(run.Start(setup, "\"-d" + out + "\"", dir.Path()));
  HWND license = run.WaitForWindow("Demo terms");
  ASSERT_NE(license, nullptr);
  PressKey(license, VK_ESCAPE);
  // Only a nonzero code is required here. That the destination was never created is what shows
  // that declining stops the run before extraction.
  EXPECT_NE(run.Wait(), 0);
  EXPECT_FALSE(FileExists(out));
}

TEST_F(InstallerTest, ScriptSilentModesAndText) {
  for (const char* mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    InstallerOptions options;
    // No -s switch is passed, so the silence has to come from the script alone. If a dialog or a
    // replace question appeared, nobody would answer it and Wait would time out with -1.
    options.script = std::string("Silent=") + mode + "\r\nText=Never shown\r\nOverwrite=1\r\n";
    ASSERT_TRUE(Make(kTwoFiles, options));
    std::string target = out + mode;
    CreateDirectoryA(target.c_str(), nullptr);
    WriteWholeFile(target + "\\readme.txt", "old");
    Installer silent;
    ASSERT_TRUE(silent.Start(setup, "\"-d" + target + "\"", dir.Path()));
    EXPECT_EQ(silent.Wait(), 0);
    EXPECT_EQ(Text(target + "\\readme.txt"), kTwoFiles[0].data);  // replaced without a question
  }
}

TEST_F(InstallerTest, TempModeRunsSetupFromAFolderRemovedAfterwards) {
  // The marker lies in the test's own folder, outside the temporary one, so it is still there
  // after the installer has cleaned up.
  std::string marker = dir.File("setup-ran.txt");
  InstallerOptions options;
  options.script = "TempMode\r\nSilent=1\r\nSetup=note.bat\r\n";
  // The batch file writes its current directory into the marker, which tells the test where the
  // installer had unpacked it.
  ASSERT_TRUE(Make({{"note.bat", "@echo off\r\ncd> \"" + marker + "\"\r\n"}, {"payload.txt", "data"}}, options));
  Installer temp;
  ASSERT_TRUE(temp.Start(setup, "", dir.Path()));
  EXPECT_EQ(temp.Wait(60000), 0);
  std::string folder = Text(marker);
  while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r' || folder.back() == ' ')) folder.pop_back();
  EXPECT_NE(folder.find("KezSFX"), std::string::npos) << folder;
  // An empty name counts as a failure, so a setup program that never ran cannot pass as a folder
  // that was removed.
  EXPECT_FALSE(folder.empty() || FileExists(folder)) << folder;
}

// A messages block between module and archive translates the dialog, makes it
// one and a half times as wide and mirrors it.
TEST_F(InstallerTest, MessagesBlockTranslatesScalesAndMirrors) {
  // Translations are looked up by the CRC-32 of a prefix plus the original text, written as eight
  // lowercase hex digits. The zero padding matters: a checksum of 0xab12 must read "0000ab12".
  auto key = [](const std::string& text) {
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(Crc32(text.data(), text.size())));
    return std::string(hex);
  };
  ASSERT_TRUE(Make(kTwoFiles));
  HWND plain = StartAndShow();
  ASSERT_NE(plain, nullptr);
  RECT plainRect;
  // The untranslated dialog is measured first, as the baseline for the size checks below, and then
  // cancelled.
  GetClientRect(plain, &plainRect);
  Press(plain, IDCANCEL);
  EXPECT_EQ(run.Wait(), 255);

  std::string block = "***messages***\r\n" + key("$STARTDLGInstall") + "=\"Installieren\"\r\n" +
                      key("$STARTDLGDoxpan self-extracting archive") + "=\"Selbstentpacker\"\r\n" +
                      key("$STARTDLG") + "=\"150*100\"\r\n" + key("$LTRLTR") + "=\"RTL\"\r\n";
  // The block ends with a zero byte, which has to be added separately because joining string
  // literals drops their terminators.
  block.push_back(0);
  InstallerOptions options;
  options.stubSuffix = block;
  ASSERT_TRUE(Make(kTwoFiles, options));
  Installer translated;
  ASSERT_TRUE(translated.Start(setup, "", dir.Path()));
  HWND dialog = translated.WaitForWindow("Selbstentpacker");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(ControlText(dialog, IDOK), "Installieren");
  RECT rect;
  GetClientRect(dialog, &rect);
  // "150*100" gives width and height in percent. If the plain dialog were 400 pixels wide, the
  // translated one should be about 600 at the same height. The tolerances leave room for rounding
  // to whole pixels.
  EXPECT_NEAR((rect.right - rect.left) * 100.0 / (plainRect.right - plainRect.left), 150.0, 3.0);
  EXPECT_NEAR(rect.bottom - rect.top, plainRect.bottom - plainRect.top, 2);
  EXPECT_TRUE(GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_LAYOUTRTL);
  SaveScreenshot(dialog, "start_dialog_translated");
  Press(dialog, IDCANCEL);
  EXPECT_EQ(translated.Wait(), 255);
}

}  // namespace
}  // namespace kez::test
