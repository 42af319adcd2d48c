// The process-wide logger. Before setupFileLogging it writes "YYYY/MM/DD HH:MM:SS message" to
// standard error alone; afterwards "YYYY/MM/DD HH:MM:SS.ffffff message" to standard error and
// then to launcher.log. Lines are written whole, from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace orvex {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logLine(fmt::format(f, std::forward<Args>(args)...));
}

// launcher.log in the data folder; "LOCALAPPDATA not set" as dataDir() gives it.
Result<std::filesystem::path> logFilePath();

// Opens launcher.log in the data folder and points the logger at standard error and the file.
// Returns the log file's path, or an empty text when no log file could be opened.
std::string setupFileLogging();

// Logs "<what>: <error>" when `r` holds an error; otherwise does nothing.
void logIfErr(std::string_view what, const Result<void>& r);

// Direct output lines (not through the logger): headless and dry-run lines, the banner.
void printOut(std::string_view text);
void printErr(std::string_view text);

// Tests only: back to the plain form, standard error alone.
void resetLoggingForTest();

}  // namespace orvex
