// Version of the module and the tool, used by the resource scripts and code.
#pragma once
#define KEZ_VERSION_MAJOR 1
#define KEZ_VERSION_MINOR 0
#define KEZ_VERSION_PATCH 0
#define KEZ_VERSION_TEXT "1.0.0"
