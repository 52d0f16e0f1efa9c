// The relaunch of the module with administrator rights when the destination
// cannot be written, and the hand-over of the password to that copy.
//
// The password never goes on the elevated copy's command line, which other
// processes can read. The parent makes a pipe with a random name that only
// its own user may open, passes the name with -ep, and writes the password
// once when the copy connects; the copy reads it once at start.
#pragma once

#include <windows.h>

namespace kez {

// Starts the module's own file with the "runas" verb and the switches -el -s2,
// the destination and the setup parameters (and -ep when there is a password),
// waits until it is ready for input and hands the password over. True with
// the process handle in `child` when the copy was started.
bool RelaunchElevated(HWND owner, const char* destination, HANDLE* child);

// In the elevated copy: reads the password from the pipe named by -ep into
// the run's Password, once. Does nothing without -ep.
void ReceiveHandedPassword();

// The two ends of the hand-over, for tests: a pipe server that accepts one
// client of the same user and writes `secret`, and the client's read.
struct SecretPipe {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  char name[64] = {};
};
bool CreateSecretPipe(SecretPipe& pipe);
// Waits up to `timeoutMs` for the client (or until `process` ends) and writes
// the secret; closes the pipe in every case.
bool SendSecret(SecretPipe& pipe, const char* secret, HANDLE process, DWORD timeoutMs);
bool ReceiveSecret(const char* name, char* out, int capacity);

}  // namespace kez
