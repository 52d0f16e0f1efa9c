// What a refused allocation or a failed file call means for the run. The
// layers below the user interface only detect these failures; the layer that
// talks to the user (the error reporter) decides what to show, whether to
// offer Retry and how the run ends, by installing its handler. Until one is
// installed a quiet default ends the process with the same exit codes.
#pragma once

namespace kez {

class FailureHandler {
 public:
  virtual ~FailureHandler() = default;

  [[noreturn]] virtual void OutOfMemory() = 0;
  // A file that could not be opened or created: reported, the run goes on.
  virtual void OpenFailed(const char* name) = 0;
  virtual void CreateFailed(const char* name) = 0;
  // True when the user asked to write again.
  virtual bool OfferWriteRetry(const char* name) = 0;
  [[noreturn]] virtual void ReadFailed(const char* name) = 0;
  [[noreturn]] virtual void WriteFailed(const char* name) = 0;
  [[noreturn]] virtual void CloseFailed(const char* name) = 0;
  [[noreturn]] virtual void SeekFailed(const char* name) = 0;
};

// The handler in force. SetFailureHandler(nullptr) restores the default; the
// caller keeps ownership.
FailureHandler& Failures();
void SetFailureHandler(FailureHandler* handler);

}  // namespace kez
