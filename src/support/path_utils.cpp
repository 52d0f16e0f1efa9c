// Path and name utilities without file-system access: name parts, safe
// relative names, creatable names and their repair, volume names, wildcard
// and mask matching, comparison.
#include "support/path_utils.h"

#include <cstdio>
#include <cstring>

#include "os/codepage.h"
#include "support/charset.h"
#include "support/text_copy.h"

namespace kez {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when the character at `p` is the lead byte of a double-byte character.
bool IsLeadAt(const char* p) {
  return gCodePage.leadTable[static_cast<unsigned char>(p[0])] && p[1] != 0;
}

// Decimal number at `text`, saturating instead of overflowing.
template <typename C>
int ParseNumber(const C* text) {
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    value = value * 10 + (*text - '0');
    if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
  }
  return static_cast<int>(value);
}

}  // namespace

// ---- Name parts -----------------------------------------------------------

const char* NamePartOf(const char* path) {
  const char* last = nullptr;
  for (const char* p = path; *p; p = NextCharPos(gCodePage, p))
    if (IsSeparator(*p)) last = p;
  if (last) return last + 1;
  if (path[0] && !IsLeadAt(path) && path[1] == ':') return path + 2;
  return path;
}

char* NamePartOf(char* path) { return const_cast<char*>(NamePartOf(static_cast<const char*>(path))); }

const wchar16* NamePartOf(const wchar16* path) {
  const wchar16* last = nullptr;
  for (const wchar16* p = path; *p; p++)
    if (IsSeparator(*p)) last = p;
  if (last) return last + 1;
  if (path[0] && path[1] == u':') return path + 2;
  return path;
}

wchar16* NamePartOf(wchar16* path) {
  return const_cast<wchar16*>(NamePartOf(static_cast<const wchar16*>(path)));
}

const char* LastCharOf(const char* text) {
  const char* last = text;
  for (const char* p = text; *p; p = NextCharPos(gCodePage, p)) last = p;
  return last;
}

void FolderPartOf(const char* path, char* buffer, size_t size) {
  if (size == 0) return;
  size_t n = static_cast<size_t>(NamePartOf(path) - path);
  if (n > size - 1) n = size - 1;
  memmove(buffer, path, n);
  buffer[n] = 0;
}

void FolderPartOf(const wchar16* path, wchar16* buffer, size_t size) {
  if (size == 0) return;
  size_t n = static_cast<size_t>(NamePartOf(path) - path);
  if (n > size - 1) n = size - 1;
  memmove(buffer, path, n * sizeof(wchar16));
  buffer[n] = 0;
}

void StripNamePart(char* path) {
  char* last = nullptr;
  for (char* p = path; *p; p = NextCharPos(gCodePage, p))
    if (IsSeparator(*p)) last = p;
  if (!last) {
    path[0] = 0;
  } else if (last == path) {
    path[1] = 0;  // a lone leading separator stays
  } else if (last == path + 2 && path[1] == ':' && !IsLeadAt(path)) {
    path[3] = 0;  // a drive root keeps its separator
  } else {
    *last = 0;
  }
}

const char* ExtensionOf(const char* name) { return FindLastCharDbcs(gCodePage, NamePartOf(name), '.'); }

char* ExtensionOf(char* name) { return const_cast<char*>(ExtensionOf(static_cast<const char*>(name))); }

bool HasExtension(const char* name, const char* extension) {
  const char* dot = ExtensionOf(name);
  return dot != nullptr && CompareNoCase(dot + 1, extension) == 0;
}

bool HasWildcards(const char* name, const wchar16* wide) {
  if (wide && wide[0]) {
    for (const wchar16* p = wide; *p; p++)
      if (*p == u'*' || *p == u'?') return true;
    return false;
  }
  return name && strpbrk(name, "*?") != nullptr;
}

bool StartsWithDrive(const char* path) {
  char c = path[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z' && path[1] == ':';
}

void RootOfPath(const char* path, char* buffer) {
  buffer[0] = 0;
  if (StartsWithDrive(path)) {
    snprintf(buffer, kMaxPath, "%c:\\", path[0]);
    return;
  }
  if (path[0] != '\\' || path[1] != '\\') return;
  const char* serverEnd = FindCharDbcs(gCodePage, path + 2, '\\');
  if (!serverEnd) return;
  const char* shareEnd = FindCharDbcs(gCodePage, serverEnd + 1, '\\');
  size_t n = shareEnd ? static_cast<size_t>(shareEnd - path) + 1 : strlen(path);
  if (n > kMaxPath - 1) n = kMaxPath - 1;
  memcpy(buffer, path, n);
  buffer[n] = 0;
}

void ForwardToBackslashes(char* text) {
  for (char* p = text; *p; p = NextCharPos(gCodePage, p))
    if (*p == '/') *p = '\\';
}

void ForwardToBackslashes(const char* source, char* buffer, size_t size) {
  if (size == 0) return;
  size_t n = strlen(source);
  if (n >= size) {
    buffer[0] = 0;
    return;
  }
  memmove(buffer, source, n + 1);
  ForwardToBackslashes(buffer);
}

int SplitVersionSuffix(char* name, wchar16* wide, bool cut) {
  char* semicolon = name ? FindLastCharDbcs(gCodePage, name, ';') : nullptr;
  int number = semicolon ? ParseNumber(semicolon + 1) : 0;
  wchar16* wideSemicolon = nullptr;
  if (wide && wide[0]) {
    for (wchar16* p = wide; *p; p++)
      if (*p == u';') wideSemicolon = p;
  }
  if (number == 0 && wideSemicolon) number = ParseNumber(wideSemicolon + 1);
  if (cut) {
    if (semicolon) *semicolon = 0;
    if (wideSemicolon) *wideSemicolon = 0;
  }
  return number;
}

// ---- Safe names ------------------------------------------------------------
//
// Byte by byte (unit by unit): separators and dots are never trail bytes of a
// double-byte character, and cutting more than needed is always safe here.
//
// Beyond ".." itself, a component made only of dots and spaces with at least
// two dots is treated as a parent-folder component: Windows trims trailing dots
// and spaces from a final path component, so such a name could end up as "..".

namespace {

template <typename C>
bool IsDotOrSpace(C c) {
  return c == '.' || c == ' ';
}

// If `p` starts a run of dots and spaces with at least two dots, returns the
// position after the run; else null.
template <typename C>
const C* ParentComponentEnd(const C* p) {
  int dots = 0;
  while (IsDotOrSpace(*p)) {
    if (*p == '.') dots++;
    p++;
  }
  return dots >= 2 ? p : nullptr;
}

template <typename C>
bool IsSeparatorUnit(C c) {
  return c == '\\' || c == '/';
}

template <typename C>
const C* FindBackslash(const C* p) {
  for (; *p; p++)
    if (*p == '\\') return p;
  return nullptr;
}

template <typename C>
const C* SafeStart(const C* name, bool wideForm) {
  // Everything up to the last parent-folder component after a separator goes
  // (one at the very end too: "a\.." would name the folder itself).
  const C* start = name;
  for (const C* p = name; *p; p++) {
    if (!IsSeparatorUnit(*p)) continue;
    const C* end = ParentComponentEnd(p + 1);
    if (end && IsSeparatorUnit(*end)) start = end + 1;
    if (end && *end == 0) start = end;
  }
  for (bool changed = true; changed;) {
    changed = false;
    bool driveSkipped = false;
    if (start[0] && start[1] == ':') {
      start += 2;
      changed = driveSkipped = true;
    }
    if ((wideForm || !driveSkipped) && start[0] == '\\' && start[1] == '\\') {
      const C* serverEnd = FindBackslash(start + 2);
      const C* shareEnd = serverEnd ? FindBackslash(serverEnd + 1) : nullptr;
      if (shareEnd) {
        start = shareEnd + 1;
        changed = true;
      }
    }
    // A leading run of separators, dots and spaces goes up to its last
    // separator: "..\", ".\" and "\" disappear, ".name" stays.
    const C* lastSeparator = nullptr;
    for (const C* p = start; IsSeparatorUnit(*p) || IsDotOrSpace(*p); p++)
      if (IsSeparatorUnit(*p)) lastSeparator = p;
    if (lastSeparator) {
      start = lastSeparator + 1;
      changed = true;
    }
  }
  // What remains must not be a parent-folder component on its own, in either
  // form (a wide "..", used for the file-system calls, would name the folder
  // above the destination).
  const C* end = ParentComponentEnd(start);
  if (end && *end == 0) start = end;
  return start;
}

}  // namespace

const char* SafeRelativeName(const char* name, char* output) {
  const char* start = SafeStart(name, false);
  if (output) {
    CopyBounded(output, start, kMaxPath);
    return output == name ? name : start;
  }
  return start;
}

const wchar16* SafeRelativeName(const wchar16* name, wchar16* output) {
  const wchar16* start = SafeStart(name, true);
  if (output) {
    CopyBounded(output, start, kMaxPath);
    return output == name ? name : start;
  }
  return start;
}

// ---- Creatable names ---------------------------------------------------------

namespace {

bool IsReservedChar(unsigned char c, bool thorough) {
  if (c == '?' || c == '*') return true;
  return thorough && (c == '<' || c == '>' || c == '|' || c == '"');
}

}  // namespace

bool IsCreatableName(const char* name) {
  if (!name[0]) return false;
  for (const char* p = name; *p; p = NextCharPos(gCodePage, p)) {
    if (IsLeadAt(p)) continue;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32) return false;
    if (c == ':' && p - name >= 2) return false;
    if (c == ' ' && IsSeparator(p[1])) return false;
    if (IsReservedChar(c, true)) return false;
  }
  return true;
}

void RepairName(char* name, bool thorough) {
  for (char* p = name; *p; p = NextCharPos(gCodePage, p)) {
    if (IsLeadAt(p)) continue;
    unsigned char c = static_cast<unsigned char>(*p);
    if (IsReservedChar(c, thorough) || (thorough && c < 32) || (c == ':' && p - name >= 2) ||
        (c == ' ' && IsSeparator(p[1])))
      *p = '_';
  }
}

// ---- Volumes ---------------------------------------------------------------

namespace {

// Old numbering: name.kez, name.k00, name.k01, ... name.k99, name.l00.
void AdvanceOldNumbering(char* name) {
  char* dot = ExtensionOf(name);
  if (dot[1] && IsDigit(dot[2]) && IsDigit(dot[3])) {
    char* p = name + strlen(name) - 1;
    for (int carried = 0;; carried++) {
      if (carried == 2) {
        // A carry out of the last two characters.
        if (p == dot + 1 && *p == '9')
          *p = 'A';
        else
          (*p)++;
        break;
      }
      if (*p != '9') {
        (*p)++;
        break;
      }
      *p-- = '0';
    }
  } else {
    strcpy(dot + 2, "00");
  }
}

// New numbering: the volume number inside the name part is incremented in
// place. Returns false when the name part holds no digit.
bool AdvanceNewNumbering(char* name) {
  char* part = NamePartOf(name);
  char* last = nullptr;
  for (char* p = part; *p; p++)
    if (IsDigit(*p)) last = p;
  if (!last) return false;
  char* numberEnd = last;
  char* p = last;
  while (p > part && IsDigit(p[-1])) p--;
  const char* firstDot = FindCharDbcs(gCodePage, part, '.');
  while (p > part) {
    p--;
    if (*p == '.') break;
    if (IsDigit(*p)) {
      // In name.part1of5.kez the number is the 1.
      if (firstDot && p > firstDot) numberEnd = p;
      break;
    }
  }
  for (p = numberEnd;; p--) {
    if (*p != '9') {
      (*p)++;
      break;
    }
    *p = '0';
    if (p == name || !IsDigit(p[-1])) {
      memmove(p + 1, p, strlen(p) + 1);
      *p = '1';
      break;
    }
  }
  return true;
}

}  // namespace

bool AdvanceVolumeName(char* name, bool oldNumbering, size_t capacity) {
  // Room for the longest growth: ".kez" appended and one more digit.
  char work[kMaxPath + 8];
  size_t length = strlen(name);
  if (length >= kMaxPath) return false;
  memcpy(work, name, length + 1);

  char* dot = ExtensionOf(work);
  if (!dot) {
    strcat(work, ".kez");
    // After a lone lead byte at the end the appended dot is taken as its
    // trail byte: such a name has no extension to count in.
    if (!ExtensionOf(work)) return false;
  } else if (dot[1] == 0 || CompareNoCase(dot + 1, "exe") == 0 || CompareNoCase(dot + 1, "sfx") == 0) {
    strcpy(dot + 1, "kez");
  }

  // A numbered name without any digit cannot be counted up; the older scheme
  // still gives a distinct next name.
  if (oldNumbering || !AdvanceNewNumbering(work)) AdvanceOldNumbering(work);

  length = strlen(work);
  if (length + 1 > capacity || length + 1 > kMaxPath) return false;
  memcpy(name, work, length + 1);
  return true;
}

// ---- Matching --------------------------------------------------------------

namespace {

char UpperAnsi(char c) {
  char text[8] = {c, 0};
  os::UpperCaseAnsi(text);
  return text[1] == 0 ? text[0] : c;
}

bool SameChar(char a, char b, bool caseSensitive) {
  if (a == b) return true;
  return !caseSensitive && UpperAnsi(a) == UpperAnsi(b);
}

bool SameText(const char* a, const char* b, bool caseSensitive) {
  for (; *a && *b; a++, b++)
    if (!SameChar(*a, *b, caseSensitive)) return false;
  return *a == 0 && *b == 0;
}

// Outcome of matching the rest of a mask. `Never` comes from a '*' that tried
// every later name position in vain: a retry of an earlier '*' from a later
// position would reach that '*' no earlier, so every caller gives up at once.
// Without this cut-off, masks with many '*' take exponential time.
enum class Match { Yes, No, Never };

Match MatchFrom(const char* mask, const char* name, bool caseSensitive) {
  for (;;) {
    char m = *mask;
    if (m == 0) return *name == 0 ? Match::Yes : Match::No;
    if (m == '?') {
      if (*name == 0) return Match::No;
      mask++;
      name++;
      continue;
    }
    if (m == '*') {
      const char* rest = mask + 1;
      if (*rest == 0) return Match::Yes;
      if (rest[0] == '.' && rest[1] == '*' && rest[2] == 0) return Match::Yes;
      if (rest[0] == '.' && rest[1] == 0) {
        const char* dot = strchr(name, '.');
        return dot == nullptr || dot[1] == 0 ? Match::Yes : Match::No;
      }
      if (rest[0] == '.') {
        const char* dot = strchr(name, '.');
        if (dot) {
          name = dot;
          if (strpbrk(rest, "*?") == nullptr && strchr(dot + 1, '.') == nullptr)
            return SameText(rest + 1, dot + 1, caseSensitive) ? Match::Yes : Match::No;
        }
      }
      for (; *name; name++) {
        Match result = MatchFrom(rest, name, caseSensitive);
        if (result != Match::No) return result;
      }
      return Match::Never;
    }
    if (*name && SameChar(m, *name, caseSensitive)) {
      mask++;
      name++;
      continue;
    }
    // abc matches abc.*: a dot facing the end of the name is passed over.
    if (m == '.' && *name == 0) {
      mask++;
      continue;
    }
    return Match::No;
  }
}

bool SamePrefix(const char* a, const char* b, size_t n, bool caseSensitive) {
  if (caseSensitive) return strncmp(a, b, n) == 0;
  return CompareNoCase(a, b, n) == 0;
}

bool SameWhole(const char* a, const char* b, bool caseSensitive) {
  if (caseSensitive) return strcmp(a, b) == 0;
  return CompareNoCase(a, b) == 0;
}

}  // namespace

bool WildcardMatch(const char* mask, const char* name, bool caseSensitive) {
  return MatchFrom(mask, name, caseSensitive) == Match::Yes;
}

bool MatchesMask(const char* mask, const char* name, uint32_t mode) {
  const bool caseSensitive = (mode & kMatchCaseSensitive) != 0;
  const uint32_t folders = mode & kMatchFolderModeMask;
  if (folders != 0) {
    if (folders != 2) {
      // The mask names the item itself or a folder that contains it.
      size_t n = strlen(mask);
      if (strlen(name) >= n && SamePrefix(mask, name, n, caseSensitive) &&
          (name[n] == 0 || IsSeparator(name[n])))
        return true;
    }
    char maskFolder[kMaxPath], nameFolder[kMaxPath];
    FolderPartOf(mask, maskFolder, sizeof maskFolder);
    FolderPartOf(name, nameFolder, sizeof nameFolder);
    if (SameWhole(mask, nameFolder, caseSensitive)) return true;
    if (folders == 1 || folders == 2) {
      if (!SameWhole(maskFolder, nameFolder, caseSensitive)) return false;
    } else if (folders == 3 || folders == 4) {
      if (HasWildcards(maskFolder)) return WildcardMatch(mask, name, caseSensitive);
      if (folders == 3 || HasWildcards(mask)) {
        size_t n = strlen(maskFolder);
        if (n != 0 && !(strlen(nameFolder) >= n && SamePrefix(maskFolder, nameFolder, n, caseSensitive)))
          return false;
      } else if (!SameWhole(maskFolder, nameFolder, caseSensitive)) {
        return false;
      }
    }
  }
  const char* namePart = NamePartOf(name);
  if (strlen(namePart) >= 6 && CompareNoCase(namePart, "__kez_", 6) == 0) return false;
  return WildcardMatch(NamePartOf(mask), namePart, caseSensitive);
}

// ---- Comparison ------------------------------------------------------------

int CompareNoCase(const char* a, const char* b) { return os::CompareAnsiLocale(a, b, true); }

int CompareNoCase(const char* a, const char* b, size_t n) {
  char left[kMaxPath], right[kMaxPath];
  if (n > kMaxPath - 1) n = kMaxPath - 1;
  size_t la = strnlen(a, n), lb = strnlen(b, n);
  memcpy(left, a, la);
  left[la] = 0;
  memcpy(right, b, lb);
  right[lb] = 0;
  return os::CompareAnsiLocale(left, right, true);
}

char UpperChar(char c) {
  if (c == 'i') return 'I';
  // One OEM character may take several bytes in the ANSI code page.
  char text[8] = {c, 0};
  if (!OemToAnsiText(text, text, sizeof text)) return c;
  os::UpperCaseAnsi(text);
  if (!AnsiToOemText(text, text, sizeof text)) return c;
  return text[0] && text[1] == 0 ? text[0] : c;
}

}  // namespace kez
