// The window road on Linux: loads the window module that this executable carries (see
// windowmodule_linux.h) and runs it. The module's bytes are built into the executable's
// read-only data; they reach the dynamic loader through an anonymous in-memory file, so nothing
// is written to disk and no other build's module can be picked up.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/scopedhandle_linux.h"
#include "platform/log.h"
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

Result<void> writeAll(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failf("could not write the window module: {}", std::strerror(errno));
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Loads the module once for the life of the process; it is never unloaded.
Result<WindowEntry> loadWindowModule() {
    const ScopedFd fd(::memfd_create("orvex-window.so", MFD_CLOEXEC));
    if (!fd) return failf("could not create the window module's memory file: {}", std::strerror(errno));
    TRY(writeAll(fd.get(), orvex_window_module_begin,
                 static_cast<std::size_t>(orvex_window_module_end - orvex_window_module_begin)));
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return failf("could not load the window module: {}", ::dlerror());
    auto* entry = reinterpret_cast<WindowEntry>(::dlsym(module, kWindowEntry));
    if (!entry) return failf("the window module has no {}", kWindowEntry);
    logf("window shell: module loaded ({} bytes)", orvex_window_module_end - orvex_window_module_begin);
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
