// Error reporting and exit codes. One process-wide ErrorReporter turns every
// failure into a line in the message area and a raise of the exit code by the
// precedence rule; fatal failures end the process through Terminate.
#pragma once

#include <cstdint>

namespace kez {

enum ExitCode : int {
  ExitNoError = 0,
  ExitNonFatal = 1,
  ExitFatalStop = 2,
  ExitDataDamaged = 3,
  ExitWriteFailed = 5,
  ExitOpenFailed = 6,
  ExitNoMemory = 8,
  ExitCreateFailed = 9,
  ExitCancelled = 255,
};

class ErrorReporter {
 public:
  void ResetCode() { code_ = ExitNoError; }
  void RaiseCode(int code);
  int Code() const { return code_; }

  [[noreturn]] void Terminate(int code);

  // Formats (printf rules, at most 1023 characters) and appends an error
  // line; does not touch the code. Silent after a cancel.
  void ReportError(const char* format, ...);
  [[noreturn]] void ReportOutOfMemory();
  void ReportOpenFailure(const char* name);
  void ReportCreateFailure(const char* name);
  [[noreturn]] void FailOnRead(const char* name);
  [[noreturn]] void FailOnWrite(const char* name);
  [[noreturn]] void FailOnClose(const char* name);
  [[noreturn]] void FailOnSeek(const char* name);
  bool OfferWriteRetry(const char* name);
  // A failed read is never retried.
  bool OfferReadRetry(const char* name) { (void)name; return false; }

  // Keeps the window responsive during long work and ends the run when the
  // user cancelled. Acts only after 100 ms from its first call.
  void PollUserBreak();

  // Hooks for the parts of a fatal end that belong to other subsystems
  // (removing the temporary folder). Null when not needed.
  void SetTerminateHook(void (*hook)()) { terminateHook_ = hook; }

  // For tests: forget the reference time of PollUserBreak.
  void ResetPollClock() { pollStarted_ = false; }

 private:
  int code_ = ExitNoError;
  bool pollStarted_ = false;
  uint32_t pollStart_ = 0;
  void (*terminateHook_)() = nullptr;
};

extern ErrorReporter gErrors;

// Start of an archive pass: resets the exit code.
void StartArchivePass();

}  // namespace kez
