// The browser is hosted through OLE in-place activation. BrowserSite is the
// host object: the client site (its primary interface), the in-place site,
// the in-place frame and a dispatch interface, almost all fixed answers.
#include "ui/win32/html_text_view.h"

#include <exdisp.h>
#include <ocidl.h>
#include <ole2.h>

#include <cstring>
#include <new>

#include "os/process.h"
#include "support/memory.h"
#include "ui/html_text.h"

namespace kez {

namespace {

// How long the browser may take to hand out its document.
constexpr DWORD kDocumentWaitMs = 10000;
// UTF-8 byte order mark at the start of the document block.
constexpr uint8_t kUtf8Mark[3] = {0xEF, 0xBB, 0xBF};

}  // namespace

// One per view window, reference counted from 1, on the heap.
struct BrowserSite final : IOleClientSite, IOleInPlaceSite, IOleInPlaceFrame, IDispatch {
  explicit BrowserSite(HWND host) : hostWindow(host) {}

  // Allocation is kept apart from construction so that a refused request comes back as null. The
  // placement new builds the object in raw heap memory, which is why Release has to run the
  // destructor by hand and then free the block.
  static BrowserSite* Create(HWND host) {
    void* memory = HeapTryAllocate(sizeof(BrowserSite));
    return memory != nullptr ? new (memory) BrowserSite(host) : nullptr;
  }

  // IUnknown, shared by all four tables.
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Each cast selects a different table inside the same object, so the pointers differ by
    // interface. IUnknown is answered with the client site's table every time, because COM
    // compares objects by that pointer.
    if (IsEqualIID(iid, IID_IOleClientSite) || IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceSite)) {
      *out = static_cast<IOleInPlaceSite*>(this);
    } else if (IsEqualIID(iid, IID_IOleInPlaceFrame)) {
      *out = static_cast<IOleInPlaceFrame*>(this);
    } else if (IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // The pointer handed out carries its own reference, which the asker gives back with Release.
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references; }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because the object no longer exists when it is returned.
    // The browser pointer is null here if CloseBrowser ran first, so its reference is not dropped
    // twice.
    ULONG left = --references;
    if (left == 0) {
      if (browser != nullptr) browser->Release();
      this->~BrowserSite();
      HeapFree(this);
    }
    return left;
  }

  // IOleClientSite
  STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  STDMETHODIMP GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
  STDMETHODIMP ShowObject() override { return S_OK; }
  STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
  STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow, shared by the in-place site and frame.
  STDMETHODIMP GetWindow(HWND* window) override {
    if (!::IsWindow(hostWindow)) return S_FALSE;
    *window = hostWindow;
    return S_OK;
  }
  STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnInPlaceActivate() override { return S_OK; }
  STDMETHODIMP OnUIActivate() override { return S_OK; }
  STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document,
                                LPRECT placement, LPRECT clip,
                                LPOLEINPLACEFRAMEINFO info) override {
    *frame = static_cast<IOleInPlaceFrame*>(this);
    // The frame is this same object, so the browser gets a counted reference to it. A null
    // document window tells OLE that the frame window is also the document window, and both
    // rectangles cover the whole client area.
    AddRef();
    *document = nullptr;
    RECT client{};
    ::GetClientRect(hostWindow, &client);
    *placement = client;
    *clip = client;
    info->cb = 20;
    info->fMDIApp = FALSE;
    info->hwndFrame = hostWindow;
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
  }
  STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
  STDMETHODIMP OnUIDeactivate(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP OnInPlaceDeactivate() override { return S_OK; }
  STDMETHODIMP DiscardUndoState() override { return E_NOTIMPL; }
  STDMETHODIMP DeactivateAndUndo() override { return E_NOTIMPL; }
  STDMETHODIMP OnPosRectChange(LPCRECT) override { return S_OK; }

  // IOleInPlaceUIWindow and IOleInPlaceFrame
  STDMETHODIMP GetBorder(LPRECT) override { return E_NOTIMPL; }
  STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return E_NOTIMPL; }
  STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveMenus(HMENU) override { return E_NOTIMPL; }
  STDMETHODIMP SetStatusText(LPCOLESTR) override { return S_OK; }
  STDMETHODIMP EnableModeless(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_OK; }

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Every requested name gets DISPID_UNKNOWN, since callers may read the array even after the
  // error. Together with Invoke, which finds no member, this means that the host offers no
  // properties or events through dispatch.
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; i < count; i++) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

  // The first reference belongs to whoever called Create. For a view, that is the one released in
  // WM_DESTROY.
  ULONG references = 1;
  HWND hostWindow;
  // An owned reference, set by CreateBrowser. The browser in turn holds the site after
  // SetClientSite, a cycle that CloseBrowser has to break.
  IUnknown* browser = nullptr;
  // Still empty when CreateBrowser passes it with the verbs, because WM_CREATE comes before the
  // first WM_SIZE. The real rectangle follows from there.
  RECT position{};
};

namespace {

// Null stands for a null object as well as a refused interface, so callers need one test only. A
// result other than null holds a reference the caller must release. T has to match the identifier,
// as the cast is unchecked.
template <typename T>
T* Ask(IUnknown* object, REFIID iid) {
  void* result = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(iid, &result))) return nullptr;
  return static_cast<T*>(result);
}

// The high word of the build number holds version digits on this line of Windows, so only the low
// word is compared: 0x040003B6 gives 950, which is below 1998 and true, while 1998 itself is
// false. A failed version query counts as false.
bool IsWindows95() {
  if (os::WindowsNtMajorVersion() != 0) return false;
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!::GetVersionExA(&version)) return false;
  return version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && (version.dwBuildNumber & 0xFFFF) < 1998;
}

// Messages are dispatched while waiting, so the dialog may close the view
// meanwhile: the wait ends then, too.
bool WaitForDocument(IWebBrowser2* browser, IStream* stream, HWND host) {
  // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: from 0xFFFFFF00
  // to 0x00000100 is 0x200, or 512 ms.
  DWORD start = ::GetTickCount();
  IDispatch* document = nullptr;
  // A successful call can still deliver null while the navigation is under way, so both conditions
  // mean "not yet".
  while (FAILED(browser->get_Document(&document)) || document == nullptr) {
    document = nullptr;
    if (::GetTickCount() - start > kDocumentWaitMs || !::IsWindow(host)) return false;
    MSG message;
    // The browser works through messages of this thread, so without dispatching them the document
    // might never arrive. Peeking first keeps GetMessageA from blocking past the time limit.
    if (::PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE) && ::GetMessageA(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageA(&message);
    }
  }
  bool loaded = false;
  // Loading through the persist interface replaces the blank page with the bytes of the stream.
  // Either step failing leaves `loaded` false, which in the end brings up the plain text.
  if (IPersistStreamInit* persist = Ask<IPersistStreamInit>(document, IID_IPersistStreamInit)) {
    if (SUCCEEDED(persist->InitNew())) loaded = SUCCEEDED(persist->Load(stream));
    persist->Release();
  }
  document->Release();
  return loaded;
}

// The document in UTF-8 (after its mark) where the system can convert it,
// otherwise in the ANSI code page with its charset declaration made unusable.
// Returns the block or null.
HGLOBAL BuildDocumentBlock(const char* text) {
  size_t length = strlen(text);
  size_t blockSize = HtmlBufferSize(length);
  bool utf8 = !IsWindows95();
  // The head and the tags come on top of what the text itself may grow to.
  size_t documentSize = blockSize + 256;
  HeapBuffer<char> document;
  if (!document.TryAllocate(documentSize)) return nullptr;
  size_t charsetOffset = 0;
  BuildHtmlDocument(text, utf8, document.Data(), documentSize, &charsetOffset);
  size_t documentLength = strlen(document.Data());

  // Both lengths include the terminator, because the conversions are given -1 as the source
  // length. If any step fails, utf8Length stays 0 and the ANSI branch below is taken.
  int wideLength = 0, utf8Length = 0;
  HeapBuffer<wchar_t> wide;
  if (utf8) {
    wideLength = ::MultiByteToWideChar(CP_ACP, 0, document.Data(), -1, nullptr, 0);
    if (wideLength > 0 && wide.TryAllocate(size_t(wideLength)) &&
        ::MultiByteToWideChar(CP_ACP, 0, document.Data(), -1, wide.Data(), wideLength) > 0) {
      utf8Length = ::WideCharToMultiByte(CP_UTF8, 0, wide.Data(), -1, nullptr, 0, nullptr, nullptr);
    }
    // Three bytes are added for the mark: a utf8Length of 1001 needs a block of 1004. The block
    // only ever grows from its first estimate.
    if (utf8Length > 0 && size_t(utf8Length) + 3 > blockSize) blockSize = size_t(utf8Length) + 3;
  }
  // The unconverted document must fit as well, since the final conversion can still fail after the
  // block has been allocated.
  if (documentLength + 1 > blockSize) blockSize = documentLength + 1;

  // CreateStreamOnHGlobal needs movable memory, which GHND gives, zero-filled. The zeros also
  // terminate the text when the block is longer than the document.
  HGLOBAL block = ::GlobalAlloc(GHND, blockSize);
  if (block == nullptr) return nullptr;
  char* bytes = static_cast<char*>(::GlobalLock(block));
  if (bytes == nullptr) {
    ::GlobalFree(block);
    return nullptr;
  }
  // The text is written from the fourth byte, leaving room for the mark, which is filled in only
  // once the conversion has succeeded.
  bool converted = utf8Length > 0 &&
                   ::WideCharToMultiByte(CP_UTF8, 0, wide.Data(), -1, bytes + 3, utf8Length, nullptr,
                                         nullptr) > 0;
  if (converted) {
    memcpy(bytes, kUtf8Mark, sizeof kUtf8Mark);
  } else {
    // Clears whatever a failed conversion may have left in the block, as the ANSI text starts at
    // byte 0 and may be shorter.
    memset(bytes, 0, blockSize);
    // The document was built for UTF-8 but its bytes are still ANSI here. Spoiling one character
    // of the declaration keeps the browser from decoding them by the wrong charset.
    if (utf8 && charsetOffset != 0) document[charsetOffset] = '_';
    memcpy(bytes, document.Data(), documentLength);
  }
  ::GlobalUnlock(block);
  return block;
}

// The blank page comes first because the browser has no document to load into until it has
// navigated somewhere. Each early return leaves documentLoaded false, as ShowText set it.
void LoadDocument(HtmlTextView& view, const char* text) {
  if (view.browser == nullptr) return;
  BSTR blank = ::SysAllocString(L"about:blank");
  view.browser->Navigate(blank, nullptr, nullptr, nullptr, nullptr);
  ::SysFreeString(blank);

  HGLOBAL block = BuildDocumentBlock(text);
  if (block == nullptr) return;
  IStream* stream = nullptr;
  // TRUE makes the stream the owner of the block, freed with its last reference. Only when no
  // stream was made does the block have to be freed here.
  if (FAILED(::CreateStreamOnHGlobal(block, TRUE, &stream))) {
    ::GlobalFree(block);
    return;
  }
  // The view's reference goes when its window does; this one outlives the wait.
  IWebBrowser2* browser = view.browser;
  HWND host = view.window;
  browser->AddRef();
  bool loaded = WaitForDocument(browser, stream, host);
  browser->Release();
  stream->Release();
  // The messages dispatched during the wait may have destroyed the window or given the view
  // another one, so a successful load counts only if the view still shows this very window.
  view.documentLoaded = loaded && ::IsWindow(host) && view.window == host;
}

// Closing comes before the site is withdrawn, since the browser may call its site while it closes.
// SetClientSite(nullptr) then makes it drop the site, without which the two would keep each other
// alive.
void CloseBrowser(BrowserSite& site) {
  if (IOleObject* object = Ask<IOleObject>(site.browser, IID_IOleObject)) {
    object->Close(OLECLOSE_NOSAVE);
    object->SetClientSite(nullptr);
    object->Release();
  }
  if (IOleInPlaceObject* inPlace = Ask<IOleInPlaceObject>(site.browser, IID_IOleInPlaceObject)) {
    inPlace->UIDeactivate();
    inPlace->InPlaceDeactivate();
    inPlace->Release();
  }
  if (site.browser != nullptr) {
    site.browser->Release();
    site.browser = nullptr;
  }
}

// The browser hands out no document at all when the system's HTML engine is
// missing (Wine without it, for one); asking the engine first spares the
// start dialog the whole wait for a document that never comes. Asked once.
bool HtmlEngineAvailable() {
  // -1 means not asked yet, 0 and 1 are the kept answer. The object is really created, because a
  // registered name alone does not prove that the engine can be loaded.
  static int available = -1;
  if (available < 0) {
    CLSID classId;
    void* document = nullptr;
    available = SUCCEEDED(::CLSIDFromProgID(L"htmlfile", &classId)) &&
                SUCCEEDED(::CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &document));
    if (document != nullptr) static_cast<IUnknown*>(document)->Release();
  }
  return available != 0;
}

void CreateBrowser(HtmlTextView& view, HWND window) {
  // Old NT releases (3.x, 4.0) get the plain text.
  int nt = os::WindowsNtMajorVersion();
  // 0 stands for a system outside the NT line and goes on to the browser, as do 5 and above; 3 and
  // 4 return.
  if (nt > 0 && nt < 5) return;
  if (!HtmlEngineAvailable()) return;
  // CreateWindowExA has not returned to ShowText yet, so the view learns its window here.
  // LoadDocument compares against it and would otherwise never report success.
  view.window = window;
  BrowserSite* site = BrowserSite::Create(window);
  if (site == nullptr) return;
  // Stored before anything else can fail, so that WM_DESTROY releases the site and whatever
  // browser it holds after each of the returns below.
  view.site = site;

  CLSID classId;
  if (FAILED(::CLSIDFromProgID(L"Shell.Explorer", &classId))) return;
  void* browser = nullptr;
  if (FAILED(::CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                IID_IUnknown, &browser))) {
    return;
  }
  site->browser = static_cast<IUnknown*>(browser);
  IOleObject* object = Ask<IOleObject>(site->browser, IID_IOleObject);
  if (object == nullptr) return;
  // The site must be in place before the verbs run, because in-place activation asks it for the
  // window and the rectangles.
  object->SetClientSite(site);
  if (IPersistStreamInit* persist = Ask<IPersistStreamInit>(site->browser, IID_IPersistStreamInit)) {
    persist->InitNew();
    persist->Release();
  }
  const LONG verbs[] = {OLEIVERB_INPLACEACTIVATE, OLEIVERB_SHOW, OLEIVERB_UIACTIVATE};
  // The results are not checked: a browser that failed to activate is judged by whether it
  // delivers a document.
  for (LONG verb : verbs) object->DoVerb(verb, nullptr, site, 0, window, &site->position);
  object->Release();

  if (IWebBrowser2* web = Ask<IWebBrowser2>(site->browser, IID_IWebBrowser2)) {
    web->put_Offline(1);
    // The reference obtained by Ask passes to the view and is separate from the one in the site;
    // WM_DESTROY releases both.
    view.browser = web;
  }
  LoadDocument(view, view.text);
}

// The view pointer travels as the creation parameter and is stored at WM_NCCREATE. Messages that
// arrive earlier, or after WM_DESTROY has cleared it, find null, hence the tests in each case.
LRESULT CALLBACK ViewWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* view = reinterpret_cast<HtmlTextView*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
      ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_CREATE:
      // The browser is created and the document loaded inside this message, so documentLoaded is
      // already settled when CreateWindowExA returns to ShowText.
      if (view != nullptr) CreateBrowser(*view, window);
      break;
    case WM_DESTROY:
      if (view != nullptr) {
        // The view's own interface goes first, then CloseBrowser shuts the control down while its
        // site still exists, and the site's reference goes last.
        if (view->browser != nullptr) {
          view->browser->Release();
          view->browser = nullptr;
        }
        if (view->site != nullptr) {
          CloseBrowser(*view->site);
          view->site->Release();
          view->site = nullptr;
        }
        // DestroyView has usually cleared this already; the test matters when the parent dialog
        // destroys the window, and it spares a different window the view may hold by then.
        if (view->window == window) view->window = nullptr;
        ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
      }
      break;
    case WM_SIZE:
      if (view != nullptr && view->site != nullptr) {
        BrowserSite& site = *view->site;
        // Kept even when the browser has no in-place object yet, so that the site remembers the
        // latest size.
        site.position = RECT{0, 0, LOWORD(lParam), HIWORD(lParam)};
        if (IOleInPlaceObject* inPlace = Ask<IOleInPlaceObject>(site.browser, IID_IOleInPlaceObject)) {
          inPlace->SetObjectRects(&site.position, &site.position);
          inPlace->Release();
        }
      }
      break;
    default:
      break;
  }
  return ::DefWindowProcA(window, message, wParam, lParam);
}

void RegisterViewClass(HINSTANCE instance) {
  WNDCLASSA windowClass{};
  windowClass.style = CS_SAVEBITS | CS_OWNDC | CS_DBLCLKS;
  windowClass.lpfnWndProc = ViewWindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  // Windows accepts a system colour index plus one in place of a brush.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = kHtmlViewClassName;
  // Fails harmlessly once the class exists.
  ::RegisterClassA(&windowClass);
}

// Plain text is turned into HTML and back, so both kinds of input go through the same
// HtmlToPlainText. If memory runs out, the placeholder keeps the text it had.
void ShowPlainText(HWND placeholder, const char* text) {
  size_t length = strlen(text);
  HeapBuffer<char> buffer;
  if (!buffer.TryAllocate(HtmlBufferSize(length))) return;
  memcpy(buffer.Data(), text, length + 1);
  if (!LooksLikeHtml(buffer.Data())) PlainTextToHtml(buffer.Data(), HtmlBufferSize(length));
  char* plain = HtmlToPlainText(buffer.Data());
  buffer.Reset();
  if (plain == nullptr) return;
  ::SetWindowTextA(placeholder, plain);
  HeapFree(plain);
}

}  // namespace

HtmlTextView::~HtmlTextView() {
  // The window must go before OLE ends, because its WM_DESTROY still releases OLE objects.
  DestroyView(*this);
  if (oleInitialized) ::OleUninitialize();
}

IOleClientSite* NewBrowserSite(HWND host) { return BrowserSite::Create(host); }

bool ShowText(HtmlTextView& view, HINSTANCE instance, HWND placeholder, const char* text) {
  // SUCCEEDED also accepts S_FALSE, the answer when OLE already runs on this thread, and that call
  // too must be balanced by OleUninitialize. A failure is tried again at the next call.
  if (!view.oleInitialized) view.oleInitialized = SUCCEEDED(::OleInitialize(nullptr));
  view.documentLoaded = false;
  ::ShowWindow(placeholder, SW_HIDE);
  view.instance = instance;
  RegisterViewClass(instance);
  // Set before the window is created, since the WM_CREATE handler reads it.
  view.text = text;

  HWND parent = ::GetParent(placeholder);
  RECT rect{};
  ::GetWindowRect(placeholder, &rect);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  // A window left from an earlier call goes first, which leaves the view's site and browser null
  // for CreateBrowser to fill.
  DestroyView(view);

  // One pixel is left free on each side: a placeholder from 10 to 210 gives a window at 11 with a
  // width of 198.
  HWND window = ::CreateWindowExA(0, kHtmlViewClassName, "", WS_CHILD, rect.left + 1, rect.top,
                                  rect.right - rect.left - 2, rect.bottom - rect.top, parent,
                                  nullptr, instance, &view);
  if (window != nullptr) {
    // Needed when CreateBrowser returned before storing the window, so that DestroyView below can
    // find it.
    view.window = window;
    ::ShowWindow(window, SW_SHOW);
    ::UpdateWindow(window);
  }
  bool loaded = view.documentLoaded;
  if (!loaded) {
    DestroyView(view);
    ::ShowWindow(placeholder, SW_SHOW);
    ShowPlainText(placeholder, text);
  }
  view.text = nullptr;
  return loaded;
}

void DestroyView(HtmlTextView& view) {
  if (view.window != nullptr) {
    // The member is cleared before the call because DestroyWindow runs WM_DESTROY at once; a
    // nested DestroyView then finds null and does nothing.
    HWND window = view.window;
    view.window = nullptr;
    ::DestroyWindow(window);
  }
}

}  // namespace kez
