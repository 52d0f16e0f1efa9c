// The start dialog: set-up (script, texts, license, silent modes), Install
// (destination check, elevation, the passes around the extraction, the
// summary), Cancel and Browse, and the message area and progress that the
// extraction writes to while it runs inside the Install command.
//
// The extraction runs on this thread inside the dialog procedure, and the
// seam's pumps dispatch messages meanwhile, so the procedure is re-entered
// during Install: Cancel and repaints arrive then. Install, Browse and the
// combo box are disabled while busy.
#include "ui/win32/start_dialog.h"

#include <commctrl.h>
#include <richedit.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

#include "archive/archive_reader.h"
#include "extract/extraction_driver.h"
#include "script/install_script.h"
#include "script/setup_programs.h"
#include "script/shortcuts.h"
#include "os/process.h"
#include "ui/error_reporter.h"
#include "ui/run_settings.h"
#include "ui/text_loader.h"
#include "support/file_access.h"
#include "support/memory.h"
#include "support/path_utils.h"
#include "ui/win32/elevation.h"
#include "ui/win32/dialog_hook.h"
#include "ui/win32/prompt_dialogs.h"
#include "ui/win32/resources/dialog_ids.h"

namespace kez {

// Everything in this module meets in this one state. The passes and the extraction report through
// DialogUi, which updates it, a re-entered OnCancel changes StopState in the middle of a run, and
// OnInstall reads the outcome when each call returns. It has no lock because all of this happens
// on the dialog's thread.
StartDialogState gDialog;
HtmlTextView gMainTextView;
HtmlTextView gLicenseTextView;
HWND gLicenseWindow = nullptr;

namespace {

constexpr char kDialogName[] = "STARTDLG";
constexpr int kLineSize = 1024;
constexpr int kDestinationSize = 1024;
constexpr LPARAM kRichEditLimit = 4194304;
// Lies beyond the largest text that kRichEditLimit admits, so selecting from here to here puts the
// caret at the end whatever the area holds.
constexpr int kCaretEnd = 100000000;

// Held for as long as rich edit windows may exist, because the "RichEdit" window class is
// registered by these libraries.
HMODULE gRichEdit1 = nullptr;
HMODULE gRichEdit2 = nullptr;

void SetButtonText(int id, const char* text) {
  if (gDialog.DialogWindow) SetDlgItemTextA(gDialog.DialogWindow, id, text);
}

// Puts a rich edit in place of the placeholder edit control 103, keeping its
// rectangle and its place in the tab order; the plain edit stays when the
// rich edit cannot be made.
void ReplaceTextControl(HWND dialog) {
  HWND old = GetDlgItem(dialog, IDC_START_TEXT);
  if (old == nullptr) return;
  RECT r;
  GetWindowRect(old, &r);
  // GetWindowRect gives screen coordinates, while a child window is placed in its parent's client
  // coordinates. The rectangle is converted as two points.
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  // The old control gives up its id first, so that two children never answer to IDC_START_TEXT.
  // The failure branch below gives it back.
  SetWindowLongPtrA(old, GWLP_ID, 0);
  HWND rich = CreateWindowExA(0, "RichEdit", "",
                              WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP |
                                  ES_READONLY | ES_AUTOVSCROLL | ES_MULTILINE,
                              r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1, dialog,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_START_TEXT)),
                              GetModuleHandleA(nullptr), nullptr);
  if (rich == nullptr) {
    SetWindowLongPtrA(old, GWLP_ID, IDC_START_TEXT);
    return;
  }
  // Tab order follows the window order, so the new control is put right behind the old one while
  // that still exists to mark the place.
  SetWindowPos(rich, old, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  DestroyWindow(old);
  // A control made by hand does not get the dialog's font by itself.
  SendMessageA(rich, WM_SETFONT, SendMessageA(dialog, WM_GETFONT, 0, 0), FALSE);
  SendMessageA(rich, EM_EXLIMITTEXT, 0, kRichEditLimit);
}

// Path completion in the destination's edit field (NT 5 and later).
void SetupAutoComplete(HWND window) {
  using AutoComplete = HRESULT(WINAPI*)(HWND, DWORD);
  static AutoComplete function = nullptr;
  // Remembers that the lookup was made, so a missing function is not searched for again.
  static bool looked = false;
  if (os::WindowsNtMajorVersion() < 5) return;
  if (!looked) {
    looked = true;
    // Finds the library only when it is already loaded and takes no reference, so there is nothing
    // to free. Otherwise the field works without completion.
    HMODULE shlwapi = GetModuleHandleA("shlwapi.dll");
    if (shlwapi) function = reinterpret_cast<AutoComplete>(reinterpret_cast<void*>(GetProcAddress(shlwapi, "SHAutoComplete")));
  }
  if (function == nullptr) return;
  char className[16];
  GetClassNameA(window, className, sizeof className);
  // The caller passes a combo box, but completion attaches to an edit control, so its inner edit
  // is looked up. Without one, window becomes null and nothing is attached.
  if (lstrcmpiA(className, "EDIT") != 0) window = FindWindowExA(window, nullptr, "EDIT", nullptr);
  if (window) function(window, 0x10);
}

// The general text applies unless the exit code names one of the two special cases. The codes
// exclude each other, so the order of the tests does not matter.
void ShowSummary() {
  int id = TxtErrorsSummary;
  if (gErrors.Code() == ExitCreateFailed) id = TxtCreateSummary;
  if (gErrors.Code() == ExitDataDamaged) id = TxtCorruptSummary;
  MessageBoxA(gDialog.DialogWindow, LoadText(id), LoadText(TxtError), MB_OK | MB_ICONEXCLAMATION);
}

void OnInitDialog(HWND dialog) {
  // Must come first: the passes below reach the dialog through DialogUi, whose methods leave the
  // window alone while this handle is null.
  gDialog.DialogWindow = dialog;
  if (gSettings.DialogIcon) {
    SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(gSettings.DialogIcon));
  }
  if (gSettings.DialogBitmap) {
    SendDlgItemMessageA(dialog, IDC_START_PICTURE, STM_SETIMAGE, IMAGE_BITMAP,
                        reinterpret_cast<LPARAM>(gSettings.DialogBitmap));
  }
  ReplaceTextControl(dialog);
  SendDlgItemMessageA(dialog, IDC_START_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 100));

  HWND combo = GetDlgItem(dialog, IDC_START_DESTINATION);
  char folder[kDestinationSize];
  // The configured destination wins, then the current folder. If neither is available the field
  // starts empty.
  if (gSettings.DestinationPath[0]) {
    lstrcpynA(folder, gSettings.DestinationPath, sizeof folder);
  } else if (!os::GetCurrentFolder(folder, sizeof folder)) {
    folder[0] = 0;
  }
  SetWindowTextA(combo, folder);
  SetupAutoComplete(combo);

  // Cleared here so that the test below shows whether the archive comment or the pre-pass wrote
  // messages. The introduction would cover those, so it is shown only when there are none.
  gDialog.MessageAreaInUse = false;
  ReadArchiveComment(gSettings.ModulePath);
  // Taken after ReadArchiveComment. This one value decides both groups of passes in this method.
  bool script = gSettings.ScriptTextLength > 0;
  if (script) RunPass(Ui(), ScriptPass::PrePass);

  if (!gDialog.MessageAreaInUse) {
    // Room for six texts of up to 256 characters, each with a leading space, plus the final null:
    // 6 * 257 + 1 = 1543 bytes. lstrcatA does not check the size, so more or longer texts need a
    // larger buffer.
    char intro[6 * 257 + 1] = {};
    for (int id = TxtIntroFirst; id <= TxtIntroLast; id++) {
      lstrcatA(intro, " ");
      lstrcatA(intro, LoadText(id));
    }
    if (gSettings.SilentMode == 0) ShowText(gMainTextView, GetModuleHandleA(nullptr), GetDlgItem(dialog, IDC_START_TEXT), intro);
  }

  if (script) {
    // Runs after the introduction was shown, so a text set by the script takes its place in the
    // same view.
    RunPass(Ui(), ScriptPass::DialogPass);
    if (gSettings.DialogText != nullptr) {
      if (gSettings.SilentMode == 0) {
        ShowText(gMainTextView, GetModuleHandleA(nullptr), GetDlgItem(dialog, IDC_START_TEXT), gSettings.DialogText);
      }
      // This method releases the text even when a silent mode kept it from being shown.
      HeapFree(gSettings.DialogText);
      gSettings.DialogText = nullptr;
    }
    // Silent mode 2 still asks for the license; only mode 1 skips it. Declining ends the dialog
    // before the temp pass has run.
    if (gSettings.SilentMode != 1 && !RunLicenseDialog()) {
      gDialog.StopState = StopCancelled;
      EndDialog(dialog, 1);
      return;
    }
    RunPass(Ui(), ScriptPass::TempPass);
  }

  if (gSettings.SilentMode == 2) EnableWindow(combo, FALSE);
  if (gSettings.TempMode) {
    EnableWindow(GetDlgItem(dialog, IDC_START_BROWSE), FALSE);
    EnableWindow(combo, FALSE);
  }
  // A pass may already have stopped the run, and then Install must not start by itself. In mode 1
  // the sent command runs the whole installation inside WM_INITDIALOG, before the dialog is shown.
  // In mode 2 the posted command waits until set-up has returned and the dialog can appear.
  if (gSettings.SilentMode != 0 && gDialog.StopState == StopRunning) {
    if (gSettings.SilentMode == 1) {
      SendMessageA(dialog, WM_COMMAND, IDOK, 0);
    } else {
      PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    }
  }
  if (gDialog.FatalCloseMode) SetButtonText(IDOK, LoadText(TxtClose));
}

// The destination check of Install: true when extraction may go on; false
// after the dialog was ended (elevated copy started, or the folder box shown).
bool CheckDestination(HWND dialog, const char* destination) {
  bool accessDenied = false;
  bool ok = true;
  // A failure here does not clear ok, because the folder may be there all the same; entering it
  // below decides. The error only helps to choose between elevation and the message.
  if (!CreateParentFolders(destination, nullptr, false)) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PATH_NOT_FOUND) accessDenied = true;
  }
  if (!os::SetCurrentFolder(destination)) {
    ok = false;
    if (GetLastError() == ERROR_ACCESS_DENIED) accessDenied = true;
  }
  // Being able to enter a folder does not prove that files can be made in it, so a probe file is
  // created. Its name is relative and relies on the current folder set just above.
  if (os::WindowsNtMajorVersion() > 0 && !gSettings.AlreadyElevated && ok) {
    char probe[64];
    snprintf(probe, sizeof probe, "__tmp_kez_sfx_access_check_%u", static_cast<unsigned>(GetTickCount()));
    FileAccess file;
    // A failure is an expected answer here and must not appear as an error line.
    file.SetReportErrors(false);
    ok = file.CreateNew(probe, nullptr);
    if (!ok && GetLastError() == ERROR_ACCESS_DENIED) accessDenied = true;
  }  // the probe file goes with its object
  if (ok) return true;

  // An elevated copy does not ask for elevation again, which could repeat without end; it goes on
  // to the message box.
  if (gSettings.AlreadyElevated) accessDenied = false;
  if (accessDenied) {
    HANDLE child = nullptr;
    if (RelaunchElevated(dialog, destination, &child)) {
      gDialog.ElevatedChild = child;
    } else {
      // Elevation did not start, so the case falls through to the message like any other folder
      // that cannot be used.
      accessDenied = false;
    }
  }
  if (!accessDenied) {
    char text[kDestinationSize + 300];
    snprintf(text, sizeof text, "\"%s\"\n%s", destination, LoadText(TxtFolderNotAccessible));
    gErrors.RaiseCode(ExitNonFatal);
    MessageBoxA(dialog, text, LoadText(TxtError), MB_OK | MB_ICONEXCLAMATION);
    // Counted directly, since the message box has shown the text and the dialog is about to end.
    gDialog.ErrorLineCount++;
  }
  EndDialog(dialog, 0);
  return false;
}

void OnInstall(HWND dialog) {
  if (gDialog.ExtractionBusy) return;  // a key press that reached a disabled Install
  char destination[kMaxPath];
  GetDlgItemTextA(dialog, IDC_START_DESTINATION, destination, sizeof destination);
  // The second press, after the button has become Close. In fatal close mode StopClosing also
  // releases the loop in FatalClose, which waits for exactly that state.
  if (gDialog.RunFinished) {
    if (gDialog.FatalCloseMode) gDialog.StopState = StopClosing;
    EndDialog(dialog, 1);
    return;
  }
  if (!gDialog.FatalCloseMode) {
    HWND area = GetDlgItem(dialog, IDC_START_TEXT);
    // Errors already reported during set-up stay readable; only an area without errors is emptied.
    if (gDialog.ErrorLineCount == 0) SetWindowTextA(area, "");
    SetFocus(area);
    // Temporary mode makes its folder itself, so that nobody else can have
    // put files into it; a failure shows as a folder that is not accessible.
    if (gSettings.TempMode) CreateTempFolder(Ui(), destination);
    if (!CheckDestination(dialog, destination)) return;

    WriteSavedPath(destination, gSettings);
    // From here on Cancel is a request to stop a run. Set before the first pass, because messages
    // can be dispatched during any of the calls below.
    gDialog.ExtractionBusy = true;
    EnableWindow(GetDlgItem(dialog, IDC_START_BROWSE), FALSE);
    EnableWindow(GetDlgItem(dialog, IDC_START_DESTINATION), FALSE);
    EnableWindow(GetDlgItem(dialog, IDOK), FALSE);

    RunPass(Ui(), ScriptPass::PresetupPass);
    RunPass(Ui(), ScriptPass::DeletePass);
    RunExtraction(gSettings.ModulePath);
    RunPass(Ui(), ScriptPass::ShortcutPass);
    // Setup programs start only after a run that was not stopped, counted no error and left no
    // elevated copy at work. Even an error counted without a text, through AddErrorLine(nullptr),
    // keeps them from starting.
    if (gDialog.StopState == StopRunning && gDialog.ErrorLineCount == 0 && gDialog.ElevatedChild == nullptr) {
      RunPass(Ui(), ScriptPass::SetupPass);
    }
    EnableWindow(GetDlgItem(dialog, IDOK), TRUE);
    gDialog.ExtractionBusy = false;
  } else {
    gDialog.StopState = StopClosing;
  }

  // After errors in a run that was not stopped the dialog stays open, and the next press of the
  // button ends it through the RunFinished branch above. The window is shown explicitly because
  // silent mode 1 runs before it becomes visible.
  if (gDialog.ErrorLineCount > 0 && gDialog.StopState == StopRunning) {
    gDialog.RunFinished = true;
    SetButtonText(IDOK, LoadText(TxtClose));
    ShowWindow(dialog, SW_SHOWNORMAL);
    ShowSummary();
    SetFocus(GetDlgItem(dialog, IDOK));
  } else {
    EndDialog(dialog, 1);
  }
}

void OnCancel(HWND dialog) {
  // With errors listed, a busy run only gets StopCancelled: the dialog stays until the extraction
  // returns, and OnInstall then ends it. Without errors the state moves straight on to StopClosing
  // and the dialog ends. When idle, as after FatalClose, Cancel also closes at once.
  if (gDialog.ExtractionBusy) gDialog.StopState = StopCancelled;
  if (!gDialog.ExtractionBusy || gDialog.ErrorLineCount == 0) {
    gDialog.StopState = StopClosing;
    EndDialog(dialog, 0);
  }
}

void OnBrowse(HWND dialog) {
  char path[MAX_PATH + 1];
  if (ChooseFolder(dialog, LoadText(TxtSelectDestination), path, sizeof path)) {
    SetDlgItemTextA(dialog, IDC_START_DESTINATION, path);
  }
}

INT_PTR CALLBACK StartDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  DialogHook(dialog, message, kDialogName);
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(dialog);
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          OnInstall(dialog);
          return TRUE;
        case IDCANCEL:
          OnCancel(dialog);
          return TRUE;
        case IDC_START_BROWSE:
          OnBrowse(dialog);
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

}  // namespace

// Must run before RunStartDialog, since ReplaceTextControl needs the rich edit class and the
// dialog template may use common controls.
void InitUiLibraries() {
  gRichEdit1 = LoadLibraryA("riched32.dll");
  gRichEdit2 = LoadLibraryA("riched20.dll");
  InitCommonControls();
  HMODULE comctl = LoadLibraryA("COMCTL32.DLL");
  if (comctl) {
    using InitEx = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    // Looked up at run time because old versions of the library lack this function, and a direct
    // import would keep the module from loading there.
    auto initEx = reinterpret_cast<InitEx>(reinterpret_cast<void*>(GetProcAddress(comctl, "InitCommonControlsEx")));
    if (initEx) {
      INITCOMMONCONTROLSEX classes = {8, 0x7ff};
      initEx(&classes);
    }
    // Drops only the reference taken above; the direct call of InitCommonControls keeps the
    // library loaded.
    FreeLibrary(comctl);
  }
}

void ReleaseUiLibraries() {
  if (gRichEdit1) FreeLibrary(gRichEdit1);
  if (gRichEdit2) FreeLibrary(gRichEdit2);
  gRichEdit1 = gRichEdit2 = nullptr;
}

void RunStartDialog() {
  // A start dialog that cannot be made (no window station or display, a
  // damaged resource) has done nothing: that must not end as a success.
  INT_PTR result = DialogBoxParamA(GetModuleHandleA(nullptr), kDialogName, nullptr, StartDialogProc, 0);
  // EndStartDialog can pass on any result, -1 included. The null handle shows that OnInitDialog
  // was never reached, so the dialog really could not be made.
  if (result == -1 && gDialog.DialogWindow == nullptr) gErrors.RaiseCode(ExitFatalStop);
  gDialog.DialogWindow = nullptr;
}

void AppendMessage(bool highlight, const char* text) {
  HWND dialog = gDialog.DialogWindow;
  if (dialog == nullptr) return;
  HWND area = GetDlgItem(dialog, IDC_START_TEXT);
  // The first message takes the area over from the formatted view. Later messages are added below
  // it.
  if (!gDialog.MessageAreaInUse) {
    DestroyView(gMainTextView);
    ShowWindow(area, SW_SHOW);
    SetWindowTextA(area, "");
    gDialog.MessageAreaInUse = true;
  }
  // EM_REPLACESEL replaces the selection, so the caret goes to the end first; otherwise text the
  // user has selected would be overwritten.
  SendMessageA(area, EM_SETSEL, kCaretEnd, kCaretEnd);
  CHARFORMATA format = {};
  format.cbSize = sizeof format;
  // Starts from the default format, so that a highlighted line before this one does not colour it.
  // The mask then limits the change to weight and colour.
  SendMessageA(area, EM_GETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));
  format.dwMask = CFM_BOLD | CFM_COLOR;
  format.dwEffects &= CFE_BOLD | CFE_AUTOCOLOR;
  if (highlight) {
    format.dwEffects |= CFE_BOLD;
    // With automatic colour left on, the control would ignore crTextColor.
    format.dwEffects &= ~CFE_AUTOCOLOR;
    format.crTextColor = RGB(160, 0, 0);
  }
  SendMessageA(area, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
  SendMessageA(area, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
  SendMessageA(area, EM_SETSEL, kCaretEnd, kCaretEnd);
  // Back to plain before the line break, so the highlight ends with the text.
  if (highlight) {
    format.dwEffects = CFE_AUTOCOLOR;
    SendMessageA(area, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
  }
  SendMessageA(area, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>("\r\n"));
}

bool ChooseFolder(HWND owner, const char* title, char* path, int capacity) {
  HRESULT com = CoInitialize(nullptr);
  BROWSEINFOA info = {};
  info.hwndOwner = owner;
  info.lpszTitle = title;
  info.ulFlags = 0x41;
  bool chosen = false;
  LPITEMIDLIST item = SHBrowseForFolderA(&info);
  if (item != nullptr) {
    char buffer[MAX_PATH + 1] = {};
    // Items such as virtual folders have no file system path; they count as not chosen, and path
    // stays unchanged.
    if (SHGetPathFromIDListA(item, buffer) && buffer[0]) {
      lstrcpynA(path, buffer, capacity);
      chosen = true;
    }
    // The shell hands the item list over to the caller, who frees it with the COM task allocator.
    CoTaskMemFree(item);
  }
  // Each successful CoInitialize needs its counterpart, including the one that reports COM as
  // already initialized. A failed one must not be balanced.
  if (SUCCEEDED(com)) CoUninitialize();
  return chosen;
}

int ProgressPercent(uint64_t total64, uint64_t done64) {
  // The low 32 bits of both take part. The product is formed in 64 bits, so
  // the values need no scaling down first (which would make half of 6,000,000
  // show as 49 %).
  uint32_t total = static_cast<uint32_t>(total64);
  uint32_t done = static_cast<uint32_t>(done64);
  if (total == 0) return 0;
  // Keeps the result within the bar's range of 0 to 100.
  if (done > total) return 100;
  // Rounds down: 2 of 3 gives 200 / 3 = 66, so 100 appears only when done has reached total.
  return static_cast<int>(static_cast<uint64_t>(done) * 100 / total);
}

void PumpWindowMessage() {
  MSG msg;
  // GetMessageA would wait on an empty queue, so the queue is looked at first. The handler runs
  // before this method returns, which lets a caller test StopState right afterwards.
  if (PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
    if (GetMessageA(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}

void DialogUi::AddErrorLine(const char* text) {
  // Null counts an error that was shown elsewhere, while an empty text adds neither a line nor to
  // the count.
  if (text == nullptr) {
    gDialog.ErrorLineCount++;
    return;
  }
  if (text[0] == 0) return;
  char line[kLineSize];
  lstrcpynA(line, text, sizeof line);
  AppendMessage(true, line);
  gDialog.ErrorLineCount++;
}

void DialogUi::AddInfoLine(const char* text) {
  char line[kLineSize];
  lstrcpynA(line, text, sizeof line);
  AppendMessage(false, line);
}

bool DialogUi::ShowFileStart(const char* name, bool skipped) {
  char line[kLineSize];
  snprintf(line, sizeof line, skipped ? "Skipping %s" : "Extracting %s", name);
  AddInfoLine(line);
  // Pumped before the state is read, so that a waiting click on Cancel can already stop this file.
  PumpWindowMessage();
  return gDialog.StopState == StopRunning;
}

void DialogUi::ShowVolumeStart(char commandLetter, const char* volumeName) {
  if (commandLetter != 'X') return;
  char line[kLineSize];
  snprintf(line, sizeof line, "Extracting from %s", NamePartOf(volumeName));
  AddInfoLine(line);
}

void DialogUi::UpdateProgress(uint64_t total, uint64_t done, uint64_t, uint64_t) {
  if (gDialog.DialogWindow) {
    SendDlgItemMessageA(gDialog.DialogWindow, IDC_START_PROGRESS, PBM_SETPOS,
                        static_cast<WPARAM>(ProgressPercent(total, done)), 0);
  }
  // Also gives Cancel and repaints a chance while one large file is being written.
  PumpWindowMessage();
}

void DialogUi::FatalClose() {
  gDialog.RunFinished = true;
  HWND dialog = gDialog.DialogWindow;
  if (dialog) SetDlgItemTextA(dialog, IDOK, LoadText(TxtClose));
  // While busy, OnInstall would ignore the Close button and OnCancel could hold the dialog open.
  gDialog.ExtractionBusy = false;
  gDialog.FatalCloseMode = true;
  // Without a dialog nobody could press Close, and the loop below would wait for ever.
  if (dialog == nullptr) return;
  EnableWindow(GetDlgItem(dialog, IDOK), TRUE);
  ShowWindow(dialog, SW_SHOWNORMAL);
  // With no script and no messages there is nothing to read. The sent command reaches OnInstall,
  // which finds RunFinished set, stores StopClosing and ends the dialog, so the loop is not
  // entered.
  if (gSettings.ScriptTextLength <= 0 && !gDialog.MessageAreaInUse) {
    SendMessageA(dialog, WM_COMMAND, IDOK, 0);
  }
  // The user reads the messages and presses Close (Return) or Cancel.
  while (gDialog.StopState != StopClosing) {
    MSG msg;
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      // Sleeps until a message arrives instead of spinning on the empty queue.
      WaitMessage();
      continue;
    }
    if (GetMessageA(&msg, nullptr, 0, 0) <= 0) break;
    // The dialog's own modal loop is suspended beneath this call, so Return, Escape and Tab work
    // only if they are handled here.
    if (IsWindow(dialog) && IsDialogMessageA(dialog, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

MessageBoxResult DialogUi::ShowMessageBox(const char* text, const char* caption, MessageBoxKind kind) {
  UINT flags = MB_OK | MB_ICONEXCLAMATION;
  if (kind == MessageBoxKind::RetryCancel) flags = MB_RETRYCANCEL | MB_ICONEXCLAMATION;
  if (kind == MessageBoxKind::YesNo) flags = MB_YESNO | MB_ICONQUESTION;
  switch (MessageBoxA(gDialog.DialogWindow, text, caption, flags)) {
    case IDOK: return MessageBoxResult::Ok;
    case IDCANCEL: return MessageBoxResult::Cancel;
    case IDRETRY: return MessageBoxResult::Retry;
    case IDYES: return MessageBoxResult::Yes;
    case IDNO: return MessageBoxResult::No;
    // MessageBoxA returns 0 when the box cannot be shown.
    default: return MessageBoxResult::Failed;
  }
}

void DialogUi::SetDestinationText(const char* path) {
  if (gDialog.DialogWindow) SetDlgItemTextA(gDialog.DialogWindow, IDC_START_DESTINATION, path);
}

void DialogUi::AddDestinationChoice(const char* path) {
  if (gDialog.DialogWindow) {
    SendDlgItemMessageA(gDialog.DialogWindow, IDC_START_DESTINATION, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(path));
  }
}

void DialogUi::SetDialogTitle(const char* title) {
  if (gDialog.DialogWindow) SetWindowTextA(gDialog.DialogWindow, title);
}

void DialogUi::SetLicenseTitle(const char* title) {
  if (gLicenseWindow) SetWindowTextA(gLicenseWindow, title);
}

bool DialogUi::HideDialogForWait() {
  // False also means that the dialog was hidden already, as in silent mode 1, so a caller can tell
  // whether there is anything to show again.
  if (gDialog.DialogWindow == nullptr || !IsWindowVisible(gDialog.DialogWindow)) return false;
  ShowWindow(gDialog.DialogWindow, SW_HIDE);
  return true;
}

void DialogUi::ShowDialogAgain() {
  if (gDialog.DialogWindow) ShowWindow(gDialog.DialogWindow, SW_SHOWNORMAL);
}

void DialogUi::EndStartDialog(int result) {
  // Only marks the dialog as ended; RunStartDialog returns after the running handler has finished.
  if (gDialog.DialogWindow) EndDialog(gDialog.DialogWindow, result);
}

}  // namespace kez
