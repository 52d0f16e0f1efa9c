/*
 * Redraws one status line on standard error in place, each time starting with a carriage return.
 * Update stores the byte count and draws; text output goes through Clear first, so that it does
 * not run into the bar. The flag shown_ tells whether a bar is on the screen, and Clear writes
 * nothing without one.
 */
#include "tools/kez/progress.h"

#include <cstdio>

#include "os/file.h"
#include "os/process.h"
#include "ui/console/console_ui.h"

namespace kez::tool {

namespace {
constexpr uint32_t kRedrawInterval = 100;  // milliseconds
constexpr int kBarWidth = 30;
}  // namespace

Progress::Progress(bool quiet) : enabled_(!quiet && os::IsTerminal(os::StandardError())), start_(os::TickCount()) {}

void Progress::Update(uint64_t done, uint64_t total) {
  // Kept even when no bar is drawn, since Throughput needs it.
  done_ = done;
  if (!enabled_) return;
  uint32_t now = os::TickCount();
  // The first draw and the one that reaches the total are not held back. The unsigned difference
  // stays right when the tick counter wraps.
  if (shown_ && now - lastDraw_ < kRedrawInterval && done < total) return;
  lastDraw_ = now;
  // An empty job shows as 100 %, and `done` beyond the total is capped, which keeps the bar within
  // its buffer.
  int percent = total ? static_cast<int>((done > total ? total : done) * 100 / total) : 100;
  char bar[kBarWidth + 1];
  int filled = percent * kBarWidth / 100;
  for (int i = 0; i < kBarWidth; i++) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = 0;
  char line[128];
  double seconds = (now - start_) / 1000.0;
  if (seconds > 0.2)
    snprintf(line, sizeof line, "\r[%s] %3d%%  %7.1f MB/s ", bar, percent, done / 1048576.0 / seconds);
  else
    snprintf(line, sizeof line, "\r[%s] %3d%%              ", bar, percent);
  WriteToStderr(line);
  shown_ = true;
}

void Progress::Clear() {
  if (shown_) {
    WriteToStderr("\r                                                          \r");
    shown_ = false;
  }
}

void Progress::Line(const char* text) {
  Clear();
  WriteToStderr(text);
  WriteToStderr("\n");
}

void Progress::Output(const char* text) {
  Clear();
  WriteToStdout(text);
}

void Progress::Finish() { Clear(); }

std::string Progress::Throughput() const {
  double seconds = (os::TickCount() - start_) / 1000.0;
  // Only a run long enough for the figure to mean something.
  if (seconds < 1 || done_ == 0) return "";
  char text[64];
  snprintf(text, sizeof text, " in %.1f s, %.1f MB/s", seconds, done_ / 1048576.0 / seconds);
  return text;
}

}  // namespace kez::tool
