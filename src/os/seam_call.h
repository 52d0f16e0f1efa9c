// For the platform implementations only: the name under which they define a
// call that the fault shim can fail (files, folders, renames, allocations,
// threads).
//
// In the product the name is the plain one and nothing stands between the
// caller and the system. The test build's copy of the platform library is
// compiled with KEZ_OS_FAULT_SHIM: there each such call is defined as
// os::SystemXxx, and os/fault_injection.cpp defines os::Xxx in front of it.
#pragma once

#ifdef KEZ_OS_FAULT_SHIM
#define KEZ_SEAM_CALL(name) System##name
#else
#define KEZ_SEAM_CALL(name) name
#endif
