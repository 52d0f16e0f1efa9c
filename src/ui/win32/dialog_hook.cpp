/*
 * Adapts a dialog to the loaded dialog texts while it is being created. DialogHook passes the font
 * message to ApplyMirroring and the initialisation to CustomizeDialog, which handles the dialog
 * itself first and then its children. The mirroring has to come first, because CustomizeDialog
 * reads the layout style to choose the edge from which children are measured.
 */
#include "ui/win32/dialog_hook.h"

#include "ui/dialog_texts.h"

namespace kez {

namespace {

// Children of one dialog that are looked at, at most.
constexpr int kMaxChildren = 512;

void TranslateWindowText(HWND window, const char* dialogName) {
  char text[kDialogTextCapacity];
  // A window without text is left alone.
  if (::GetWindowTextA(window, text, sizeof text) <= 0) return;
  char translated[kDialogTextCapacity];
  TranslateText(gDialogTexts, text, translated, sizeof translated, dialogName, kDialogTextKind);
  ::SetWindowTextA(window, translated);
}

}  // namespace

void ApplyMirroring(HWND window) {
  if (!gDialogTexts.rightToLeft) return;
  LONG_PTR style = ::GetWindowLongPtrA(window, GWL_EXSTYLE);
  ::SetWindowLongPtrA(window, GWL_EXSTYLE, style | WS_EX_LAYOUTRTL);
}

void CustomizeDialog(HWND dialog, const char* dialogName) {
  char scale[kDialogTextCapacity];
  // The scale comes from the same lookup as the texts, by dialog name. When it does not parse,
  // only texts change.
  TranslateText(gDialogTexts, "", scale, sizeof scale, dialogName, kDialogTextKind);
  int widthPercent, heightPercent;
  bool scaling = ParseDialogScale(scale, &widthPercent, &heightPercent);

  RECT window{}, client{};
  ::GetWindowRect(dialog, &window);
  ::GetClientRect(dialog, &client);
  // What the window has beyond its client area, plus one. A window 406 wide with a client area of
  // 400 gives 7; at 150 percent the new width is 600 + 7 = 607.
  int frameWidth = (window.right - window.left) - (client.right - client.left) + 1;
  int frameHeight = (window.bottom - window.top) - (client.bottom - client.top) + 1;
  if (scaling) {
    ::SetWindowPos(dialog, nullptr, 0, 0, client.right * widthPercent / 100 + frameWidth,
                   client.bottom * heightPercent / 100 + frameHeight,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Same left and top; a mirrored dialog's children moved with its right edge.
    ::GetWindowRect(dialog, &window);
  }

  TranslateWindowText(dialog, dialogName);
  // From here on this is the offset from the window's top to the client area, used for the
  // children's y.
  frameHeight -= ::GetSystemMetrics(SM_CYDLGFRAME);

  // A mirrored dialog places its children from the right edge of its client
  // area, so their left edges are measured from there.
  bool mirrored = (::GetWindowLongPtrA(dialog, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) != 0;
  HWND first = ::GetWindow(dialog, GW_CHILD);
  HWND child = first;
  for (int i = 0; child != nullptr && i < kMaxChildren; i++) {
    TranslateWindowText(child, dialogName);
    if (scaling) {
      RECT r{};
      ::GetWindowRect(child, &r);
      // Screen position to client position: a child at 120 in a window at 100 with frame width 7
      // gives 120 - 100 - 3 = 17, and 25 after scaling by 150 percent.
      int left = mirrored ? window.right - r.right - frameWidth / 2 : r.left - window.left - frameWidth / 2;
      int x = left * widthPercent / 100;
      int y = (r.top - window.top - frameHeight) * heightPercent / 100;
      int width = (r.right - r.left + 1) * widthPercent / 100;
      int height = (r.bottom - r.top + 1) * heightPercent / 100;
      ::SetWindowPos(child, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    child = ::GetWindow(child, GW_HWNDNEXT);
    if (child == first) break;
  }
}

void DialogHook(HWND window, UINT message, const char* dialogName) {
  if (message == WM_SETFONT) {
    ApplyMirroring(window);
  } else if (message == WM_INITDIALOG) {
    CustomizeDialog(window, dialogName);
  }
}

}  // namespace kez
