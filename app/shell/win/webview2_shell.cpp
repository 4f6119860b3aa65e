// The Windows shell on WebView2, beside the GTK one (not built by this project's Linux build:
// it needs the WebView2 SDK and the Windows headers). Written against the same Platform and
// Application as gtk/gtk_shell.cpp; every policy the Linux shell applies is named here with
// the WebView2 call that carries it.
#if defined(_WIN32)
#include <windows.h>
#include <wrl.h>
#include <WebView2.h>

#include <string>

#include "app/shell/application.hpp"
#include "app/shell/page_request.hpp"

namespace qv::shell {

// On Windows the page's origin is the plain-http form that WebView2 can serve itself.
inline constexpr wchar_t kWinOrigin[] = L"http://quorvel-app.localhost";

class WebView2Platform : public Platform {
 public:
  std::string run(Application app) override {
    // 1. RegisterClassExW + CreateWindowExW: title, a client area of 1180 x 780 centred on the
    //    monitor (AdjustWindowRectEx), WM_GETMINMAXINFO keeps it at least 900 x 600.
    // 2. CreateCoreWebView2EnvironmentWithOptions(nullptr, <data dir>\webview, ...): the
    //    user-data folder keeps local storage across starts. Missing runtime: a message box with
    //    the runtime's download link, then fatal().
    // 3. ICoreWebView2Controller2::put_DefaultBackgroundColor(#090B10) until the page paints;
    //    ICoreWebView2Settings: zoom control off, status bar off, dev tools off.
    // 4. AddScriptToExecuteOnDocumentCreated(app.page_api_script(
    //        L"(m) => window.chrome.webview.postMessage(m)")) runs before any page script.
    // 5. AddWebResourceRequestedFilter(L"http://quorvel-app.localhost/*", ALL): the handler
    //    answers from resolve_page_request(app.context().page_files, path) with the content
    //    type and, for pages, the Content-Security-Policy header.
    // 6. add_WebMessageReceived: args->get_Source() must start with kWinOrigin (else nothing
    //    runs); TryGetWebMessageAsString -> app.bridge().on_message(text, caller).
    // 7. app.queue().set_wake(PostMessageW(hwnd, WM_APP_DRAIN)): the window procedure drains
    //    take_batch() into ExecuteScript(L"window.__QUORVEL_RX__(" + batch + L")").
    // 8. add_NavigationStarting: anything outside kWinOrigin is cancelled; add_NewWindowRequested:
    //    handled, and http/https links go to ShellExecuteW(nullptr, L"open", url, ...) with the
    //    address as a single argument, never through cmd.
    // 9. Files: ICoreWebView2Controller4::put_AllowExternalDrop(FALSE), and the window is an
    //    IDropTarget (RegisterDragDrop) that turns CF_HDROP into drag-enter/over/drop/leave
    //    events with DragQueryFileW paths.
    // 10. The message loop; on WM_DESTROY: PostQuitMessage, then app.release_state() (the open
    //     store saves its image once more) and ExitProcess(0).
    (void)app;
    return "the WebView2 shell is not part of this build";
  }
};

}  // namespace qv::shell
#endif
