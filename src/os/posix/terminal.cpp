// Terminal prompts on POSIX through /dev/tty, so that redirected standard
// input never answers a prompt.
#include "os/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kez::os {

namespace {

// Echo must come back even when the user breaks off the prompt with a signal.
int gTerminal = -1;
struct termios gSavedMode;
// True only from the moment echo has been switched off until RestoreMode puts the saved mode back,
// so gSavedMode is not applied before tcgetattr has filled it.
bool gModeChanged = false;
struct sigaction gOldInt, gOldTerm, gOldHup;

void RestoreMode() {
  if (gModeChanged) tcsetattr(gTerminal, TCSAFLUSH, &gSavedMode);
  gModeChanged = false;
}

// Restores the terminal, then raises the same signal with its default action. The signal is
// blocked while its handler runs, so the raised one takes effect once this function returns.
void OnSignal(int signal) {
  RestoreMode();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Continues after short writes and interrupted calls; any other failure silently drops the rest of
// the text.
void WriteAll(int fd, const char* text, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

bool ReadTerminalLine(const char* prompt, char* buffer, int capacity, bool echo) {
  if (capacity <= 0) return false;
  buffer[0] = 0;
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  gTerminal = fd;
  if (prompt != nullptr) WriteAll(fd, prompt, strlen(prompt));

  if (!echo && tcgetattr(fd, &gSavedMode) == 0) {
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &gOldInt);
    sigaction(SIGTERM, &action, &gOldTerm);
    sigaction(SIGHUP, &action, &gOldHup);
    struct termios quiet = gSavedMode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // Line mode keeps the terminal's own erase keys working while echo is off.
    quiet.c_lflag |= ICANON;
    if (tcsetattr(fd, TCSAFLUSH, &quiet) == 0) gModeChanged = true;
  }

  int length = 0;
  bool ended = false;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    if (c == '\r') continue;
    // Bytes beyond the capacity are still read, so they do not remain as input for the next
    // reader: with capacity 8, seven are kept.
    if (length < capacity - 1) buffer[length++] = c;
  }
  buffer[length] = 0;

  if (!echo) {
    // RestoreMode clears the flag, so its value is kept to decide about the signal handlers.
    bool changed = gModeChanged;
    RestoreMode();
    if (changed) {
      sigaction(SIGINT, &gOldInt, nullptr);
      sigaction(SIGTERM, &gOldTerm, nullptr);
      sigaction(SIGHUP, &gOldHup, nullptr);
    }
    // The line end the user typed was not echoed either.
    WriteAll(fd, "\n", 1);
  }
  ::close(fd);
  gTerminal = -1;
  if (!ended) {
    // An unfinished line, possibly part of a password, is wiped from the caller's buffer.
    memset(buffer, 0, static_cast<size_t>(capacity));
    return false;
  }
  return true;
}

}  // namespace kez::os
