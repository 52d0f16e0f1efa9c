// The process-wide error reporter.
#include "ui/error_reporter.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "os/error.h"
#include "os/process.h"
#include "os/thread.h"
#include "support/failure_handler.h"
#include "support/file_access.h"
#include "ui/text_loader.h"
#include "ui/user_interface.h"

namespace kez {

ErrorReporter gErrors;

namespace {

constexpr int kMessageSize = 1024;  // 1023 characters and the terminator
constexpr uint32_t kPollDelay = 100;

// Failures detected below the user interface, told and ended here.
class ReportingFailureHandler final : public FailureHandler {
 public:
  ReportingFailureHandler() { SetFailureHandler(this); }
  void OutOfMemory() override { gErrors.ReportOutOfMemory(); }
  void OpenFailed(const char* name) override { gErrors.ReportOpenFailure(name); }
  void CreateFailed(const char* name) override {
    gErrors.RaiseCode(ExitCreateFailed);
    gErrors.ReportCreateFailure(name);
  }
  bool OfferWriteRetry(const char* name) override { return gErrors.OfferWriteRetry(name); }
  void ReadFailed(const char* name) override { gErrors.FailOnRead(name); }
  void WriteFailed(const char* name) override { gErrors.FailOnWrite(name); }
  void CloseFailed(const char* name) override { gErrors.FailOnClose(name); }
  void SeekFailed(const char* name) override { gErrors.FailOnSeek(name); }
};

// Installed before main by every program that links the reporter.
ReportingFailureHandler gReportingHandler;

// The thread that ends the run, 0 while none does.
std::atomic<uint64_t> gEndingThread{0};

// One thread ends the run: it reports and cleans up. Any other that comes
// to an end meanwhile (worker threads that ran out of memory at once) waits
// for the process to end, silently. The ending thread itself may come here
// again (a failure during the cleanup).
void ClaimTheEnd() {
  uint64_t self = os::CurrentThreadNumber();
  uint64_t expected = 0;
  if (gEndingThread.compare_exchange_strong(expected, self) || expected == self) return;
  for (;;) os::Sleep(1000);
}

}  // namespace

void ErrorReporter::RaiseCode(int code) {
  if (code == ExitNonFatal || code == ExitCancelled) {
    if (code_ == ExitNoError) code_ = code;
  } else if (code == ExitFatalStop) {
    if (code_ == ExitNoError || code_ == ExitNonFatal) code_ = code;
  } else {
    code_ = code;
  }
}

void ErrorReporter::Terminate(int code) {
  ClaimTheEnd();
  RaiseCode(code);
  FileAccess::CloseAllOpen();
  Ui().FatalClose();
  if (terminateHook_) terminateHook_();
  os::ExitProcess(code);
}

void ErrorReporter::ReportError(const char* format, ...) {
  if (Ui().StopState() != StopRunning) return;
  if (format == nullptr || format[0] == 0) return;
  uint32_t savedError = os::LastError();
  char text[kMessageSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Ui().AddErrorLine(text);
  if (savedError != 0) os::SetLastError(savedError);
}

void ErrorReporter::ReportOutOfMemory() {
  ClaimTheEnd();
  // Shown even after a cancel.
  Ui().AddErrorLine(LoadText(TxtNoMemory));
  Terminate(ExitNoMemory);
}

void ErrorReporter::ReportOpenFailure(const char* name) { ReportError(LoadText(TxtCannotOpen), name); }

void ErrorReporter::ReportCreateFailure(const char* name) { ReportError(LoadText(TxtCannotCreate), name); }

namespace {
constexpr char kSeekErrorText[] = "Seek error in the file %s";
}  // namespace

void ErrorReporter::FailOnRead(const char* name) {
  ReportError(LoadText(TxtReadError), name);
  Terminate(ExitFatalStop);
}

void ErrorReporter::FailOnWrite(const char* name) {
  ReportError(LoadText(TxtWriteError), name);
  Terminate(ExitWriteFailed);
}

void ErrorReporter::FailOnClose(const char*) {
  ReportError(LoadText(TxtCloseError));
  Terminate(ExitFatalStop);
}

// The end of a run says why it ended, a failed seek too.
void ErrorReporter::FailOnSeek(const char* name) {
  ReportError(kSeekErrorText, name);
  Terminate(ExitFatalStop);
}

bool ErrorReporter::OfferWriteRetry(const char* name) {
  char text[1280];
  snprintf(text, sizeof text, LoadText(TxtWriteError), name);
  uint32_t savedError = os::LastError();
  MessageBoxResult answer = Ui().ShowMessageBox(text, LoadText(TxtError), MessageBoxKind::RetryCancel);
  os::SetLastError(savedError);
  return answer == MessageBoxResult::Retry;
}

void ErrorReporter::PollUserBreak() {
  uint32_t now = os::TickCount();
  if (!pollStarted_) {
    pollStarted_ = true;
    pollStart_ = now;
    return;
  }
  if (now - pollStart_ <= kPollDelay) return;
  if (Ui().StopState() != StopRunning) {
    RaiseCode(ExitCancelled);
    Terminate(ExitCancelled);
  }
  Ui().PumpOneMessage();
}

void StartArchivePass() {
  gErrors.ResetCode();
}

}  // namespace kez
