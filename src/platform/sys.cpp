#include "platform/sys.h"

#include <fmt/format.h>

namespace orvex::sys {

fs::path joinClean(const fs::path& folder, std::string_view relative) {
    fs::path joined = (folder / u8path(relative).make_preferred()).lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last element; drop it, but
    // never reduce a root ("/" or "C:\") to nothing.
    std::string s = toUtf8(joined);
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\') &&
           toUtf8(u8path(s).root_path()) != s)
        s.pop_back();
    return u8path(s);
}

Result<void> writeFileReplacing(const fs::path& path, std::string_view content, unsigned permissions) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        OutFile f = TRY(OutFile::open(tmp, permissions));
        TRY(f.write(content));
        TRY(f.sync());
    }
    return renameReplacing(tmp, path);
}

static std::string formatOffset(long seconds) {
    const char sign = seconds < 0 ? '-' : '+';
    if (seconds < 0) seconds = -seconds;
    return fmt::format("{}{:02}:{:02}", sign, seconds / 3600, (seconds / 60) % 60);
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
    const LocalTime lt = localTime(t);
    const std::tm& tm = lt.tm;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, formatOffset(lt.utcOffsetSeconds));
}

std::string rfc3339Utc(std::chrono::system_clock::time_point t) {
    const std::tm tm = utcTime(t);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace orvex::sys
