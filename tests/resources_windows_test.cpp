// What Windows reads from orvex-launcher.exe itself: the version record that Explorer's
// properties and Task Manager show, the icon of Explorer, shortcuts and the task bar, and the
// manifest the loader applies when the launcher starts. Read back from the launcher built beside
// the tests, through the system's own calls (under Wine).
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "buildinfo.h"
#include "support/subprocess.h"

namespace orvex {
namespace {

std::wstring launcherPath() { return orvex::testing::launcherExe().wstring(); }

std::wstring windowsVersion() { return sys::widen(std::string(launcherVersion) + ".0"); }

// ---- version record ------------------------------------------------------------------------

class VersionRecord {
public:
    VersionRecord() {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(launcherPath().c_str(), &ignored);
        if (size == 0) return;
        bytes_.resize(size);
        if (!GetFileVersionInfoW(launcherPath().c_str(), 0, size, bytes_.data())) bytes_.clear();
    }
    bool present() const { return !bytes_.empty(); }

    const VS_FIXEDFILEINFO* fixed() const {
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(bytes_.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
            return nullptr;
        return static_cast<const VS_FIXEDFILEINFO*>(value);
    }

    // A text of the record's first language, as Explorer picks it.
    std::wstring text(const std::wstring& name) const {
        struct Translation {
            WORD language, codePage;
        };
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(bytes_.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
            length < sizeof(Translation))
            return L"<no translation>";
        const auto* t = static_cast<const Translation*>(value);
        wchar_t block[64];
        swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", t->language, t->codePage);
        if (!VerQueryValueW(bytes_.data(), (block + name).c_str(), &value, &length)) return L"<missing>";
        return static_cast<const wchar_t*>(value);
    }

private:
    std::vector<BYTE> bytes_;
};

TEST(ResourcesTest, VersionRecordNamesOrvexAtTheLauncherVersion) {
    const VersionRecord record;
    ASSERT_TRUE(record.present()) << "no version record, error " << GetLastError();

    const VS_FIXEDFILEINFO* fixed = record.fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    const std::wstring fileVersion = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                                     std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                                     std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." +
                                     std::to_wstring(LOWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(fileVersion, windowsVersion());
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

    const std::wstring version = sys::widen(launcherVersion);
    struct Case {
        const wchar_t* name;
        std::wstring want;
    };
    for (const Case& c : {Case{L"ProductName", L"Orvex"}, Case{L"FileDescription", L"Orvex"},
                          Case{L"ProductVersion", version}, Case{L"FileVersion", version},
                          Case{L"OriginalFilename", L"orvex-launcher.exe"}, Case{L"InternalName", L"orvex-launcher"}})
        EXPECT_EQ(record.text(c.name), c.want) << sys::narrow(c.name);
    EXPECT_FALSE(record.text(L"CompanyName").empty());
    // The © must arrive as one character: the resource compiler read the file as UTF-8.
    EXPECT_EQ(record.text(L"LegalCopyright").substr(0, 2), L"\u00A9 ");
}

// ---- icon -------------------------------------------------------------------------------------

struct ModuleDeleter {
    void operator()(HMODULE m) const { FreeLibrary(m); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleDeleter>;

Module loadAsResources() {
    return Module(LoadLibraryExW(launcherPath().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
}

// Width of an icon's colour (or, for a monochrome one, mask) bitmap.
int iconWidth(HICON icon) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return -1;
    BITMAP bitmap{};
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    return bitmap.bmWidth;
}

TEST(ResourcesTest, ExplorerShowsTheIconAtBothShellSizes) {
    EXPECT_GE(ExtractIconExW(launcherPath().c_str(), -1, nullptr, nullptr, 0), 1u);
    HICON large = nullptr, small = nullptr;
    ASSERT_EQ(ExtractIconExW(launcherPath().c_str(), 0, &large, &small, 1), 2u);
    EXPECT_EQ(iconWidth(large), GetSystemMetrics(SM_CXICON));
    EXPECT_EQ(iconWidth(small), GetSystemMetrics(SM_CXSMICON));
    DestroyIcon(large);
    DestroyIcon(small);
}

// One image of an icon group, as the group resource lists it.
#pragma pack(push, 2)
struct GroupEntry {
    BYTE width, height, colours, reserved;  // 0 stands for 256
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

// At 100 %, 150 % and 200 % Windows asks for these sizes; each must be drawn for its size, not
// scaled from another, and every image in the group must decode.
TEST(ResourcesTest, IconGroupHoldsADrawingForEverySizeWindowsAsksFor) {
    const Module module = loadAsResources();
    ASSERT_TRUE(module) << "error " << GetLastError();
    HRSRC groupInfo = FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_NE(groupInfo, nullptr) << "no icon group 1";
    const auto* group = static_cast<const BYTE*>(LockResource(LoadResource(module.get(), groupInfo)));
    ASSERT_NE(group, nullptr);
    const WORD count = reinterpret_cast<const WORD*>(group)[2];
    ASSERT_LE(6 + count * sizeof(GroupEntry), SizeofResource(module.get(), groupInfo));
    const auto* entries = reinterpret_cast<const GroupEntry*>(group + 6);

    std::set<int> sizes;
    for (WORD i = 0; i < count; ++i) {
        const int size = entries[i].width == 0 ? 256 : entries[i].width;
        SCOPED_TRACE(size);
        HRSRC imageInfo = FindResourceW(module.get(), MAKEINTRESOURCEW(entries[i].id), RT_ICON);
        ASSERT_NE(imageInfo, nullptr);
        auto* image = static_cast<BYTE*>(LockResource(LoadResource(module.get(), imageInfo)));
        HICON icon = CreateIconFromResourceEx(image, SizeofResource(module.get(), imageInfo), TRUE, 0x00030000,
                                              size, size, LR_DEFAULTCOLOR);
        ASSERT_NE(icon, nullptr) << "the image does not decode";
        EXPECT_EQ(iconWidth(icon), size);
        DestroyIcon(icon);
        sizes.insert(size);
    }
    for (const int wanted : {16, 24, 32, 48, 64, 256}) EXPECT_TRUE(sizes.contains(wanted)) << wanted << " px";
}

// ---- manifest ---------------------------------------------------------------------------------

struct ActCtxDeleter {
    void operator()(HANDLE h) const { ReleaseActCtx(h); }
};
using ActCtx = std::unique_ptr<void, ActCtxDeleter>;

// The activation context that the loader builds from the launcher's manifest when it starts it.
ActCtx launcherContext() {
    const std::wstring path = launcherPath();
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = path.c_str();
    request.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
    HANDLE context = CreateActCtxW(&request);
    return ActCtx(context == INVALID_HANDLE_VALUE ? nullptr : context);
}

// Fills a buffer through a QueryActCtxW class that reports its size first.
std::vector<BYTE> queryActCtx(HANDLE context, ULONG infoClass, void* subInstance = nullptr) {
    SIZE_T needed = 0;
    QueryActCtxW(0, context, subInstance, infoClass, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    if (needed == 0 || !QueryActCtxW(0, context, subInstance, infoClass, buffer.data(), needed, &needed))
        buffer.clear();
    return buffer;
}

TEST(ResourcesTest, ManifestAsksForPerMonitorDpiAndLongPaths) {
    const ActCtx context = launcherContext();
    ASSERT_TRUE(context) << "the manifest does not load, error " << GetLastError();

    const wchar_t* const ns2005 = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
    const wchar_t* const ns2016 = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
    struct Case {
        const wchar_t* ns;
        const wchar_t* name;
        const wchar_t* want;
    };
    for (const Case& c : {Case{ns2016, L"dpiAwareness", L"PerMonitorV2, PerMonitor"}, Case{ns2005, L"dpiAware", L"true/pm"},
                          Case{ns2016, L"longPathAware", L"true"}}) {
        wchar_t value[128] = L"";
        SIZE_T written = 0;
        EXPECT_TRUE(QueryActCtxSettingsW(0, context.get(), c.ns, c.name, value, 128, &written))
            << sys::narrow(c.name) << ": error " << GetLastError();
        EXPECT_STREQ(value, c.want) << sys::narrow(c.name);
    }
}

// The layout that Windows 10 1903 and later (and Wine) fill in; MinGW's headers still describe
// the older one, without MaxVersionTested.
struct CompatibilityElement {
    GUID Id;
    ACTCTX_COMPATIBILITY_ELEMENT_TYPE Type;
    ULONGLONG MaxVersionTested;
};
struct CompatibilityInformation {
    DWORD ElementCount;
    CompatibilityElement Elements[1];
};

TEST(ResourcesTest, ManifestClaimsWindows10AndLater) {
    const ActCtx context = launcherContext();
    ASSERT_TRUE(context) << "error " << GetLastError();
    const std::vector<BYTE> buffer = queryActCtx(context.get(), CompatibilityInformationInActivationContext);
    ASSERT_GE(buffer.size(), offsetof(CompatibilityInformation, Elements)) << "error " << GetLastError();
    const auto* info = reinterpret_cast<const CompatibilityInformation*>(buffer.data());
    ASSERT_LE(offsetof(CompatibilityInformation, Elements) + info->ElementCount * sizeof(CompatibilityElement),
              buffer.size());
    const GUID windows10 = {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
    bool found = false;
    for (DWORD i = 0; i < info->ElementCount; ++i)
        found |= info->Elements[i].Type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS &&
                 IsEqualGUID(info->Elements[i].Id, windows10);
    EXPECT_TRUE(found);
}

// The manifest names the launcher at its version and binds common controls 6 (index 1 of the
// context's assemblies is the program's own).
TEST(ResourcesTest, ManifestNamesTheLauncherAndBindsCommonControls6) {
    const ActCtx context = launcherContext();
    ASSERT_TRUE(context) << "error " << GetLastError();
    const std::vector<BYTE> detail = queryActCtx(context.get(), ActivationContextDetailedInformation);
    ASSERT_FALSE(detail.empty()) << "error " << GetLastError();
    const DWORD count = reinterpret_cast<const ACTIVATION_CONTEXT_DETAILED_INFORMATION*>(detail.data())->ulAssemblyCount;

    std::vector<std::wstring> identities;
    for (DWORD index = 1; index <= count; ++index) {
        const std::vector<BYTE> assembly =
            queryActCtx(context.get(), AssemblyDetailedInformationInActivationContext, &index);
        ASSERT_FALSE(assembly.empty()) << "assembly " << index << ": error " << GetLastError();
        const auto* a = reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION*>(assembly.data());
        identities.emplace_back(a->lpAssemblyEncodedAssemblyIdentity,
                                a->ulEncodedAssemblyIdentityLength / sizeof(wchar_t));
    }
    ASSERT_GE(identities.size(), 2u);
    EXPECT_EQ(identities[0].rfind(L"gg.orvex.Launcher,", 0), 0u) << sys::narrow(identities[0]);
    EXPECT_NE(identities[0].find(L"version=\"" + windowsVersion() + L"\""), std::wstring::npos)
        << sys::narrow(identities[0]);
    bool commonControls6 = false;
    for (const std::wstring& identity : identities)
        commonControls6 |= identity.rfind(L"Microsoft.Windows.Common-Controls,", 0) == 0 &&
                           identity.find(L"version=\"6.") != std::wstring::npos;
    EXPECT_TRUE(commonControls6);
}

}  // namespace
}  // namespace orvex
