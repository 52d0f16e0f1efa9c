/*
 * Restarts the module with administrator rights and hands the password to the new process through
 * a named pipe. RelaunchElevated creates the pipe, passes its name with -ep, starts the child and
 * lets SendSecret serve it. In the child, ReadSwitches has to store that name before
 * ReceiveHandedPassword can fetch the password. The define must stand before the headers, or
 * rand_s is not declared.
 */
#define _CRT_RAND_S
#include "ui/win32/elevation.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ui/run_settings.h"
#include "support/memory.h"

namespace kez {

namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr DWORD kHandOverTimeout = 30000;

// A security descriptor whose list allows the current user alone.
struct OwnerOnlySecurity {
  SECURITY_DESCRIPTOR descriptor;
  alignas(8) unsigned char acl[256];
  alignas(8) unsigned char user[256];
  SECURITY_ATTRIBUTES attributes;

  // `attributes` points to `descriptor` and that to `acl`, all inside this object, so it must stay
  // in place until the pipe has been created.
  bool Build() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    bool ok = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    CloseHandle(token);
    if (!ok) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    PACL list = reinterpret_cast<PACL>(acl);
    if (!InitializeAcl(list, sizeof acl, ACL_REVISION)) return false;
    if (!AddAccessAllowedAce(list, ACL_REVISION, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, sid)) return false;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
    // A present, non-null list shuts out everyone it does not name; a null list would admit all
    // users.
    if (!SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE)) return false;
    attributes = {sizeof attributes, &descriptor, FALSE};
    return true;
  }
};

// Waits for an overlapped operation, or for `process` to end, or the timeout.
bool Finish(HANDLE pipe, OVERLAPPED& overlapped, HANDLE process, DWORD timeoutMs) {
  HANDLE handles[2] = {overlapped.hEvent, process};
  DWORD count = process ? 2 : 1;
  // The event comes first, so an operation that completed still counts when the process has ended
  // as well.
  if (WaitForMultipleObjects(count, handles, FALSE, timeoutMs) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    DWORD ignored;
    // Waits for the cancelled operation to end, because the system may use the OVERLAPPED and the
    // buffer, both on the caller's stack, until then.
    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    return false;
  }
  DWORD done;
  return GetOverlappedResult(pipe, &overlapped, &done, FALSE);
}

}  // namespace

bool CreateSecretPipe(SecretPipe& pipe) {
  OwnerOnlySecurity security;
  if (!security.Build()) return false;
  for (int attempt = 0; attempt < 4; attempt++) {
    unsigned int a = 0, b = 0, c = 0;
    if (rand_s(&a) != 0 || rand_s(&b) != 0 || rand_s(&c) != 0) return false;
    snprintf(pipe.name, sizeof pipe.name, "%skezsfx-%08x%08x%08x", kPipePrefix, a, b, c);
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when the name already exists, instead of
    // joining a pipe somebody else made; the loop then tries a new random name.
    pipe.pipe = CreateNamedPipeA(pipe.name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 1, 256, 256, 0, &security.attributes);
    if (pipe.pipe != INVALID_HANDLE_VALUE) return true;
  }
  pipe.name[0] = 0;
  return false;
}

bool SendSecret(SecretPipe& pipe, const char* secret, HANDLE process, DWORD timeoutMs) {
  bool sent = false;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent != nullptr) {
    bool connected = ConnectNamedPipe(pipe.pipe, &overlapped) != 0;
    if (!connected) {
      DWORD error = GetLastError();
      // The child connected before the call, which is a success although the function returned
      // zero.
      if (error == ERROR_PIPE_CONNECTED) connected = true;
      if (error == ERROR_IO_PENDING) connected = Finish(pipe.pipe, overlapped, process, timeoutMs);
    }
    if (connected) {
      // One length byte, then the text.
      unsigned char message[1 + kPasswordSize];
      // At most 127 characters, so the length fits its byte and the text fits the message. "abc"
      // is sent as four bytes: 3, then the letters.
      size_t length = strnlen(secret, kPasswordSize - 1);
      message[0] = static_cast<unsigned char>(length);
      memcpy(message + 1, secret, length);
      ResetEvent(overlapped.hEvent);
      if (WriteFile(pipe.pipe, message, static_cast<DWORD>(length + 1), nullptr, &overlapped) ||
          GetLastError() == ERROR_IO_PENDING) {
        sent = Finish(pipe.pipe, overlapped, process, timeoutMs);
      }
      SecureZeroMemory(message, sizeof message);
      // Wait until the reader has taken it and closed its end.
      if (sent) {
        unsigned char byte;
        ResetEvent(overlapped.hEvent);
        // The reader never writes, so this ends when it closes its handle; the outcome does not
        // change the result.
        if (ReadFile(pipe.pipe, &byte, 1, nullptr, &overlapped) || GetLastError() == ERROR_IO_PENDING) {
          Finish(pipe.pipe, overlapped, process, timeoutMs);
        }
      }
    }
    CloseHandle(overlapped.hEvent);
  }
  // The pipe is closed on success and failure alike, so the caller must not close it again.
  CloseHandle(pipe.pipe);
  pipe.pipe = INVALID_HANDLE_VALUE;
  return sent;
}

bool ReceiveSecret(const char* name, char* out, int capacity) {
  if (capacity <= 0) return false;
  out[0] = 0;
  // CreateFileA would open an ordinary file just as well, so other names are refused first.
  if (strncmp(name, kPipePrefix, sizeof kPipePrefix - 1) != 0) return false;
  HANDLE pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  unsigned char buffer[1 + kPasswordSize] = {};
  DWORD have = 0;
  bool ok = true;
  // The first byte tells how much to expect: a length of 3 needs four bytes in all, in however
  // many reads they arrive.
  while (ok && (have == 0 || have < 1u + buffer[0])) {
    DWORD got = 0;
    ok = ReadFile(pipe, buffer + have, sizeof buffer - have, &got, nullptr) && got > 0;
    have += got;
  }
  CloseHandle(pipe);
  size_t length = buffer[0];
  // One limit keeps room for the terminator in `out`, the other keeps the copy inside `buffer`. On
  // failure `out` stays empty.
  if (ok && length < static_cast<size_t>(capacity) && length < kPasswordSize) {
    memcpy(out, buffer + 1, length);
    out[length] = 0;
  } else {
    ok = false;
  }
  SecureZeroMemory(buffer, sizeof buffer);
  return ok;
}

bool RelaunchElevated(HWND owner, const char* destination, HANDLE* child) {
  SecretPipe pipe;
  bool handOver = gSettings.Password[0] != 0;
  // Without a pipe the relaunch goes on, but no password is handed over.
  if (handOver && !CreateSecretPipe(pipe)) handOver = false;
  // The fixed parts of the command line take 24 characters, so 64 leaves room for them and the
  // terminator.
  size_t size = strlen(destination) + strlen(gSettings.SetupParameters) + sizeof pipe.name + 64;
  char* parameters = static_cast<char*>(HeapTryAllocate(size));
  if (parameters == nullptr) {
    if (handOver) CloseHandle(pipe.pipe);
    return false;
  }
  snprintf(parameters, size, "-el -s2 \"-d%s\" \"-sp%s\"", destination, gSettings.SetupParameters);
  if (handOver) {
    size_t used = strlen(parameters);
    snprintf(parameters + used, size - used, " \"-ep%s\"", pipe.name);
  }
  SHELLEXECUTEINFOA info = {};
  info.cbSize = sizeof info;
  // Asks for the process handle, which SendSecret watches and the caller receives through `child`.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = owner;
  info.lpVerb = "runas";
  info.lpFile = gSettings.ModulePath;
  info.lpParameters = parameters;
  info.lpDirectory = ".";
  info.nShow = SW_SHOWNORMAL;
  bool started = ShellExecuteExA(&info) && info.hProcess != nullptr;
  HeapFree(parameters);
  if (handOver) {
    if (started) {
      // A failed hand-over does not undo the relaunch. The timeout applies to each wait inside,
      // not to their sum.
      SendSecret(pipe, gSettings.Password, info.hProcess, kHandOverTimeout);
    } else {
      CloseHandle(pipe.pipe);
    }
  }
  if (!started) return false;
  WaitForInputIdle(info.hProcess, 10000);
  Sleep(500);
  *child = info.hProcess;
  return true;
}

void ReceiveHandedPassword() {
  if (gSettings.PasswordPipe[0] == 0) return;
  ReceiveSecret(gSettings.PasswordPipe, gSettings.Password, sizeof gSettings.Password);
  // Makes a second call do nothing, as the pipe serves one connection only.
  gSettings.PasswordPipe[0] = 0;
}

}  // namespace kez
