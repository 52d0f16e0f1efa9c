/*
 * Builds test installers in the test process, runs them as separate processes and operates their
 * dialogs from outside through window messages. An Installer holds the process handle and id that
 * Start obtains; window searches, Running and Wait depend on them, so Start has to succeed first.
 * The window found is then handed to the free functions, which read its texts, press its buttons,
 * type into it or save it as a picture. Screenshots pass from screen pixels through a small PNG
 * writer that needs no compression library.
 */
#include "gui_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/temp_dir.h"
#include "pack/archive_builder.h"
#include "pack/resource_edits.h"

namespace kez::test {

namespace {

std::string BinaryDir() {
  const char* dir = getenv("KEZ_TEST_BINARY_DIR");
  return HostToWindowsPath(dir ? dir : ".");
}

// Carries the search terms into MatchWindow and the result back out. The title is only borrowed,
// which works because EnumWindows returns before the caller's string goes away.
struct FindRequest {
  DWORD process;
  const std::string* title;
  HWND found;
};

// Returning TRUE continues the enumeration and FALSE ends it, so the first match wins. Hidden
// windows are passed over, and an empty title accepts any visible top-level window of the process.
BOOL CALLBACK MatchWindow(HWND window, LPARAM data) {
  auto* request = reinterpret_cast<FindRequest*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != request->process || !IsWindowVisible(window)) return TRUE;
  if (!request->title->empty() && WindowText(window) != *request->title) return TRUE;
  request->found = window;
  return FALSE;
}

BOOL CALLBACK CollectText(HWND window, LPARAM data) {
  auto* texts = reinterpret_cast<std::string*>(data);
  std::string text = WindowText(window);
  if (!text.empty()) {
    if (!texts->empty()) *texts += "\n";
    *texts += text;
  }
  return TRUE;
}

// ---- PNG with stored deflate blocks ----------------------------------------

uint32_t PngCrc(const unsigned char* data, size_t size, uint32_t crc = 0) {
  // Built on first use. Entry 1 of the finished table is nonzero, so a zero there means the table
  // is still empty.
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  // The inversion here undoes the one at the end, so passing an earlier result as crc continues
  // that checksum over further data. The default of 0 starts a new one.
  crc = ~crc;
  for (size_t i = 0; i < size; i++) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void PutBig32(std::vector<unsigned char>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// A chunk is length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data, hence the joined body. The type must have four characters.
void PutChunk(std::vector<unsigned char>& png, const char* type, const std::vector<unsigned char>& data) {
  PutBig32(png, static_cast<uint32_t>(data.size()));
  std::vector<unsigned char> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  PutBig32(png, PngCrc(body.data(), body.size()));
}

std::vector<unsigned char> EncodePng(int width, int height, const std::vector<unsigned char>& rgb) {
  std::vector<unsigned char> raw;
  for (int y = 0; y < height; y++) {
    // Each PNG row starts with a filter byte; 0 means the pixels follow unchanged.
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + static_cast<size_t>(y) * width * 3,
               rgb.begin() + static_cast<size_t>(y + 1) * width * 3);
  }
  std::vector<unsigned char> z = {0x78, 0x01};
  // Adler-32 over the uncompressed rows, which the zlib stream needs at its end. For the single
  // byte 97 both sums become 98, giving 0x00620062.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // Stored blocks hold at most 65535 bytes, and the last one carries the final flag. An 800 by 600
  // picture has 600 rows of 2401 bytes, 1440600 in all: 21 full blocks and a final one of 64365.
  // The pos == 0 case gives empty input its one required block, and the break below then ends the
  // loop.
  for (size_t pos = 0; pos < raw.size() || pos == 0;) {
    size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
    z.push_back(pos + n == raw.size() ? 1 : 0);
    // The block length goes in low byte first, followed by its complement, unlike the big-endian
    // numbers elsewhere in a PNG.
    z.push_back(static_cast<unsigned char>(n));
    z.push_back(static_cast<unsigned char>(n >> 8));
    z.push_back(static_cast<unsigned char>(~n));
    z.push_back(static_cast<unsigned char>(~n >> 8));
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
    if (n == 0) break;
  }
  PutBig32(z, (b << 16) | a);
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  std::vector<unsigned char> header;
  PutBig32(header, static_cast<uint32_t>(width));
  PutBig32(header, static_cast<uint32_t>(height));
  // Eight bits per channel, colour type 2 (RGB without alpha), then the standard compression and
  // filter methods and no interlacing.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", z);
  PutChunk(png, "IEND", {});
  return png;
}

}  // namespace

uint32_t Crc32(const void* data, size_t size) { return PngCrc(static_cast<const unsigned char*>(data), size); }

// Wine maps drive Z: to the host's root, so "/tmp/a" becomes "Z:\tmp\a". Relative paths only get
// their slashes turned.
std::string HostToWindowsPath(const std::string& path) {
  std::string result = path;
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  if (!result.empty() && result[0] == '\\') result = "Z:" + result;
  return result;
}

std::string ModulePath() {
  std::string path = BinaryDir() + "\\src\\kezsfx.exe";
  return FileExists(path) ? path : "";
}

// Returns the paths of the volumes written, or an empty list after printing a message when any
// step fails.
std::vector<std::string> MakeInstaller(const std::string& path, const std::vector<InstallerFile>& files,
                                       const InstallerOptions& options) {
  std::vector<pack::SourceItem> items;
  for (const InstallerFile& file : files) {
    pack::SourceItem item;
    item.name = file.name;
    item.fromMemory = true;
    item.data.assign(file.data.begin(), file.data.end());
    items.push_back(item);
  }
  pack::BuildOptions build;
  build.level = options.level;
  build.password = options.password;
  build.volumeSize = options.volumeSize;
  build.comment.assign(options.script.begin(), options.script.end());
  std::vector<unsigned char> module = ReadWholeFile(ModulePath());
  build.stub.assign(module.begin(), module.end());
  if (!options.icon.empty() || !options.versionInfo.empty()) {
    std::vector<pack::VersionSetting> settings;
    std::string why;
    for (const std::string& text : options.versionInfo) {
      settings.emplace_back();
      // An emptied module marks the failure; the test after the loop then skips the resource edit.
      if (!pack::ParseVersionSetting(text, settings.back(), why)) module.clear();
    }
    if (module.empty() || !pack::EditModuleResources(build.stub, options.icon, "icon", settings, why)) {
      fprintf(stderr, "cannot make %s: %s\n", path.c_str(), why.c_str());
      return {};
    }
  }
  // Appended after the resource edit, so that step never sees these bytes and they end up last in
  // the stub.
  build.stub.insert(build.stub.end(), options.stubSuffix.begin(), options.stubSuffix.end());
  build.saltSeed = 7;
  pack::BuildResult result;
  std::string error;
  if (module.empty() || !pack::BuildArchive(path, items, build, &result, &error)) {
    fprintf(stderr, "cannot make %s: %s\n", path.c_str(), error.c_str());
    return {};
  }
  return result.volumes;
}

// A test that leaves early must not leave its installer running, so a live process is ended with
// code 99.
Installer::~Installer() {
  if (process_) {
    if (Running()) TerminateProcess(process_, 99);
    CloseHandle(process_);
  }
}

// Only the program is quoted here; arguments containing spaces must arrive already quoted. Returns
// false once three attempts have failed.
bool Installer::Start(const std::string& program, const std::string& arguments, const std::string& folder) {
  std::string line = "\"" + program + "\"";
  if (!arguments.empty()) line += " " + arguments;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back(0);
  // A loaded Wine server now and then refuses a start that works a moment
  // later; the program under test has not run at all then, so trying again
  // hides nothing of its behaviour.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; attempt++) {
    if (attempt > 0) Sleep(500);
    std::vector<char> copy = buffer;  // CreateProcess may write into the line
    started = CreateProcessA(program.c_str(), copy.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                             &startup, &info) != FALSE;
    if (!started) fprintf(stderr, "starting %s failed with error %lu\n", program.c_str(), GetLastError());
  }
  if (!started) return false;
  // Only the process handle is needed later; it stays open until the destructor so that the exit
  // code remains readable.
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  id_ = info.dwProcessId;
  return true;
}

// Returns the exit code, or -1 if nothing was started or the time ran out. A timeout also ends the
// process, so Wait(0) serves to stop a running installer at once.
int Installer::Wait(DWORD timeoutMs) {
  if (!process_) return -1;
  if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<int>(code);
}

bool Installer::Running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

HWND Installer::FindWindowNow(const std::string& title) const {
  FindRequest request = {id_, &title, nullptr};
  EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&request));
  return request.found;
}

HWND Installer::WaitForWindow(const std::string& title, DWORD timeoutMs) const {
  HWND found = nullptr;
  // Also stops when the process ends, so a crashed or finished installer does not use up the whole
  // timeout. The result is then null unless a window was found.
  WaitUntil([&] { return (found = FindWindowNow(title)) != nullptr || !Running(); }, timeoutMs);
  if (found) Sleep(150);  // let it finish painting
  return found;
}

std::string WindowText(HWND window) {
  char text[8192] = {};
  // GetWindowText does not fetch the text of controls in another process, so the message is sent
  // directly. A hung window yields an empty string instead of blocking the test, and longer texts
  // are cut to 8191 characters.
  SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                      nullptr);
  return text;
}

std::string ControlText(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  return control ? WindowText(control) : "";
}

std::string AllControlTexts(HWND dialog) {
  std::string texts;
  EnumChildWindows(dialog, CollectText, reinterpret_cast<LPARAM>(&texts));
  return texts;
}

bool ControlEnabled(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  return control && IsWindowEnabled(control);
}

void Press(HWND dialog, int id) {
  // Posted rather than sent: a handler that opens a modal dialog would otherwise hold the caller
  // until that dialog closes.
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void PressKey(HWND dialog, UINT virtualKey) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  HWND target = dialog;
  // The focus belongs to the installer's thread, where GetFocus cannot see it. The key goes to the
  // focused control as real input would, or to the dialog itself if nothing has the focus.
  if (GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info) && info.hwndFocus) {
    target = info.hwndFocus;
  }
  UINT scan = MapVirtualKeyA(virtualKey, 0);
  // The low word is the repeat count and the scan code starts at bit 16. On release, bits 30 and
  // 31 say that the key was down and is going up. Return, scan code 0x1C, gives 0x001C0001 and
  // then 0xC01C0001.
  PostMessageA(target, WM_KEYDOWN, virtualKey, 1 | (scan << 16));
  PostMessageA(target, WM_KEYUP, virtualKey, 1 | (scan << 16) | (3u << 30));
}

void TypeInto(HWND dialog, int id, const std::string& text) {
  HWND control = GetDlgItem(dialog, id);
  char className[32] = {};
  GetClassNameA(control, className, sizeof className);
  // A combo box keeps its typed text in an inner edit control, which is the one that must receive
  // the characters.
  if (lstrcmpiA(className, "ComboBox") == 0) control = FindWindowExA(control, nullptr, "Edit", nullptr);
  SendMessageA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
  // The cast keeps characters above 127 from being sign-extended into huge values. Posted
  // characters arrive later, so the wait below holds the caller until the control shows the full
  // text, for at most five seconds.
  for (char c : text) PostMessageA(control, WM_CHAR, static_cast<unsigned char>(c), 1);
  WaitUntil([&] { return WindowText(control) == text; }, 5000);
}

// Returns the path of the saved file, or an empty string on failure. The pixels come from the
// screen, so anything covering the window appears in the picture too.
std::string SaveScreenshot(HWND window, const std::string& name) {
  RECT r;
  if (!GetWindowRect(window, &r)) return "";
  int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return "";
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height makes the rows run from top to bottom, the order EncodePng expects.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  // GDI may batch drawing calls; the copy has to be complete before the bits are read directly.
  GdiFlush();
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  const unsigned char* p = static_cast<const unsigned char*>(bits);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; i++) {
    // Bitmap pixels are stored as blue, green, red and an unused byte, so red is taken from offset
    // 2. Four-byte pixels leave no padding between rows, which allows one running index.
    rgb[i * 3] = p[i * 4 + 2];
    rgb[i * 3 + 1] = p[i * 4 + 1];
    rgb[i * 3 + 2] = p[i * 4];
  }
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  const char* chosen = getenv("KEZ_SCREENSHOT_DIR");
  std::string folder = chosen ? HostToWindowsPath(chosen) : BinaryDir() + "\\screenshots";
  // Fails without consequence if the folder already exists. Only the last level is created, so its
  // parent must be there.
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string file = folder + "\\" + name + ".png";
  std::vector<unsigned char> png = EncodePng(width, height, rgb);
  return WriteWholeFile(file, png.data(), png.size()) ? file : "";
}

}  // namespace kez::test
