// The progress bar of the kez commands: percentage and throughput on one
// line of a terminal, nothing when standard error is not a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace kez::tool {

class Progress {
 public:
  explicit Progress(bool quiet);
  void Update(uint64_t done, uint64_t total);
  // A line of text above the bar, on standard error.
  void Line(const char* text);
  // Text on standard output (the bar, on standard error, is cleared first).
  void Output(const char* text);
  void Finish();
  // ", 12.3 MB/s" for the work so far, empty when too short to tell.
  std::string Throughput() const;

 private:
  void Clear();

  bool enabled_;
  uint32_t start_;
  uint32_t lastDraw_ = 0;
  uint64_t done_ = 0;
  bool shown_ = false;
};

}  // namespace kez::tool
