#include "shell/desktop_windows.h"

#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <cwchar>

#include "base/utf16.h"
#include "platform/log.h"
#include "platform/sys.h"

namespace orvex {

namespace {

constexpr UINT kTrayIconId = 1;
constexpr ULONGLONG kSteps = 1000;

// Copies as much of `text` as fits, always terminated.
template <std::size_t N>
void copyInto(wchar_t (&out)[N], const std::string& text) {
    const std::wstring wide = sys::widen(text);
    const std::size_t n = std::min(wide.size(), N - 1);
    std::wmemcpy(out, wide.data(), n);
    out[n] = L'\0';
}

}  // namespace

DesktopWindows::DesktopWindows() : buttonCreated_(::RegisterWindowMessageW(L"TaskbarButtonCreated")) {}

DesktopWindows::~DesktopWindows() {
    if (taskbar_) taskbar_->Release();
}

bool windowInFront(HWND window) { return window && ::GetForegroundWindow() == window && !::IsIconic(window); }

void DesktopWindows::onButtonCreated(HWND window) {
    if (!taskbar_) {
        ITaskbarList3* list = nullptr;
        HRESULT hr = ::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                        reinterpret_cast<void**>(&list));
        if (SUCCEEDED(hr)) hr = list->HrInit();
        if (FAILED(hr)) {
            if (list) list->Release();
            logf("task bar: no progress on the button (0x{:08X})", static_cast<unsigned>(hr));
            return;
        }
        taskbar_ = list;
    }
    // A new button (Explorer restarted) shows what the old one did.
    applyProgress(window);
}

void DesktopWindows::setProgress(HWND window, std::optional<double> fraction, bool stalled) {
    if (fraction) *fraction = std::clamp(*fraction, 0.0, 1.0);
    const bool same = fraction_.has_value() == fraction.has_value() && stalled_ == stalled &&
                      (!fraction || static_cast<ULONGLONG>(*fraction * kSteps) == static_cast<ULONGLONG>(*fraction_ * kSteps));
    fraction_ = fraction;
    stalled_ = stalled;
    if (!same) applyProgress(window);
}

void DesktopWindows::applyProgress(HWND window) {
    if (!taskbar_ || !window) return;
    if (!fraction_) {
        taskbar_->SetProgressState(window, TBPF_NOPROGRESS);
        return;
    }
    taskbar_->SetProgressState(window, stalled_ ? TBPF_PAUSED : TBPF_NORMAL);
    taskbar_->SetProgressValue(window, static_cast<ULONGLONG>(*fraction_ * kSteps), kSteps);
}

void DesktopWindows::notify(HWND window, const std::string& summary, const std::string& body) {
    if (!window) return;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kTrayIconId;
    if (!trayIcon_) {
        data.uFlags = NIF_ICON | NIF_TIP;
        data.hIcon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
        if (!data.hIcon) data.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
        copyInto(data.szTip, "Orvex");
        if (!::Shell_NotifyIconW(NIM_ADD, &data)) {
            logf("desktop notification: no tray icon for it");
            return;
        }
        trayIcon_ = true;
    }
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    copyInto(data.szInfoTitle, summary);
    copyInto(data.szInfo, body);
    if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) logf("desktop notification: the tray refused it");
}

void DesktopWindows::windowGone(HWND window) {
    if (taskbar_ && window) taskbar_->SetProgressState(window, TBPF_NOPROGRESS);
    if (!trayIcon_) return;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kTrayIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    trayIcon_ = false;
}

}  // namespace orvex
