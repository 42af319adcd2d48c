// Linux only: the GTK window lives in a module of its own (orvex-window.so), so that only the
// window road maps GTK and WebKitGTK; the headless road and every other start of the executable
// load none of their libraries. The module is built into the executable that runs it
// (shell_linux.cpp), so the two always come from the same build: a self-update that swaps the
// executable swaps its window too. The module takes the service, the logger and the rest of the
// core from that executable.
#pragma once

#include <cstddef>

#include "app/window.h"
#include "base/error.h"
#include "shell/pagefiles.h"

// Runs the window until it closes; the outcome lands in *result. `page` is the executable's own
// page, `pageCount` files long.
extern "C" void orvex_window_run(const orvex::WindowOptions* options, const orvex::PageFile* page,
                                 std::size_t pageCount, orvex::Result<void>* result);

namespace orvex {
inline constexpr const char* kWindowEntry = "orvex_window_run";
using WindowEntry = decltype(&orvex_window_run);
}  // namespace orvex
