// A stand-in for the WebView2 Runtime's EmbeddedBrowserWebView.dll, for the window road under Wine
// where no runtime can be installed: it exports the entry point the launcher calls, writes down
// what it was given in calls.txt beside itself, and then fails the way a runtime that cannot start
// does, through the launcher's completion handler. Built without FAKE_WEBVIEW2_ENTRY it exports
// nothing, like a library of the wrong kind.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/webview2.h"

#ifdef FAKE_WEBVIEW2_ENTRY

namespace {

std::wstring besideThisLibrary(const wchar_t* name) {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&besideThisLibrary), &self);
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(self, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

std::string utf8(const wchar_t* s) {
    if (!s) return "(null)";
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// The completion handler as the runtime sees it: IUnknown, then Invoke.
struct EnvironmentCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, IUnknown* environment) = 0;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, LPCWSTR userDataFolder, IUnknown* options, IUnknown* handler) {
    std::ofstream calls(std::filesystem::path(besideThisLibrary(L"calls.txt")), std::ios::app | std::ios::binary);
    calls << "check=" << checkRunningInstance << "\n"
          << "type=" << runtimeType << "\n"
          << "folder=" << utf8(userDataFolder) << "\n"
          << "options=" << (options ? "set" : "null") << "\n";
    if (!handler) return E_POINTER;
    EnvironmentCompletedHandler* completed = nullptr;
    const HRESULT found = handler->QueryInterface(orvex::webview2::EnvironmentCompleted::iid,
                                                  reinterpret_cast<void**>(&completed));
    calls << "handler=" << (SUCCEEDED(found) && completed ? "ok" : "missing") << "\n";
    calls.close();
    if (FAILED(found) || !completed) return found;
    completed->Invoke(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), nullptr);
    completed->Release();
    return S_OK;
}

#endif
