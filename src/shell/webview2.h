// The part of the Microsoft Edge WebView2 COM interface that the Windows shell uses, declared here
// from the documented ABI because the SDK's header and loader cannot be installed on the machines
// that build the launcher. Windows only.
//
// Where the layout comes from: the WebView2 Win32 reference (learn.microsoft.com, "WebView2 Win32
// C++ ICoreWebView2…") names each interface, its base and its members; the order of the members in
// the vtable is the order of the interface definition in WebView2.idl, which the reference does not
// list (it sorts members by name). That order and the interface ids were checked, interface by
// interface, against the generated Win32-metadata bindings of the same SDK (the webview2-com
// crate's ICoreWebView2*_Vtbl structures and define_interface! ids). The Evergreen runtime keeps
// every released interface unchanged, so a vtable that matches 1.0.x matches every later runtime.
//
// Rules for editing: a vtable entry may never be removed, reordered or overloaded (GCC lays
// virtual functions out in declaration order, and an overload would change that); a method the
// shell does not call keeps its slot as a `slot_…` placeholder with the documented name.
#pragma once

#include <windows.h>

#include <objidl.h>
#include <unknwn.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/scopedhandle_windows.h"

namespace orvex::webview2 {

// EventRegistrationToken of the documentation: a 64-bit value handed back by every add_… method.
struct EventToken {
    std::int64_t value;
};

// COREWEBVIEW2_COLOR: alpha first. The runtime accepts only an alpha of 0 or 255.
struct Color {
    BYTE A;
    BYTE R;
    BYTE G;
    BYTE B;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL.
inline constexpr int kWebResourceContextAll = 0;

// COREWEBVIEW2_PROCESS_FAILED_KIND, the values the shell tells apart.
enum ProcessFailedKind : int {
    kBrowserProcessExited = 0,
    kRenderProcessExited = 1,
    kRenderProcessUnresponsive = 2,
};

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;

// ---- objects of the runtime -----------------------------------------------------------------

// ICoreWebView2Environment {B96D755E-0319-4E92-A296-23436F46A1FC}
struct ICoreWebView2Environment : IUnknown {
    static constexpr GUID iid{0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parentWindow, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int statusCode, LPCWSTR reasonPhrase,
                                                                LPCWSTR headers,
                                                                ICoreWebView2WebResourceResponse** response) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* versionInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_NewBrowserVersionAvailable() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_NewBrowserVersionAvailable() = 0;
};

// ICoreWebView2Controller {4D00C0D1-9434-4EB6-8078-8697A560334F}
struct ICoreWebView2Controller : IUnknown {
    static constexpr GUID iid{0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
    virtual HRESULT STDMETHODCALLTYPE slot_get_IsVisible() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_Bounds() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_ZoomFactor() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_put_ZoomFactor() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_ZoomFactorChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_ZoomFactorChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_SetBoundsAndZoomFactor() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_MoveFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_MoveFocusRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_MoveFocusRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_GotFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_GotFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_LostFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_LostFocus() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_AcceleratorKeyPressed() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_AcceleratorKeyPressed() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_ParentWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_put_ParentWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;
};

// ICoreWebView2Controller2 {C979903E-D4CA-4228-92EB-47EE3FA96EAB}: runtime 1.0.774 and later.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
    static constexpr GUID iid{0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
    virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* backgroundColor) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color backgroundColor) = 0;
};

// ICoreWebView2 {76ECEACB-0462-4D94-AC83-423A6793775E}: 58 methods after IUnknown.
struct ICoreWebView2 : IUnknown {
    static constexpr GUID iid{0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_Source() = 0;
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_NavigateToString() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown* handler, EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_NavigationStarting() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_ContentLoading() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_ContentLoading() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_SourceChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_SourceChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_HistoryChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_HistoryChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown* handler, EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_NavigationCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_FrameNavigationStarting() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_FrameNavigationStarting() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_FrameNavigationCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_FrameNavigationCompleted() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_ScriptDialogOpening() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_ScriptDialogOpening() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_PermissionRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_PermissionRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler, EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_ProcessFailed() = 0;
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR javaScript, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_RemoveScriptToExecuteOnDocumentCreated() = 0;
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript, IUnknown* handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_CapturePreview() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_Reload() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_PostWebMessageAsJson() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_PostWebMessageAsString() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(IUnknown* handler, EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_WebMessageReceived() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_CallDevToolsProtocolMethod() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_BrowserProcessId() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_CanGoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_CanGoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_GoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_GetDevToolsProtocolEventReceiver() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(IUnknown* handler, EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_NewWindowRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_DocumentTitleChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_DocumentTitleChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_DocumentTitle() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_AddHostObjectToScript() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_RemoveHostObjectFromScript() = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_ContainsFullScreenElementChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_ContainsFullScreenElementChanged() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_ContainsFullScreenElement() = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(IUnknown* handler, EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_WebResourceRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int resourceContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_RemoveWebResourceRequestedFilter() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_add_WindowCloseRequested() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_remove_WindowCloseRequested() = 0;
};

// ICoreWebView2Settings {E562E4F0-D7FA-43AC-8D71-C05150499F00}
struct ICoreWebView2Settings : IUnknown {
    static constexpr GUID iid{0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
    virtual HRESULT STDMETHODCALLTYPE slot_get_IsScriptEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_IsWebMessageEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_AreDefaultScriptDialogsEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_put_AreDefaultScriptDialogsEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_IsStatusBarEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_AreDevToolsEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_AreDefaultContextMenusEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_AreHostObjectsAllowed() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_IsZoomControlEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_IsBuiltInErrorPageEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_put_IsBuiltInErrorPageEnabled() = 0;
};

// ICoreWebView2Settings2 {EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A}: only the base of Settings3.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
    static constexpr GUID iid{0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
    virtual HRESULT STDMETHODCALLTYPE slot_get_UserAgent() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_put_UserAgent() = 0;
};

// ICoreWebView2Settings3 {FDB5AB74-AF33-4854-84F0-0A631DEB5EBA}: runtime 1.0.864 and later.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
    static constexpr GUID iid{0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
    virtual HRESULT STDMETHODCALLTYPE slot_get_AreBrowserAcceleratorKeysEnabled() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL value) = 0;
};

// ICoreWebView2WebResourceRequest {97055CD4-512C-4264-8B5F-E3F446CEA6A5}
struct ICoreWebView2WebResourceRequest : IUnknown {
    static constexpr GUID iid{0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_put_Uri() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_Method() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_put_Method() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_Content() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_put_Content() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_Headers() = 0;
};

// ICoreWebView2WebResourceResponse {AAFCC94F-FA27-48FD-97DF-830EF75AAEC9}: made by the environment
// and handed back whole; none of its own methods is called.
struct ICoreWebView2WebResourceResponse : IUnknown {
    static constexpr GUID iid{0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
};

// ---- event arguments ------------------------------------------------------------------------

// ICoreWebView2WebMessageReceivedEventArgs {0F99A40C-E962-4207-9E92-E3D542EFF849}
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    static constexpr GUID iid{0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_WebMessageAsJson() = 0;
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* webMessageAsString) = 0;
};

// ICoreWebView2WebResourceRequestedEventArgs {453E667F-12C7-49D4-BE6D-DDBE7956F57A}
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
    static constexpr GUID iid{0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
    virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_Response() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_GetDeferral() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_ResourceContext() = 0;
};

// ICoreWebView2NavigationStartingEventArgs {5B495469-E119-438A-9B18-7604F25F2E49}
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    static constexpr GUID iid{0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_IsUserInitiated() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_IsRedirected() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_RequestHeaders() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_NavigationId() = 0;
};

// ICoreWebView2NavigationCompletedEventArgs {30D68B7D-20D9-4752-A9CA-EC8448FBB5C1}
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
    static constexpr GUID iid{0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
    virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* isSuccess) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* webErrorStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_NavigationId() = 0;
};

// ICoreWebView2NewWindowRequestedEventArgs {34ACB11C-FC37-4418-9132-F9C21D1EAFB9}
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    static constexpr GUID iid{0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_put_NewWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_NewWindow() = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_Handled() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_IsUserInitiated() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_GetDeferral() = 0;
    virtual HRESULT STDMETHODCALLTYPE slot_get_WindowFeatures() = 0;
};

// ICoreWebView2ProcessFailedEventArgs {8155A9A4-1474-4A86-8CAE-151B0FA6B8CA}
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
    static constexpr GUID iid{0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
    virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

// ---- handlers the shell implements ----------------------------------------------------------
// Each is IUnknown plus one Invoke. Tag types name the interface id and Invoke's parameters.

struct EnvironmentCompleted {  // ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
    static constexpr GUID iid{0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
    using Signature = HRESULT(HRESULT errorCode, ICoreWebView2Environment* environment);
};
struct ControllerCompleted {  // ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
    static constexpr GUID iid{0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
    using Signature = HRESULT(HRESULT errorCode, ICoreWebView2Controller* controller);
};
struct AddScriptCompleted {  // ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler
    static constexpr GUID iid{0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
    using Signature = HRESULT(HRESULT errorCode, LPCWSTR id);
};
struct ExecuteScriptCompleted {  // ICoreWebView2ExecuteScriptCompletedHandler
    static constexpr GUID iid{0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
    using Signature = HRESULT(HRESULT errorCode, LPCWSTR resultObjectAsJson);
};
struct WebMessageReceived {  // ICoreWebView2WebMessageReceivedEventHandler
    static constexpr GUID iid{0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
    using Signature = HRESULT(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args);
};
struct WebResourceRequested {  // ICoreWebView2WebResourceRequestedEventHandler
    static constexpr GUID iid{0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
    using Signature = HRESULT(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args);
};
struct NavigationStarting {  // ICoreWebView2NavigationStartingEventHandler
    static constexpr GUID iid{0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
    using Signature = HRESULT(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args);
};
struct NavigationCompleted {  // ICoreWebView2NavigationCompletedEventHandler
    static constexpr GUID iid{0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
    using Signature = HRESULT(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args);
};
struct NewWindowRequested {  // ICoreWebView2NewWindowRequestedEventHandler
    static constexpr GUID iid{0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
    using Signature = HRESULT(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args);
};
struct ProcessFailed {  // ICoreWebView2ProcessFailedEventHandler
    static constexpr GUID iid{0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
    using Signature = HRESULT(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args);
};

template <class Tag, class Signature = typename Tag::Signature>
class Handler;

// A handler object whose Invoke calls a function. Reference counted like every COM object: it
// starts with one reference, owned by whoever made it (wrap it in a ComPtr), and deletes itself
// when the last one goes.
template <class Tag, class... Args>
class Handler<Tag, HRESULT(Args...)> final : public IUnknown {
public:
    using Function = std::function<HRESULT(Args...)>;
    explicit Handler(Function f) : f_(std::move(f)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Tag::iid)) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    // The fourth vtable slot of every handler interface, after IUnknown's three.
    virtual HRESULT STDMETHODCALLTYPE Invoke(Args... args) { return f_(args...); }

private:
    ~Handler() = default;
    Function f_;
    std::atomic<ULONG> refs_{1};
};

// ---- references -----------------------------------------------------------------------------

// Owns one reference to a COM object and releases it when it goes.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already holds (a new object, an out parameter).
    static ComPtr adopt(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    // Adds a reference of its own (an argument lent by the caller).
    static ComPtr share(T* p) {
        if (p) p->AddRef();
        return adopt(p);
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: drops what is held, then hands out the slot.
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }

    // QueryInterface for a richer interface of the same object.
    template <class U>
    HRESULT as(ComPtr<U>& out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(U::iid, reinterpret_cast<void**>(out.put()));
    }

private:
    T* p_ = nullptr;
};

// A text the runtime allocated (LPWSTR out parameters), freed with CoTaskMemFree.
class CoTaskText {
public:
    LPWSTR* put() { return p_.put(); }
    const wchar_t* get() const { return p_ ? p_.get() : L""; }

private:
    ScopedCoTaskMemory<LPWSTR> p_;
};

// The runtime's own entry point, exported by EmbeddedBrowserWebView.dll; see
// webview2_runtime.h for why the shell calls it instead of the SDK's loader.
using CreateEnvironmentFunction = HRESULT(STDMETHODCALLTYPE*)(bool checkRunningInstance, int runtimeType,
                                                              LPCWSTR userDataFolder, IUnknown* environmentOptions,
                                                              IUnknown* environmentCompletedHandler);
inline constexpr const char* kCreateEnvironmentExport = "CreateWebViewEnvironmentWithOptionsInternal";
// The runtime type argument: an installed (Evergreen) runtime, or a fixed-version one in a folder
// of its own (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER).
inline constexpr int kInstalledRuntime = 0;
inline constexpr int kFixedVersionRuntime = 1;

}  // namespace orvex::webview2
