# Compiler and linker settings of the project, as INTERFACE targets that every
# target links:
#
#   kez_options       warnings, platform definitions, section garbage collection,
#                     the sanitizer and fuzzer instrumentation; for every target
#                     of the project (libraries, programs, tests, benchmarks)
#   kez_core_options  kez_options plus the code generation of the product: no
#                     exceptions, no run-time type information, no locks around
#                     function-local statics (the module's code runs on one
#                     thread; a target whose code runs on several sets the
#                     property KEZ_THREADED and keeps the locks: kezpack)
#
# Warnings become errors with -DCMAKE_COMPILE_WARNING_AS_ERROR=ON (the test
# presets set it).

include(CheckCXXSourceCompiles)

add_library(kez_options INTERFACE)
target_compile_features(kez_options INTERFACE cxx_std_20)
target_compile_options(kez_options INTERFACE
  -Wall -Wextra -Wshadow
  -ffunction-sections -fdata-sections
  # GCC warns on every deliberate cut of a bounded copy.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-truncation -Wno-format-truncation>
  # GCC 12 reports overlapping copies inside std::string for "x" + string at
  # -O2 and above, where there are none.
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)

if(WIN32)
  target_compile_definitions(kez_options INTERFACE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  # Statically linked, sections garbage-collected.
  target_link_options(kez_options INTERFACE -static -static-libgcc -static-libstdc++ -Wl,--gc-sections)
elseif(NOT APPLE)
  target_link_options(kez_options INTERFACE -Wl,--gc-sections)
endif()

# Sanitizer and fuzz builds. One set of flags, so that the vptr check stays off
# (the core has no run-time type information) whichever of the two is on; in
# fuzz builds every library gets coverage instrumentation and the fuzz targets
# link the fuzzer itself (fuzz/CMakeLists.txt). The flags are tried on the
# compiler in use first, so that an unsuitable one fails at configure time.
if(KEZ_SANITIZE OR KEZ_FUZZ)
  set(sanitizers address,undefined)
  if(KEZ_FUZZ)
    set(sanitizers fuzzer-no-link,address,undefined)
  endif()
  set(compile_flags -fsanitize=${sanitizers} -fno-sanitize=vptr -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g)
  set(link_flags -fsanitize=address,undefined -fno-sanitize=vptr)
  if(KEZ_FUZZ)
    list(APPEND compile_flags -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignorelist.txt)
  endif()

  set(CMAKE_REQUIRED_FLAGS "${compile_flags}")
  list(JOIN CMAKE_REQUIRED_FLAGS " " CMAKE_REQUIRED_FLAGS)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${link_flags})
  check_cxx_source_compiles("int main() { return 0; }" KEZ_HAVE_SANITIZERS)
  if(KEZ_FUZZ)
    set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
    set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
    check_cxx_source_compiles(
      "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }"
      KEZ_HAVE_LIBFUZZER)
  endif()
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT KEZ_HAVE_SANITIZERS)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not build with ${compile_flags}: "
                        "use clang (-DCMAKE_CXX_COMPILER=clang++, or the asan preset)")
  endif()
  if(KEZ_FUZZ AND NOT KEZ_HAVE_LIBFUZZER)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no libFuzzer (-fsanitize=fuzzer): use clang")
  endif()

  target_compile_options(kez_options INTERFACE ${compile_flags} $<$<BOOL:${KEZ_SANITIZE}>:-O1>)
  target_link_options(kez_options INTERFACE ${link_flags})
endif()

# ThreadSanitizer build: the encoder's worker and planning threads and the
# decoder's filter threads. It cannot be combined with AddressSanitizer, so it
# is a build of its own (the tsan preset).
if(KEZ_TSAN)
  if(KEZ_SANITIZE OR KEZ_FUZZ)
    message(FATAL_ERROR "KEZ_TSAN cannot be combined with KEZ_SANITIZE or KEZ_FUZZ")
  endif()
  set(tsan_flags -fsanitize=thread -fno-omit-frame-pointer -g)
  set(CMAKE_REQUIRED_FLAGS "${tsan_flags}")
  list(JOIN CMAKE_REQUIRED_FLAGS " " CMAKE_REQUIRED_FLAGS)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=thread)
  check_cxx_source_compiles("int main() { return 0; }" KEZ_HAVE_TSAN)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT KEZ_HAVE_TSAN)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not build with ${tsan_flags}: "
                        "use clang (-DCMAKE_CXX_COMPILER=clang++, or the tsan preset)")
  endif()
  target_compile_options(kez_options INTERFACE ${tsan_flags} -O1)
  target_link_options(kez_options INTERFACE -fsanitize=thread)
endif()

add_library(kez_core_options INTERFACE)
target_link_libraries(kez_core_options INTERFACE kez_options)
target_compile_options(kez_core_options INTERFACE
  -fno-exceptions -fno-rtti
  $<$<NOT:$<BOOL:$<TARGET_PROPERTY:KEZ_THREADED>>>:-fno-threadsafe-statics>
  # Unwind tables are only needed where Windows' structured exceptions pass.
  $<$<NOT:$<PLATFORM_ID:Windows>>:-fno-asynchronous-unwind-tables>)

# Sources whose name ends in _x86.cpp use instruction-set extensions; they are
# only entered through a run-time CPU check.
function(kez_mark_cpu_sources)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_x86\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS
        "-msse4.1;-mssse3;-maes;-mpclmul;-msha")
    endif()
  endforeach()
endfunction()

# The Windows products are bound by size (the module must stay small, and its
# decoders are the same code as the tool's): -O2 instead of -O3 there.
if(WIN32)
  string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
  string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
endif()
