#include "content/download.h"

#include <algorithm>
#include <vector>

#include "buildinfo.h"
#include "platform/fileops.h"
#include "platform/http.h"
#include "platform/sys.h"

namespace orvex {

namespace fs = std::filesystem;

namespace {

// Receives a 200 body into a file, hashing it on the way.
class HashingFileSink : public BodySink {
public:
    explicit HashingFileSink(fs::path dest) : dest_(std::move(dest)) {}

    Result<void> open() override {
        file_ = TRY(sys::OutFile::open(dest_, 0644));
        buffer_.reserve(kBuffer);
        return {};
    }

    Result<void> write(std::span<const char> bytes) override {
        hash_.update(bytes);
        if (buffer_.size() + bytes.size() > kBuffer) TRY(drain());
        if (bytes.size() >= kBuffer) return file_.write(bytes);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    // Writes what is buffered and flushes the file to stable storage.
    Result<std::string> finish() {
        if (!file_.isOpen()) TRY(open());  // a 200 with an empty body still creates the file
        TRY(drain());
        TRY(file_.sync());
        file_.close();
        return hash_.hexDigest();
    }

private:
    static constexpr size_t kBuffer = 256 * 1024;

    Result<void> drain() {
        if (buffer_.empty()) return {};
        TRY(file_.write(std::span<const char>(buffer_.data(), buffer_.size())));
        buffer_.clear();
        return {};
    }

    fs::path dest_;
    sys::OutFile file_;
    fileops::Sha256 hash_;
    std::vector<char> buffer_;
};

}  // namespace

Result<std::string> downloadHashed(const std::string& url, const fs::path& dest, const DownloadLimits& limits) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(userAgent)}};
    request.timeout = limits.timeout;
    request.maxBody = limits.maxBody;
    HashingFileSink sink(dest);
    const int status = TRY(httpGet(request, sink));
    if (status != 200) return failf("HTTP {}", status);
    return sink.finish();
}

Result<void> downloadFile(const std::string& url, const fs::path& dest, const DownloadLimits& limits) {
    TRY(downloadHashed(url, dest, limits));
    return {};
}

Result<std::string> sha256File(const fs::path& path) { return fileops::sha256OfFile(path); }

Result<void> copyFile(const fs::path& src, const fs::path& dest) {
    // A link at the destination is replaced, never written through: what it points at is not
    // the launcher's to change (a file staging placed once, since swapped by the user for a link
    // to a file of their own).
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dest, ec))) {
        fs::remove(dest, ec);
        if (ec) return std::unexpected(Error::file("remove", dest, ec));
    }
    return fileops::copyContent(src, dest);
}

bool isValidDigest(std::string_view sha256) {
    return sha256.size() == 64 && std::ranges::all_of(sha256, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace orvex
