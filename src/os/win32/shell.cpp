// Shell services on Windows: ShellExecuteEx, the temporary path, the shell's
// file operation, special folders, the shell link object. The script's texts
// are 8-bit (ANSI), so the 8-bit calls are used.
#include "os/shell.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>

#include "os/win32/win_util.h"

namespace kez::os {

bool ExpandEnvironmentText(const char* text, char* out, int capacity) {
  if (capacity <= 0) return false;
  DWORD needed = ::ExpandEnvironmentStringsA(text, out, static_cast<DWORD>(capacity));
  // The size needed includes the terminator, so a text that expands to 9 characters needs 10 and
  // passes with a capacity of exactly 10.
  if (needed == 0 || needed > static_cast<DWORD>(capacity)) {
    out[0] = 0;
    return false;
  }
  return true;
}

bool StartProgram(const StartRequest& request, ProcessHandle* process) {
  *process = kNoProcess;
  SHELLEXECUTEINFOA info;
  memset(&info, 0, sizeof info);
  info.cbSize = sizeof info;
  // SEE_MASK_NOCLOSEPROCESS is what makes the call return a process handle; the caller must then
  // release it with CloseProcess.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_CONNECTNETDRV | SEE_MASK_FLAG_DDEWAIT;
  if (!request.showErrors) info.fMask |= SEE_MASK_FLAG_NO_UI;
  info.lpVerb = request.verb;
  info.lpFile = request.program;
  // An empty parameter text is passed as null, the same as none.
  info.lpParameters = request.parameters && request.parameters[0] ? request.parameters : nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExA(&info)) return false;
  *process = reinterpret_cast<ProcessHandle>(info.hProcess);
  return true;
}

void WaitForProgramIdle(ProcessHandle process, uint32_t milliseconds) {
  if (process != kNoProcess) ::WaitForInputIdle(reinterpret_cast<HANDLE>(process), milliseconds);
}

// Returns 1 only while the process is still running after the wait, so 0 milliseconds makes it a
// poll. A missing process or a failed wait gives 0, which keeps a waiting loop from running
// forever.
int WaitForProcessEnd(ProcessHandle process, uint32_t milliseconds) {
  if (process == kNoProcess) return 0;
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(process), milliseconds) == WAIT_TIMEOUT
             ? 1
             : 0;
}

void CloseProcess(ProcessHandle process) {
  if (process != kNoProcess) ::CloseHandle(reinterpret_cast<HANDLE>(process));
}

// Takes at most one message off the thread's queue without dispatching it, and returns at once
// when the queue is empty.
void DiscardOneMessage() {
  MSG message;
  ::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
}

bool TemporaryFolder(char* path, int capacity) {
  if (capacity <= 1) return false;
  DWORD n = ::GetTempPathA(static_cast<DWORD>(capacity), path);
  if (n == 0 || n >= static_cast<DWORD>(capacity)) {
    path[0] = 0;
    return false;
  }
  if (path[n - 1] != '\\') {
    // Adding the backslash needs room for it and the terminator: with a capacity of 8, a length of
    // 6 fits and 7 is refused.
    if (n + 1 >= static_cast<DWORD>(capacity)) return false;
    path[n++] = '\\';
    path[n] = 0;
  }
  return true;
}

bool DeleteFolderTree(const char* path) {
  // The shell's list of names ends with two zero bytes.
  size_t n = strlen(path);
  // The length is at most kMaxPath - 1, so the second zero lands at index kMaxPath at the
  // furthest, the last byte of the array.
  if (n == 0 || n >= static_cast<size_t>(kMaxPath)) return false;
  char from[kMaxPath + 1];
  memcpy(from, path, n);
  from[n] = 0;
  from[n + 1] = 0;
  SHFILEOPSTRUCTA operation;
  memset(&operation, 0, sizeof operation);
  operation.wFunc = FO_DELETE;
  operation.pFrom = from;
  // FOF_ALLOWUNDO is not set, so the files are deleted rather than moved to the recycle bin.
  operation.fFlags = FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI;
  // The operation can return 0 although part of it was aborted, so both are checked.
  return ::SHFileOperationA(&operation) == 0 && !operation.fAnyOperationsAborted;
}

bool SpecialFolderPath(int folder, char* path, int capacity) {
  if (capacity > 0) path[0] = 0;
  LPITEMIDLIST items = nullptr;
  if (FAILED(::SHGetSpecialFolderLocation(nullptr, folder, &items)) || items == nullptr)
    return false;
  char buffer[MAX_PATH];
  bool ok = ::SHGetPathFromIDListA(items, buffer) != FALSE;
  IMalloc* allocator = nullptr;
  // The shell allocated the item list, so it has to be freed with the shell's allocator, also when
  // the path conversion failed.
  if (SUCCEEDED(::SHGetMalloc(&allocator)) && allocator != nullptr) {
    allocator->Free(items);
    allocator->Release();
  }
  // ok is tested first because the buffer has no defined content after a failed conversion.
  if (!ok || strlen(buffer) >= static_cast<size_t>(capacity)) return false;
  strcpy(path, buffer);
  return true;
}

bool CreateShellLink(const ShellLinkRequest& request) {
  // This fails when the thread already runs COM in another mode; the link can still be made then.
  // Only a successful call is balanced by CoUninitialize below.
  HRESULT initialised = ::CoInitialize(nullptr);
  bool saved = false;
  IShellLinkA* link = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IShellLinkA, reinterpret_cast<void**>(&link)))) {
    link->SetPath(request.target);
    link->SetDescription(request.description ? request.description : "");
    if (request.icon) link->SetIconLocation(request.icon, 0);
    if (request.arguments) link->SetArguments(request.arguments);
    if (request.workingFolder && request.workingFolder[0])
      link->SetWorkingDirectory(request.workingFolder);
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      wchar_t wide[MAX_PATH];
      // Save takes a wide path. A link path that does not fit into MAX_PATH units converts to 0,
      // and the link is not saved.
      if (::MultiByteToWideChar(CP_ACP, 0, request.linkPath, -1, wide, MAX_PATH) > 0)
        saved = SUCCEEDED(file->Save(wide, TRUE));
      file->Release();
    }
    // The interfaces are released before CoUninitialize, which may unload the code behind them.
    link->Release();
  }
  if (SUCCEEDED(initialised)) ::CoUninitialize();
  return saved;
}

void NotifyFolderChanged(const char* path) {
  ::SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHA, path, nullptr);
}

}  // namespace kez::os
