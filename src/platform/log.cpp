#include "platform/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/paths.h"
#include "platform/sys.h"

namespace orvex {

namespace {

constexpr const char* kLogFileName = "launcher.log";

struct Logger {
    std::mutex mu;
    bool detailed = false;          // guarded by mu
    sys::OutFile file;              // guarded by mu
};

Logger& logger() {
    static Logger* l = new Logger;  // never destroyed: threads may log during exit
    return *l;
}

std::string prefix(bool withMicros) {
    const sys::LocalTime lt = sys::localTime(std::chrono::system_clock::now());
    const std::tm& t = lt.tm;
    if (withMicros)
        return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                           t.tm_hour, t.tm_min, t.tm_sec, lt.microseconds);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec);
}

void writeAll(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void logLine(std::string_view message) {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    std::string line = prefix(l.detailed);
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    // A closed or missing standard error must not keep the line from the file.
    writeAll(stderr, line);
    if (l.file.isOpen()) (void)l.file.write(std::string_view(line));
}

Result<std::filesystem::path> logFilePath() { return TRY(dataDir()) / kLogFileName; }

std::string setupFileLogging() {
    auto dir = dataDir();
    if (!dir) return {};
    if (!sys::createDirs(*dir, 0700)) return {};
    const auto path = *dir / kLogFileName;
    auto file = sys::OutFile::open(path, 0600, sys::OutFile::Mode::Append);
    if (!file) return {};
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.file = std::move(*file);
    l.detailed = true;
    return sys::toUtf8(path);
}

void logIfErr(std::string_view what, const Result<void>& r) {
    if (!r) logf("{}: {}", what, r.error().message());
}

void printOut(std::string_view text) { writeAll(stdout, text); }
void printErr(std::string_view text) { writeAll(stderr, text); }

void resetLoggingForTest() {
    Logger& l = logger();
    std::lock_guard lock(l.mu);
    l.file.close();
    l.detailed = false;
}

}  // namespace orvex
