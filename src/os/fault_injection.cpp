#include "os/fault_injection.h"

namespace kez::os {

namespace {
struct Fault {
  int remaining = 0;
  uint32_t partial = 0;
};
Fault gFaults[static_cast<int>(FaultKind::Count)];
bool gArmed = false;
}  // namespace

void InjectFault(FaultKind kind, int nth, uint32_t partialBytes) {
  gFaults[static_cast<int>(kind)] = {nth, partialBytes};
  gArmed = false;
  for (const Fault& f : gFaults) gArmed |= f.remaining > 0;
}

void ClearFaults() {
  for (Fault& f : gFaults) f = {};
  gArmed = false;
}

bool TakeFault(FaultKind kind, uint32_t* partialBytes) {
  if (!gArmed) return false;
  Fault& f = gFaults[static_cast<int>(kind)];
  if (f.remaining <= 0 || --f.remaining > 0) return false;
  if (partialBytes) *partialBytes = f.partial;
  return true;
}

}  // namespace kez::os
