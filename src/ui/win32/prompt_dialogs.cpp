// The prompt dialogs. Each procedure hands every message to the dialog-text
// hook first, with its resource name.
#include "ui/win32/prompt_dialogs.h"

#include <cderr.h>
#include <commdlg.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>

#include "os/file.h"
#include "os/filesystem.h"
#include "ui/run_settings.h"
#include "ui/text_loader.h"
#include "support/memory.h"
#include "support/path_utils.h"
#include "script/install_script.h"
#include "ui/win32/dialog_hook.h"
#include "ui/win32/resources/dialog_ids.h"
#include "ui/win32/start_dialog.h"

namespace kez {

namespace {

// NextVolumeProc writes up to this many characters through the pointer it is given, so a buffer
// passed to it must be at least this large.
constexpr int kNameSize = 1024;
constexpr int kRenameLimit = 80;  // 79 characters and the terminator

HINSTANCE Instance() { return GetModuleHandleA(nullptr); }

// ---- password --------------------------------------------------------------

// The name a prompt shows: the wide form where the archive has one.
struct PromptName {
  const char* name;
  const wchar16* wide;  // null or empty: the 8-bit name
};

// Without a usable wide name the 8-bit one is shown, and a null name gives an empty control.
void SetNameText(HWND dialog, int control, const PromptName& name) {
  if (os::UseWideName(name.wide)) {
    SetDlgItemTextW(dialog, control, reinterpret_cast<const wchar_t*>(name.wide));
  } else {
    SetDlgItemTextA(dialog, control, name.name ? name.name : "");
  }
}

INT_PTR CALLBACK PasswordProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogHook(dialog, message, "GETPASSWORD1");
  switch (message) {
    case WM_INITDIALOG:
      // The PromptName lives on the stack of AskPasswordDialog, which is sound because the dialog
      // is modal and ends before that function returns.
      SetNameText(dialog, IDC_PASSWORD_NAME, *reinterpret_cast<const PromptName*>(lParam));
      // One less than the buffer, so that everything the user can type fits together with the
      // terminator when OK reads it.
      SendDlgItemMessageA(dialog, IDC_PASSWORD_EDIT, EM_LIMITTEXT, kPasswordSize - 1, 0);
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        GetDlgItemTextA(dialog, IDC_PASSWORD_EDIT, gSettings.TypedPassword, kPasswordSize);
        // The typed text is removed from the control once it has been copied, so the window does
        // not hold it while the dialog closes.
        SetDlgItemTextA(dialog, IDC_PASSWORD_EDIT, "");
        EndDialog(dialog, 1);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, 0);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// ---- next volume -----------------------------------------------------------

INT_PTR CALLBACK NextVolumeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogHook(dialog, message, "ASKNEXTVOL");
  switch (message) {
    case WM_INITDIALOG:
      // Only WM_INITDIALOG brings the pointer, so it is kept in the dialog for the later commands.
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      SetDlgItemTextA(dialog, IDC_VOLUME_NAME, reinterpret_cast<const char*>(lParam));
      return TRUE;
    case WM_COMMAND: {
      char* name = reinterpret_cast<char*>(GetWindowLongPtrA(dialog, DWLP_USER));
      switch (LOWORD(wParam)) {
        case IDOK:
          // The control has the last word: whatever browsing left in the buffer is overwritten by
          // the text on display.
          GetDlgItemTextA(dialog, IDC_VOLUME_NAME, name, kNameSize);
          EndDialog(dialog, 1);
          return TRUE;
        case IDCANCEL:
          EndDialog(dialog, 0);
          return TRUE;
        case IDC_VOLUME_BROWSE:
          // ChooseFile edits the buffer in place and may empty it even when it fails. The control
          // is refreshed only on success, so a cancelled choice leaves the displayed name alone.
          if (ChooseFile(dialog, LoadText(TxtNextVolume), name, kNameSize)) {
            SetDlgItemTextA(dialog, IDC_VOLUME_NAME, name);
          }
          return TRUE;
        default:
          return FALSE;
      }
    }
    default:
      return FALSE;
  }
}

// ---- replace and rename ----------------------------------------------------

struct ReplaceQuestion {
  char name[kNameSize];
  wchar16 wide[kNameSize];  // empty when the item has no wide name
  uint32_t newDosTime;
  uint64_t newSize;
};

// The locale is asked once. The separate flag is needed because 0 is also a valid answer, meaning
// no separator, which FormatGrouped takes as "do not group".
char ThousandsSeparator() {
  static char separator = 0;
  static bool read = false;
  if (!read) {
    read = true;
    char text[8] = {};
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_STHOUSAND, text, sizeof text) > 0) separator = text[0];
  }
  return separator;
}

// "modified on <date> <time>" in the user's formats, the time without seconds.
void FormatModified(const SYSTEMTIME& time, char* out, int capacity) {
  // Both buffers start out empty, so a date or time that cannot be formatted just leaves a gap in
  // the line.
  char date[64] = {};
  char clock[64] = {};
  GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, date, sizeof date);
  GetTimeFormatA(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &time, nullptr, clock, sizeof clock);
  snprintf(out, capacity, "%s %s %s", LoadText(TxtModifiedOn), date, clock);
}

void FormatSize(uint64_t size, char* out, int capacity) {
  // Large enough for any value: 20 digits, 6 separators and the terminator make 27.
  char number[32];
  FormatGrouped(size, ThousandsSeparator(), number, sizeof number);
  snprintf(out, capacity, "%s %s", number, LoadText(TxtBytes));
}

// Changes the slashes in the question's own copies of the names; the caller's name keeps its form.
// The same choice between wide and 8-bit name then serves for the text, the icon and the search.
void SetUpReplace(HWND dialog, ReplaceQuestion& question) {
  ForwardToBackslashes(question.name);
  const bool wide = os::UseWideName(question.wide);
  wchar_t* wideName = reinterpret_cast<wchar_t*>(question.wide);
  if (wide) {
    for (wchar_t* p = wideName; *p; p++)
      if (*p == L'/') *p = L'\\';
    SetDlgItemTextW(dialog, IDC_REPLACE_NAME, wideName);
  } else {
    SetDlgItemTextA(dialog, IDC_REPLACE_NAME, question.name);
  }
  HICON icon = nullptr;
  // The shell hands over an icon the caller must destroy. One handle is set in both controls, so
  // ReplaceProc destroys it once, not once per control.
  if (wide) {
    SHFILEINFOW info = {};
    if (SHGetFileInfoW(wideName, 0, &info, sizeof info, SHGFI_ICON)) icon = info.hIcon;
  } else {
    SHFILEINFOA info = {};
    if (SHGetFileInfoA(question.name, 0, &info, sizeof info, SHGFI_ICON)) icon = info.hIcon;
  }
  if (icon) {
    SendDlgItemMessageA(dialog, IDC_REPLACE_OLD_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    SendDlgItemMessageA(dialog, IDC_REPLACE_NEW_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  }
  // What the existing file is: attributes, time and size, found by the name
  // the item is written under.
  os::FindData found;
  os::SearchHandle search = wide ? os::FindFirstWide(question.wide, &found) : os::FindFirst(question.name, &found);
  // With nothing found, the dialog shows the name and perhaps the icon; the time and size fields
  // of both sides are left as they are.
  if (search == os::kInvalidSearch) return;
  os::FindClose(search);
  bool folder = (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The 64-bit time is split into halves: the first cast keeps the low 32 bits, the shift brings
  // down the high 32.
  FILETIME lastWrite = {static_cast<DWORD>(found.writeTime), static_cast<DWORD>(found.writeTime >> 32)};
  char text[256];
  FILETIME local;
  SYSTEMTIME time;
  // The file system keeps times in UTC, so this one is converted to local time. The DOS time
  // further down is already local and skips that step.
  if (FileTimeToLocalFileTime(&lastWrite, &local) && FileTimeToSystemTime(&local, &time)) {
    FormatModified(time, text, sizeof text);
    SetDlgItemTextA(dialog, IDC_REPLACE_OLD_TIME, text);
  }
  if (!folder) {
    FormatSize(static_cast<uint32_t>(found.size), text, sizeof text);
    SetDlgItemTextA(dialog, IDC_REPLACE_OLD_SIZE, text);
  }
  FILETIME newTime;
  // The date is in the high word and the time in the low one: 0x12345678 splits into date 0x1234
  // and time 0x5678. A value that is no valid DOS date leaves the field unset.
  if (DosDateTimeToFileTime(static_cast<WORD>(question.newDosTime >> 16),
                            static_cast<WORD>(question.newDosTime & 0xffff), &newTime) &&
      FileTimeToSystemTime(&newTime, &time)) {
    FormatModified(time, text, sizeof text);
    SetDlgItemTextA(dialog, IDC_REPLACE_NEW_TIME, text);
  }
  // The size is left out only when the existing item is a folder and the new one has size 0. An
  // existing file, or a new item with data, gets the line.
  if (!folder || question.newSize != 0) {
    FormatSize(question.newSize, text, sizeof text);
    SetDlgItemTextA(dialog, IDC_REPLACE_NEW_SIZE, text);
  }
}

INT_PTR CALLBACK ReplaceProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogHook(dialog, message, "REPLACEFILEDLG");
  switch (message) {
    case WM_INITDIALOG:
      SetUpReplace(dialog, *reinterpret_cast<ReplaceQuestion*>(lParam));
      return TRUE;
    case WM_COMMAND: {
      // These numbers are the contract with the switch in AskReplaceDialog: 1 yes, 2 no, 3 yes to
      // all, 4 rename, 5 cancel, 6 no to all. Closing the window arrives as IDCANCEL and counts as
      // 5.
      INT_PTR result = 0;
      switch (LOWORD(wParam)) {
        case IDC_REPLACE_YES: result = 1; break;
        case IDC_REPLACE_NO: result = 2; break;
        case IDC_REPLACE_YES_ALL: result = 3; break;
        case IDC_REPLACE_RENAME: result = 4; break;
        case IDC_REPLACE_CANCEL:
        case IDCANCEL: result = 5; break;
        case IDC_REPLACE_NO_ALL: result = 6; break;
        default: return FALSE;
      }
      // Fetched while the controls still exist. This runs for every button that ends the dialog,
      // so the icon is released whichever answer is given.
      HICON icon = reinterpret_cast<HICON>(SendDlgItemMessageA(dialog, IDC_REPLACE_OLD_ICON, STM_GETICON, 0, 0));
      if (icon) DestroyIcon(icon);
      EndDialog(dialog, result);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Works directly on the caller's buffer, but writes to it only on OK, so Cancel leaves the name as
// it was.
INT_PTR CALLBACK RenameProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogHook(dialog, message, "RENAMEDLG");
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrA(dialog, DWLP_USER, lParam);
      SetDlgItemTextA(dialog, IDC_RENAME_OLD, reinterpret_cast<const char*>(lParam));
      // The new name starts as the old one, so the user edits it rather than typing it from
      // scratch.
      SetDlgItemTextA(dialog, IDC_RENAME_NEW, reinterpret_cast<const char*>(lParam));
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        char* name = reinterpret_cast<char*>(GetWindowLongPtrA(dialog, DWLP_USER));
        GetDlgItemTextA(dialog, IDC_RENAME_NEW, name, kRenameLimit);
        EndDialog(dialog, 1);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, 0);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// ---- license ---------------------------------------------------------------

INT_PTR CALLBACK LicenseProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  DialogHook(dialog, message, "LICENSEDLG");
  switch (message) {
    case WM_INITDIALOG:
      if (gSettings.DialogBitmap) {
        SendDlgItemMessageA(dialog, IDC_LICENSE_PICTURE, STM_SETIMAGE, IMAGE_BITMAP,
                            reinterpret_cast<LPARAM>(gSettings.DialogBitmap));
      }
      if (gSettings.DialogIcon) {
        SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(gSettings.DialogIcon));
      }
      gLicenseWindow = dialog;
      // The pass runs while the dialog is being set up, and its outcome is read from LicenseText
      // right below.
      RunPass(Ui(), ScriptPass::LicensePass);
      // Without a license there is nothing to accept: the dialog ends with 1, which
      // RunLicenseDialog reports just like a click on Accept.
      if (gSettings.LicenseText == nullptr) {
        EndDialog(dialog, 1);
        return TRUE;
      }
      ShowText(gLicenseTextView, Instance(), GetDlgItem(dialog, IDC_LICENSE_TEXT), gSettings.LicenseText);
      // ShowText needs the text only until it returns, so it can be freed here. The null keeps the
      // pointer from being used or freed again.
      HeapFree(gSettings.LicenseText);
      gSettings.LicenseText = nullptr;
      // The focus on Accept, not on the text (which would show it selected).
      SetFocus(GetDlgItem(dialog, IDOK));
      // FALSE tells the dialog manager that the focus has been set; TRUE would let it move the
      // focus to its own choice.
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        EndDialog(dialog, 1);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, 0);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void FormatGrouped(uint64_t value, char separator, char* out, int capacity) {
  // The digits are produced from the lowest up and read back in reverse below. The loop body runs
  // at least once, so 0 gives "0".
  char digits[32];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  int length = 0;
  // `i` is the number of digits still to come, so a separator follows a digit when that number is
  // a multiple of 3: 1234567 gets one after the 1 (i = 6) and after the 4 (i = 3), giving
  // 1,234,567. One place is always kept for the terminator, so a short buffer cuts the last
  // digits; `capacity` must be at least 1.
  for (int i = count - 1; i >= 0 && length < capacity - 1; i--) {
    out[length++] = digits[i];
    if (i > 0 && i % 3 == 0 && separator != 0 && length < capacity - 1) out[length++] = separator;
  }
  out[length] = 0;
}

bool ChooseFile(HWND owner, const char* title, char* name, int capacity) {
  // Filters: the name part itself, then all files.
  char filter[kNameSize + 64];
  const char* part = NamePartOf(name);
  int length = snprintf(filter, sizeof filter - 16, "%s", part);
  if (length < 0) return false;
  if (length > static_cast<int>(sizeof filter) - 64) length = static_cast<int>(sizeof filter) - 64;
  // The dialog expects pairs of label and pattern, each ended by a zero. Stepping over the
  // terminator lets the next string follow it, as in "a.b", "a.b", the text for all files, "*".
  length++;
  length += snprintf(filter + length, sizeof filter - length, "%s", part) + 1;
  length += snprintf(filter + length, sizeof filter - length, "%s", LoadText(TxtAllFiles)) + 1;
  length += snprintf(filter + length, sizeof filter - length, "*") + 1;
  // A second zero in a row ends the list of pairs.
  filter[length] = 0;
  char folder[kNameSize] = {};
  // Only a name without a folder starts in the current directory; otherwise the path inside the
  // name decides where the dialog opens.
  if (part == name) GetCurrentDirectoryA(sizeof folder, folder);

  for (int attempt = 0; attempt < 2; attempt++) {
    OPENFILENAMEA open = {};
    open.lStructSize = sizeof open;
    open.hwndOwner = owner;
    open.lpstrFilter = filter;
    open.nFilterIndex = 1;
    open.lpstrFile = name;
    open.nMaxFile = static_cast<DWORD>(capacity);
    open.lpstrInitialDir = folder[0] ? folder : nullptr;
    open.lpstrTitle = title;
    open.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_NOTESTFILECREATE;
    if (GetOpenFileNameA(&open)) return true;
    // The dialog refuses to open at all when the preset name is invalid. In that case alone it is
    // tried once more with an empty name; the filter was built beforehand and still offers the
    // original. A plain cancel reports no error and returns false.
    if (CommDlgExtendedError() != FNERR_INVALIDFILENAME) return false;
    name[0] = 0;
  }
  return false;
}

// Three sources are tried in order: the password already in use, one typed earlier, and only then
// the prompt. Whatever is found is kept in gSettings.Password, so later calls return it without
// asking.
bool AskPasswordDialog(PasswordMode mode, const char* name, char* out, int size, const wchar16* wideName) {
  if (size <= 0) return false;
  if (gSettings.Password[0]) {
    lstrcpynA(out, gSettings.Password, size);
    return out[0] != 0;
  }
  HWND owner = gDialog.DialogWindow;
  // In Headers mode a start dialog that is not visible is not used as the owner, and the prompt
  // stands on its own. In other modes the owner is used either way.
  if (mode == PasswordMode::Headers && owner && !IsWindowVisible(owner)) owner = nullptr;
  bool cancelled = false;
  if (gSettings.TypedPassword[0] == 0) {
    PromptName shown = {name, wideName};
    // 0 is Cancel and -1 a dialog that could not be created; both stop the run as cancelled.
    if (DialogBoxParamA(Instance(), "GETPASSWORD1", owner, PasswordProc, reinterpret_cast<LPARAM>(&shown)) <= 0) {
      out[0] = 0;
      gDialog.StopState = StopCancelled;
      cancelled = true;
    }
  }
  if (!cancelled) lstrcpynA(out, gSettings.TypedPassword, size);
  // OK with an empty field stores nothing and returns false without setting StopState, so the next
  // call asks again.
  if (out[0]) lstrcpynA(gSettings.Password, out, kPasswordSize);
  return out[0] != 0;
}

bool AskNextVolumeDialog(char* volumeName, int size) {
  // The dialog works on a copy of full size, whatever `size` is. Only OK copies it back, cut to
  // `size`, so Cancel leaves the caller's name untouched.
  char name[kNameSize];
  lstrcpynA(name, volumeName, sizeof name);
  INT_PTR result = DialogBoxParamA(Instance(), "ASKNEXTVOL", gDialog.DialogWindow, NextVolumeProc,
                                   reinterpret_cast<LPARAM>(name));
  if (result != 1) return false;
  lstrcpynA(volumeName, name, size);
  return true;
}

void AskReplaceDialog(char* answer, char* name, int nameSize, uint32_t newDosTime, uint64_t newSize,
                      const wchar16* wideName) {
  // The loop exists for the rename branch, whose Cancel returns to the replace question. The other
  // branches leave it in their first round.
  for (;;) {
    INT_PTR result;
    // The "to all" answers are remembered in the settings and settle later items without a dialog.
    // Should both be set, overwriting wins.
    if (gSettings.OverwriteAll) {
      result = 1;
    } else if (gSettings.SkipExisting) {
      result = 2;
    } else {
      // Built afresh in each round, because SetUpReplace changes the names inside it.
      ReplaceQuestion question = {};
      lstrcpynA(question.name, name, sizeof question.name);
      if (wideName) lstrcpynW(reinterpret_cast<wchar_t*>(question.wide), reinterpret_cast<const wchar_t*>(wideName), kNameSize);
      question.newDosTime = newDosTime;
      question.newSize = newSize;
      result = DialogBoxParamA(Instance(), "REPLACEFILEDLG", gDialog.DialogWindow, ReplaceProc,
                               reinterpret_cast<LPARAM>(&question));
    }
    switch (result) {
      case 3:
        gSettings.OverwriteAll = true;
        [[fallthrough]];
      case 1:
        *answer = 'Y';
        // A read-only or hidden file would refuse to be overwritten, so its attributes are reset
        // before the caller writes. The wide name is preferred here just as in the dialog, so the
        // same file is meant.
        if (os::UseWideName(wideName)) {
          SetFileAttributesW(reinterpret_cast<const wchar_t*>(wideName), FILE_ATTRIBUTE_NORMAL);
        } else {
          SetFileAttributesA(name, FILE_ATTRIBUTE_NORMAL);
        }
        return;
      case 6:
        gSettings.SkipExisting = true;
        [[fallthrough]];
      case 2:
        *answer = 'N';
        return;
      case 4: {
        char renamed[kNameSize];
        lstrcpynA(renamed, name, sizeof renamed);
        if (DialogBoxParamA(Instance(), "RENAMEDLG", gDialog.DialogWindow, RenameProc,
                            reinterpret_cast<LPARAM>(renamed)) == 1) {
          // Only a confirmed new name reaches the caller, cut to nameSize; 'R' tells the caller
          // that `name` has changed.
          lstrcpynA(name, renamed, nameSize);
          *answer = 'R';
          return;
        }
        continue;  // Cancel in the rename dialog asks again
      }
      case 5:
        gDialog.StopState = StopCancelled;
        *answer = 'C';
        return;
      // A dialog that could not be created returns -1 and ends here with `answer` as the caller
      // set it.
      default:
        return;
    }
  }
}

bool RunLicenseDialog() {
  INT_PTR result = DialogBoxParamA(Instance(), "LICENSEDLG", nullptr, LicenseProc, 0);
  gLicenseWindow = nullptr;
  // The view's window is a child of the dialog and normally went with it, in which case this finds
  // nothing to do.
  DestroyView(gLicenseTextView);
  // Cancel (0) and a dialog that failed to open (-1) both count as not accepted.
  return result > 0;
}

// False covers a cancelled prompt, an empty entry and a size below 1; among these only the
// cancelled prompt sets StopState.
bool DialogUi::AskPassword(PasswordMode mode, const char* name, char* out, int size, const wchar16* wideName) {
  return AskPasswordDialog(mode, name, out, size, wideName);
}

bool DialogUi::AskNextVolume(char* volumeName, int size) { return AskNextVolumeDialog(volumeName, size); }

void DialogUi::AskReplace(char* answer, char* name, int nameSize, uint32_t newDosTime, uint64_t newSize,
                          const wchar16* wideName) {
  AskReplaceDialog(answer, name, nameSize, newDosTime, newSize, wideName);
}

}  // namespace kez
