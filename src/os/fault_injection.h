// Fault injection for tests: makes the Nth file operation of a kind from now
// fail, so that tests can walk every failure path (fail the 1st, 2nd, 3rd ...
// call until a run completes). Never armed outside tests.
#pragma once

#include <cstdint>

namespace kez::os {

enum class FaultKind { Read, Write, Create, Open, Seek, Count };

// Arms a fault: the `nth` call (1 = the next one) of that kind fails. A failing
// write first writes `partialBytes` bytes (at most the request). nth = 0
// disarms.
void InjectFault(FaultKind kind, int nth, uint32_t partialBytes = 0);
void ClearFaults();

// Called by the platform implementations: true when this call must fail.
bool TakeFault(FaultKind kind, uint32_t* partialBytes = nullptr);

}  // namespace kez::os
