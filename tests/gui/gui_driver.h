// Drives installers made from the module as a person would: starts one,
// finds its dialogs by class and title, types into them, presses their
// buttons or keys, reads their texts, and keeps screenshots of them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kez::test {

// The module built next to the tests ("" when it is missing).
std::string ModulePath();

struct InstallerFile {
  std::string name;  // archived name, '\' separators
  std::string data;
};

struct InstallerOptions {
  std::string script;    // the archive comment
  std::string password;  // encrypts the file data when set
  int level = 3;
  uint64_t volumeSize = 0;
  std::string stubSuffix;  // bytes between module and archive (a messages block)
  // Written into the module's resources first, as kez sfx --icon and
  // --version-info do.
  std::vector<uint8_t> icon;
  std::vector<std::string> versionInfo;  // KEY=VALUE
};

// The standard CRC-32 (the keys of translated texts).
uint32_t Crc32(const void* data, size_t size);

// Writes an installer made of the module and an archive of `files`. Returns
// the volumes written (the installer first); empty on failure.
std::vector<std::string> MakeInstaller(const std::string& path, const std::vector<InstallerFile>& files,
                                       const InstallerOptions& options = {});

// A started installer.
class Installer {
 public:
  Installer() = default;
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Starts `program` with `arguments` in `folder`.
  bool Start(const std::string& program, const std::string& arguments, const std::string& folder);
  // Waits for the end; the exit code, or -1 on timeout (the process is
  // killed then).
  int Wait(DWORD timeoutMs = 30000);
  bool Running() const;
  DWORD Id() const { return id_; }

  // A visible top-level window of the process with this title ("" for any),
  // waited for up to `timeoutMs`; null when none came.
  HWND WaitForWindow(const std::string& title, DWORD timeoutMs = 15000) const;
  // Whether such a window is there now.
  HWND FindWindowNow(const std::string& title) const;

 private:
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
};

std::string WindowText(HWND window);
std::string ControlText(HWND dialog, int id);
// Texts of all child windows, joined with newlines (reads message boxes).
std::string AllControlTexts(HWND dialog);
bool ControlEnabled(HWND dialog, int id);

// Presses a button the way a click does (the button's own notification).
void Press(HWND dialog, int id);
// A key press (down and up) sent to the window that has the focus in the
// dialog's thread, as the keyboard would deliver it.
void PressKey(HWND dialog, UINT virtualKey);
// Types text into an edit control (or a combo box's edit field) character by
// character, after clearing it.
void TypeInto(HWND dialog, int id, const std::string& text);

// Waits until `condition` holds, up to `timeoutMs`.
template <class F>
bool WaitUntil(F condition, DWORD timeoutMs = 15000) {
  DWORD start = GetTickCount();
  while (!condition()) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(30);
  }
  return true;
}

// Saves the window as a PNG under the build folder's screenshots/ (or the
// folder KEZ_SCREENSHOT_DIR names) and returns the file name ("" when it
// failed).
std::string SaveScreenshot(HWND window, const std::string& name);

// Wine's view of a host path ("/x/y" becomes "Z:\x\y").
std::string HostToWindowsPath(const std::string& path);

}  // namespace kez::test
