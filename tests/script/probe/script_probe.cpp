// A stand-in setup program for the script's tests. It appends how it was
// started to the file named by KEZ_PROBE_LOG: a "start" line, one "arg=" line
// per argument, its working folder and the variables sfxcmd and sfxname. With
// KEZ_PROBE_SLEEP it then sleeps that many milliseconds and appends "done".
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#define getcwd _getcwd
#else
#include <unistd.h>
#endif

namespace {
void Append(const char* log, const char* key, const char* value) {
  FILE* file = fopen(log, "ab");
  if (!file) return;
  fprintf(file, "%s%s\n", key, value ? value : "(unset)");
  fclose(file);
}
}  // namespace

int main(int argc, char** argv) {
  const char* log = getenv("KEZ_PROBE_LOG");
  if (!log) return 2;
  FILE* file = fopen(log, "ab");
  if (!file) return 3;
  fprintf(file, "start\n");
  for (int i = 1; i < argc; i++) fprintf(file, "arg=%s\n", argv[i]);
  char folder[4096];
  fprintf(file, "cwd=%s\n", getcwd(folder, sizeof folder) ? folder : "?");
  fclose(file);
  Append(log, "sfxcmd=", getenv("sfxcmd"));
  Append(log, "sfxname=", getenv("sfxname"));
  if (const char* pause = getenv("KEZ_PROBE_SLEEP")) {
#ifdef _WIN32
    Sleep(static_cast<DWORD>(atoi(pause)));
#else
    usleep(static_cast<useconds_t>(atoi(pause)) * 1000u);
#endif
    Append(log, "done", "");
  }
  return 0;
}
