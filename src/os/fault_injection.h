// The fault shim of the test build: it stands in front of the platform's
// file, folder, rename, allocation and thread calls and makes chosen ones fail, so
// that a test can walk every failure path. The product never contains it:
// only test executables (KEZ_FAULT_SHIM set on the target, see
// src/CMakeLists.txt) link the platform library built with the shim.
//
// A sweep fails the 1st, 2nd, 3rd ... call of a kind until a run completes
// with the fault unused, and checks the outcome each time:
//
//   for (int n = 1;; ++n) {
//     os::ClearFaults();
//     os::InjectFault(os::FaultKind::Write, n);
//     RunTheThing();                     // in a child process if it may end the run
//     CheckOutcome();                    // code, messages, no half-written file
//     if (os::FaultsTaken() == 0) break; // fewer than n writes: all paths seen
//   }
//
// FaultMode::FromThenOn fails the nth call and every later one of that kind
// (a disk that stays full, a folder that stays read-only).
#pragma once

#include <cstdint>

namespace kez::os {

enum class FaultKind {
  Read,        // ReadFile
  Write,       // WriteFile
  Create,      // CreateNewFile, CreateExclusiveFile
  Open,        // OpenFile
  Seek,        // Seek
  Rename,      // MovePath, MovePathReplacing
  Delete,      // RemoveFile, RemoveFolder
  MakeFolder,  // MakeFolder
  Allocate,    // AllocateMemory, ResizeMemory, AllocateLargeBlock
  Thread,      // StartThread
  Count
};

enum class FaultMode { Once, FromThenOn };

// Arms a fault: the `nth` call (1 = the next one) of that kind from now
// fails, with the system error such a failure gives. A failing write first
// writes `partialBytes` bytes (at most the request). nth = 0 disarms.
void InjectFault(FaultKind kind, int nth, uint32_t partialBytes = 0,
                 FaultMode mode = FaultMode::Once);
// Disarms every fault and zeroes the counters.
void ClearFaults();

// Calls of a kind since ClearFaults, failed or not, and faults taken in all.
int FaultCallCount(FaultKind kind);
int FaultsTaken();

}  // namespace kez::os
