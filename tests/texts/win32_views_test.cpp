// The text view and the dialog hook on real windows (Windows and Wine only).
#ifdef _WIN32
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/resources.h"
#include "support/memory.h"
#include "ui/dialog_texts.h"
#include "ui/win32/dialog_hook.h"
#include "ui/win32/html_text_view.h"

namespace kez {
namespace {

constexpr char kTestDialog[] = "TESTDLG";
constexpr int kEditId = 103;
constexpr int kButtonId = 1;

// An in-memory dialog template: caption "Setup", a multi-line edit control
// and an "Install" button, 8-point font.
class DialogTemplate {
 public:
  DialogTemplate() {
    Dword(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    Dword(0);
    Word(2);  // items
    Word(10), Word(10), Word(200), Word(120);
    Word(0), Word(0);  // no menu, default class
    Text(L"Setup");
    Word(8);
    Text(L"MS Shell Dlg");
    Item(ES_MULTILINE | ES_READONLY | WS_BORDER | WS_CHILD | WS_VISIBLE, 10, 10, 180, 80, kEditId, 0x0081,
         L"placeholder");
    Item(BS_DEFPUSHBUTTON | WS_CHILD | WS_VISIBLE, 130, 96, 60, 14, kButtonId, 0x0080, L"Install");
  }
  const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void Word(uint16_t w) { words_.push_back(w); }
  void Dword(uint32_t d) { Word(uint16_t(d & 0xFFFF)), Word(uint16_t(d >> 16)); }
  void Text(const wchar_t* text) {
    do Word(uint16_t(*text)); while (*text++ != 0);
  }
  void Item(uint32_t style, int x, int y, int cx, int cy, int id, uint16_t atom, const wchar_t* text) {
    if (words_.size() % 2 != 0) Word(0);  // items start on a 4-byte boundary
    Dword(style);
    Dword(0);
    Word(uint16_t(x)), Word(uint16_t(y)), Word(uint16_t(cx)), Word(uint16_t(cy));
    Word(uint16_t(id));
    Word(0xFFFF), Word(atom);
    Text(text);
    Word(0);  // no creation data
  }
  std::vector<uint16_t> words_;
};

INT_PTR CALLBACK HookedProc(HWND dialog, UINT message, WPARAM, LPARAM) {
  DialogHook(dialog, message, kTestDialog);
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

HWND OpenDialog() {
  static DialogTemplate dialogTemplate;
  return ::CreateDialogIndirectParamA(::GetModuleHandleA(nullptr), dialogTemplate.Get(), nullptr,
                                      HookedProc, 0);
}

std::string WindowText(HWND window) {
  char text[1024];
  ::GetWindowTextA(window, text, sizeof text);
  return text;
}

// The window's own visibility (the test dialog itself is never shown).
bool Shown(HWND window) { return (::GetWindowLongPtrA(window, GWL_STYLE) & WS_VISIBLE) != 0; }

RECT ChildRect(HWND dialog, int id) {
  RECT r{};
  HWND child = ::GetDlgItem(dialog, id);
  ::GetWindowRect(child, &r);
  ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::string Record(const char* context, const char* text, const char* value) {
  char line[512];
  snprintf(line, sizeof line, "%08x=\"%s\"\n", DialogTextKey(kDialogTextKind, context, text), value);
  return line;
}

// Makes `block` the process's messages block for one test.
class WithMessages {
 public:
  explicit WithMessages(const std::string& records) {
    std::string block = std::string(3, '*') + "messages" + std::string(2, '*') + "\n" + records;
    char* text = static_cast<char*>(HeapAllocate(block.size() + 1));
    memcpy(text, block.data(), block.size());
    uint32_t length = ProcessMessagesBlock(text, uint32_t(block.size()));
    AdoptDialogTexts(gDialogTexts, text, length, false);
  }
  ~WithMessages() {
    FreeDialogTexts(gDialogTexts);
    gDialogTexts.rightToLeft = false;
  }
};

TEST(DialogHookTest, WithoutBlockNothingChanges) {
  HWND plain = OpenDialog();
  ASSERT_NE(plain, nullptr);
  RECT client{};
  ::GetClientRect(plain, &client);
  RECT edit = ChildRect(plain, kEditId);
  EXPECT_EQ(WindowText(plain), "Setup");
  EXPECT_EQ(WindowText(::GetDlgItem(plain, kButtonId)), "Install");
  EXPECT_EQ(::GetWindowLongPtrA(plain, GWL_EXSTYLE) & WS_EX_LAYOUTRTL, 0);
  ::DestroyWindow(plain);

  // The same dialog with a block that has no record for it.
  WithMessages messages(Record("OTHERDLG", "Install", "Elsewhere"));
  HWND again = OpenDialog();
  RECT clientAgain{};
  ::GetClientRect(again, &clientAgain);
  RECT editAgain = ChildRect(again, kEditId);
  EXPECT_EQ(WindowText(::GetDlgItem(again, kButtonId)), "Install");
  EXPECT_EQ(clientAgain.right, client.right);
  EXPECT_EQ(editAgain.left, edit.left);
  EXPECT_EQ(editAgain.right, edit.right);
  ::DestroyWindow(again);
}

TEST(DialogHookTest, TranslatesAndScales) {
  HWND plain = OpenDialog();
  RECT client{};
  ::GetClientRect(plain, &client);
  RECT edit = ChildRect(plain, kEditId);
  RECT button = ChildRect(plain, kButtonId);
  ::DestroyWindow(plain);

  WithMessages messages(Record(kTestDialog, "Setup", "Einrichtung") +
                        Record(kTestDialog, "Install", "Installieren") +
                        Record(kTestDialog, "", "150*100"));
  HWND dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(WindowText(dialog), "Einrichtung");
  EXPECT_EQ(WindowText(::GetDlgItem(dialog, kButtonId)), "Installieren");
  EXPECT_EQ(WindowText(::GetDlgItem(dialog, kEditId)), "placeholder");

  RECT scaled{};
  ::GetClientRect(dialog, &scaled);
  EXPECT_NEAR(scaled.right, client.right * 3 / 2, 2);
  EXPECT_NEAR(scaled.bottom, client.bottom, 2);
  RECT editScaled = ChildRect(dialog, kEditId);
  RECT buttonScaled = ChildRect(dialog, kButtonId);
  // Positions and widths grow by half (within the rounding of the frame
  // arithmetic); heights and tops stay.
  EXPECT_NEAR(editScaled.left, edit.left * 3 / 2, 3);
  EXPECT_NEAR(editScaled.right - editScaled.left, (edit.right - edit.left) * 3 / 2, 3);
  EXPECT_NEAR(buttonScaled.left, button.left * 3 / 2, 3);
  EXPECT_NEAR(buttonScaled.top, button.top, 2);
  EXPECT_NEAR(buttonScaled.bottom - buttonScaled.top, button.bottom - button.top, 2);
  EXPECT_LE(buttonScaled.right, scaled.right);
  ::DestroyWindow(dialog);
}

TEST(DialogHookTest, MirrorsAndKeepsControlsInsideWhenScaled) {
  HWND plain = OpenDialog();
  RECT edit = ChildRect(plain, kEditId);
  RECT client{};
  ::GetClientRect(plain, &client);
  ::DestroyWindow(plain);

  WithMessages messages(Record("LTR", "LTR", "RTL") + Record(kTestDialog, "", "150*100"));
  ASSERT_TRUE(gDialogTexts.rightToLeft);
  HWND dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(::GetWindowLongPtrA(dialog, GWL_EXSTYLE) & WS_EX_LAYOUTRTL, 0);
  // The controls are created after the font message, so they inherit it.
  EXPECT_NE(::GetWindowLongPtrA(::GetDlgItem(dialog, kEditId), GWL_EXSTYLE) & WS_EX_LAYOUTRTL, 0);

  // In mirrored client coordinates the edit keeps its (scaled) distance from
  // the leading edge.
  RECT scaled{};
  ::GetClientRect(dialog, &scaled);
  RECT editScaled = ChildRect(dialog, kEditId);
  int left = std::min(editScaled.left, editScaled.right);
  int right = std::max(editScaled.left, editScaled.right);
  EXPECT_NEAR(left, edit.left * 3 / 2, 3);
  EXPECT_NEAR(right - left, (edit.right - edit.left) * 3 / 2, 3);
  EXPECT_LE(right, scaled.right);
  ::DestroyWindow(dialog);
}

// The browser's host object: one object behind four interfaces, counted
// references, and the fixed answers the browser relies on.
TEST(BrowserSiteTest, InterfacesAndAnswers) {
  HWND dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  IOleClientSite* site = NewBrowserSite(dialog);
  ASSERT_NE(site, nullptr);

  EXPECT_EQ(site->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(site->QueryInterface(IID_IOleObject, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  IUnknown* unknown = nullptr;
  IOleInPlaceSite* inPlace = nullptr;
  IOleInPlaceFrame* frame = nullptr;
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(site->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  ASSERT_EQ(site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace)), S_OK);
  ASSERT_EQ(inPlace->QueryInterface(IID_IOleInPlaceFrame, reinterpret_cast<void**>(&frame)), S_OK);
  ASSERT_EQ(frame->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(site));
  // Every table leads back to the same object.
  IOleClientSite* back = nullptr;
  ASSERT_EQ(dispatch->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, site);
  EXPECT_EQ(site->AddRef(), 7u);  // 1 + the five interfaces asked for + this one
  EXPECT_EQ(site->Release(), 6u);

  EXPECT_EQ(site->ShowObject(), S_OK);
  EXPECT_EQ(site->GetContainer(nullptr), E_NOINTERFACE);
  EXPECT_EQ(site->SaveObject(), E_NOTIMPL);
  HWND window = nullptr;
  EXPECT_EQ(inPlace->GetWindow(&window), S_OK);
  EXPECT_EQ(window, dialog);
  EXPECT_EQ(inPlace->CanInPlaceActivate(), S_OK);
  EXPECT_EQ(inPlace->Scroll(SIZE{1, 1}), E_NOTIMPL);

  IOleInPlaceFrame* contextFrame = nullptr;
  IOleInPlaceUIWindow* document = reinterpret_cast<IOleInPlaceUIWindow*>(1);
  RECT position{}, clip{};
  OLEINPLACEFRAMEINFO info{};
  ASSERT_EQ(inPlace->GetWindowContext(&contextFrame, &document, &position, &clip, &info), S_OK);
  RECT client{};
  ::GetClientRect(dialog, &client);
  EXPECT_EQ(contextFrame, frame);
  EXPECT_EQ(document, nullptr);
  EXPECT_TRUE(::EqualRect(&position, &client));
  EXPECT_TRUE(::EqualRect(&clip, &client));
  EXPECT_EQ(info.cb, 20u);
  EXPECT_EQ(info.hwndFrame, dialog);
  EXPECT_EQ(info.cAccelEntries, 0u);
  contextFrame->Release();

  EXPECT_EQ(frame->SetStatusText(nullptr), S_OK);
  EXPECT_EQ(frame->TranslateAccelerator(nullptr, 0), S_OK);
  EXPECT_EQ(frame->InsertMenus(nullptr, nullptr), E_NOTIMPL);

  LPOLESTR names[2] = {const_cast<LPOLESTR>(L"a"), const_cast<LPOLESTR>(L"b")};
  DISPID ids[2] = {7, 7};
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  EXPECT_EQ(dispatch->Invoke(0, IID_NULL, 0, 0, nullptr, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);

  back->Release();
  dispatch->Release();
  frame->Release();
  inPlace->Release();
  unknown->Release();
  ::DestroyWindow(dialog);
  // The host window is gone: no window to hand out.
  EXPECT_EQ(inPlace->GetWindow(&window), S_FALSE);
  EXPECT_EQ(site->Release(), 0u);
}

// The program's own dialog resources are found by name (a dialog named "RTL"
// mirrors every dialog).
TEST(DialogResources, FoundByName) {
  EXPECT_TRUE(os::HasDialogResource("KEZTESTDLG"));
  EXPECT_FALSE(os::HasDialogResource("RTL"));
}

// The module searches its own file for the messages block and its archive:
// neither marker may stand in its code or data.
TEST(ModuleFile, HoldsNeitherMarker) {
  const char* dir = getenv("KEZ_TEST_BINARY_DIR");
  if (dir == nullptr) GTEST_SKIP() << "KEZ_TEST_BINARY_DIR not set";
  std::string path = std::string(dir) + "/src/kezsfx.exe";
  FILE* file = fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr) << path;
  std::string bytes;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  fclose(file);
  ASSERT_GT(bytes.size(), 10000u);
  EXPECT_EQ(bytes.find(std::string(3, '*') + "messages" + std::string(2, '*')), std::string::npos);
  EXPECT_EQ(bytes.find(std::string("Kez!\x1a\x07", 6)), std::string::npos);
}

// Without the browser's HTML engine (the test prefix has none) the view falls
// back to plain text in the placeholder.
TEST(HtmlTextViewTest, FallsBackToPlainTextInThePlaceholder) {
  HWND dialog = OpenDialog();
  ASSERT_NE(dialog, nullptr);
  HWND placeholder = ::GetDlgItem(dialog, kEditId);
  {
    HtmlTextView view;
    bool shown = ShowText(view, ::GetModuleHandleA(nullptr), placeholder,
                          "<p>Welcome</p>to the <b>setup</b> &amp; more<br>Press Install");
    if (shown) {
      // A system with a browser: the view covers the placeholder.
      EXPECT_NE(view.window, nullptr);
      EXPECT_FALSE(Shown(placeholder));
      char name[64];
      ::GetClassNameA(view.window, name, sizeof name);
      EXPECT_STREQ(name, "KezHtmlClassName");
      DestroyView(view);
      EXPECT_EQ(view.window, nullptr);
    } else {
      EXPECT_EQ(view.window, nullptr);
      EXPECT_TRUE(Shown(placeholder));
      EXPECT_EQ(WindowText(placeholder), "Welcome\r\n\r\nto the setup more\r\nPress Install");
    }
    EXPECT_TRUE(view.oleInitialized);

    // A second text replaces the first; a plain one keeps its paragraphs.
    if (!ShowText(view, ::GetModuleHandleA(nullptr), placeholder, "one  two\r\n\r\nthree")) {
      EXPECT_EQ(WindowText(placeholder), "one two\r\nthree");
    }
  }
  ::DestroyWindow(dialog);
}

}  // namespace
}  // namespace kez
#endif
