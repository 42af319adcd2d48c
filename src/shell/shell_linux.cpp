// The window road on Linux: loads the window module that this executable carries (see
// windowmodule_linux.h) and runs it. The module's bytes are built into the executable's
// read-only data; they reach the dynamic loader through an anonymous in-memory file, so nothing
// is written to disk and no other build's module can be picked up.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <span>
#include <string>

#include "base/scopedhandle_linux.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "shell/shell.h"
#include "shell/windowmodule_linux.h"

#ifndef ORVEX_WINDOW_MODULE_FILE
#error "ORVEX_WINDOW_MODULE_FILE names the built window module"
#endif

// The module file, as it was built.
asm(R"(
    .pushsection .rodata.orvex_window_module, "a", @progbits
    .balign 64
    .global orvex_window_module_begin
    .hidden orvex_window_module_begin
orvex_window_module_begin:
    .incbin ")" ORVEX_WINDOW_MODULE_FILE R"("
    .global orvex_window_module_end
    .hidden orvex_window_module_end
orvex_window_module_end:
    .popsection
)");

extern "C" const unsigned char orvex_window_module_begin[];
extern "C" const unsigned char orvex_window_module_end[];

namespace orvex {

namespace {

// Loads the module once for the life of the process; it is never unloaded. The memory file is
// written and loaded by its /proc name, like any file.
Result<WindowEntry> loadWindowModule() {
    const ScopedFd memory(::memfd_create("orvex-window.so", MFD_CLOEXEC));
    if (!memory) return std::unexpected(Error::system("memfd_create", sys::lastError()));
    const std::string path = "/proc/self/fd/" + std::to_string(memory.get());
    const std::span<const char> bytes(reinterpret_cast<const char*>(orvex_window_module_begin),
                                      reinterpret_cast<const char*>(orvex_window_module_end));
    {
        sys::OutFile out = TRY(sys::OutFile::open(path, 0700));
        TRY(out.write(bytes));
    }
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return failf("could not load the window module: {}", ::dlerror());
    auto* entry = reinterpret_cast<WindowEntry>(::dlsym(module, kWindowEntry));
    if (!entry) return failf("the window module has no {}", kWindowEntry);
    logf("window shell: module loaded ({} bytes)", bytes.size());
    return entry;
}

}  // namespace

Result<void> runWindowShell(const WindowOptions& options) {
    static const Result<WindowEntry> entry = loadWindowModule();
    if (!entry) return std::unexpected(entry.error());
    const std::span<const PageFile> page = pageFiles();
    Result<void> result;
    (*entry)(&options, page.data(), page.size(), &result);
    return result;
}

}  // namespace orvex
