// A text view over a placeholder control of a dialog: the text, HTML or
// plain, shown in the system's web browser control ("Shell.Explorer") hosted
// in a "KezHtmlClassName" child window and fed a document from memory. When
// the browser cannot be created or delivers no document within 10 seconds the
// view gives up, shows the placeholder again and puts a plain-text rendering
// of the text into it.
#pragma once

#include <windows.h>

struct IWebBrowser2;
struct IOleClientSite;

namespace kez {

struct BrowserSite;

struct HtmlTextView {
  HINSTANCE instance = nullptr;
  HWND window = nullptr;
  BrowserSite* site = nullptr;
  IWebBrowser2* browser = nullptr;
  const char* text = nullptr;  // not owned; only valid during ShowText
  bool oleInitialized = false;
  bool documentLoaded = false;

  HtmlTextView() = default;
  // Destroys the window and ends OLE when this view started it.
  ~HtmlTextView();
  HtmlTextView(const HtmlTextView&) = delete;
  HtmlTextView& operator=(const HtmlTextView&) = delete;
};

// Shows `text` over `placeholder` (hidden while the browser shows it). The
// text stays the caller's and needs to live only until the call returns.
// Returns true when the browser shows it, false for the plain-text fallback.
// Messages are dispatched while the document loads, so the caller's dialog
// procedure may be re-entered.
bool ShowText(HtmlTextView& view, HINSTANCE instance, HWND placeholder, const char* text);

// Destroys the view's window, if any; the placeholder stays hidden.
void DestroyView(HtmlTextView& view);

// A new host object for a browser on `host`, holding one reference (its
// client site; the in-place site, frame and dispatch interfaces through
// QueryInterface). The view makes its own; this is for tests.
IOleClientSite* NewBrowserSite(HWND host);

// The class name of the view window.
inline constexpr char kHtmlViewClassName[] = "KezHtmlClassName";

}  // namespace kez
