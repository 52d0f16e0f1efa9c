/*
 * Keeps the installed failure handler and a silent fallback, and chooses between them at each
 * request. The fallback lets failed opens and creations pass and ends the process for the other
 * failures.
 */
#include "support/failure_handler.h"

#include "os/process.h"

namespace kez {

namespace {

// No one to tell: end with the exit code the reporter would give.
class QuietFailureHandler final : public FailureHandler {
 public:
  void OutOfMemory() override { os::ExitProcess(8); }
  void OpenFailed(const char*) override {}
  void CreateFailed(const char*) override {}
  // False sends the writer on to WriteFailed, which ends the process; true would repeat a failing
  // write without end.
  bool OfferWriteRetry(const char*) override { return false; }
  void ReadFailed(const char*) override { os::ExitProcess(2); }
  void WriteFailed(const char*) override { os::ExitProcess(5); }
  void CloseFailed(const char*) override { os::ExitProcess(2); }
  void SeekFailed(const char*) override { os::ExitProcess(2); }
};

QuietFailureHandler gQuietHandler;
FailureHandler* gHandler = nullptr;

}  // namespace

FailureHandler& Failures() { return gHandler ? *gHandler : gQuietHandler; }

void SetFailureHandler(FailureHandler* handler) { gHandler = handler; }

}  // namespace kez
