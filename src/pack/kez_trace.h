/*
 * Keeps timestamped events from any thread in a fixed array and writes them at exit to the path in
 * KEZ_TRACE; when that is unset, Trace records nothing.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
namespace kez {
/* `what` is kept as a pointer and read at exit, so its string must live until then. */
struct TraceRec { double t; const char* what; uint64_t a; uint64_t tid; };
inline TraceRec g_trace[20000];
inline std::atomic<int> g_traceN{0};
inline double TraceNow() {
  static const auto t0 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
/* Tags a thread by its own variable's address: 0x7f12345678 gives 0x2345. */
inline uint64_t TraceTid() { static thread_local int x; return reinterpret_cast<uintptr_t>(&x) >> 12 & 0xffff; }
inline void TraceDump() {
  const char* f = std::getenv("KEZ_TRACE");
  if (!f) return;
  FILE* o = std::fopen(f, "w");
  for (int i = 0; i < g_traceN.load() && i < 20000; i++) std::fprintf(o, "%.6f %llx %s %llu\n", g_trace[i].t, (unsigned long long)g_trace[i].tid, g_trace[i].what, (unsigned long long)g_trace[i].a);
  std::fclose(o);
}
inline void Trace(const char* what, uint64_t a = 0) {
  static bool on = [] { if (std::getenv("KEZ_TRACE")) { std::atexit(TraceDump); return true; } return false; }();
  if (!on) return;
  /* The atomic increment gives each call its own slot; the count runs on past 20000, hence both
     bounds in TraceDump. */
  int i = g_traceN++;
  if (i < 20000) g_trace[i] = {TraceNow(), what, a, TraceTid()};
}
}
