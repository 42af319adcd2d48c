#include "platform/fileops.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/scopedhandle_linux.h"
#include "base/text.h"
#include "platform/sys.h"

namespace orvex::fileops {

namespace {

constexpr size_t kBufferSize = 1 << 20;
// What one kernel copy call moves at most, and the stretch whose write-back starts at once.
constexpr off_t kCopyStep = 16 << 20;
// Copies flushed later and at least this large start their write-back at once (copyContent).
constexpr off_t kEarlyWriteBack = 1 << 20;

Result<ScopedFd> openRead(const std::filesystem::path& path) {
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::file("open", path, sys::lastError()));
    return fd;
}

// Plain read/write, for file systems where neither a reflink nor copy_file_range applies.
Result<void> copyByReading(int in, int out, const std::filesystem::path& src, const std::filesystem::path& dest) {
    std::vector<char> buf(kBufferSize);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::file("read", src, sys::lastError()));
        }
        if (n == 0) return {};
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(Error::file("write", dest, sys::lastError()));
            }
            done += w;
        }
    }
}

}  // namespace

struct Sha256::Impl {
    ScopedEvpMdCtx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr); }

Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> bytes) { EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()); }

std::string Sha256::hexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx.get(), md, &len);
    return hexEncode(std::span<const unsigned char>(md, len));
}

Result<std::string> sha256OfFile(const std::filesystem::path& path) {
    ScopedFd fd = TRY(openRead(path));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 hash;
    std::vector<char> buf(kBufferSize);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::file("read", path, sys::lastError()));
        }
        if (n == 0) break;
        hash.update(std::span<const char>(buf.data(), static_cast<size_t>(n)));
    }
    return hash.hexDigest();
}

Result<NewFile> writeNewFile(const std::filesystem::path& path, std::string_view content, unsigned permissions) {
    // O_EXCL fails on any existing name, a link included, without following it; O_NOFOLLOW says
    // the same once more for a reader.
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (!fd) {
        if (errno == EEXIST) return NewFile::PathTaken;
        return std::unexpected(Error::file("open", path, sys::lastError()));
    }
    for (size_t done = 0; done < content.size();) {
        const ssize_t w = ::write(fd.get(), content.data() + done, content.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::file("write", path, sys::lastError()));
        }
        done += static_cast<size_t>(w);
    }
    return NewFile::Written;
}

Result<void> copyContent(const std::filesystem::path& src, const std::filesystem::path& dest, Flush flush) {
    ScopedFd in = TRY(openRead(src));
    sys::OutFile out = TRY(sys::OutFile::open(dest, 0644));
    const int outFd = static_cast<int>(out.nativeHandle());
    auto done = [&]() -> Result<void> { return flush == Flush::Now ? out.sync() : Result<void>(); };

    // A reflink shares the cache entry's blocks (btrfs, XFS): instant, and still a faithful,
    // independent copy because either side is copied on write.
    if (::ioctl(outFd, FICLONE, in.get()) == 0) return done();

    // A copy flushed later starts the write-back of each large stretch as soon as it is written,
    // without waiting for it: the disk then writes while the copy goes on, and the final flush
    // finds little left to do. Durability stays the flush's business; a write-back error shows
    // there. Small copies are left to the flush, which writes them together.
    off_t copied = 0, writingBack = 0;
    auto startWriteBack = [&](off_t upTo, off_t atLeast) {
        if (flush != Flush::Later || upTo - writingBack < atLeast) return;
        ::sync_file_range(outFd, writingBack, upTo - writingBack, SYNC_FILE_RANGE_WRITE);
        writingBack = upTo;
    };
    bool kernelCopy = true;
    for (;;) {
        const ssize_t n = ::copy_file_range(in.get(), nullptr, outFd, nullptr, static_cast<size_t>(kCopyStep), 0);
        if (n > 0) {
            copied += n;
            startWriteBack(copied, kCopyStep);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        // Not offered between these two files (old kernel, another file system, a special
        // file): fall back to reading, from wherever the kernel copy stopped.
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF) {
            kernelCopy = false;
            break;
        }
        return std::unexpected(Error::file("copy", dest, sys::lastError()));
    }
    if (!kernelCopy) {
        TRY(copyByReading(in.get(), outFd, src, dest));
        copied = ::lseek(outFd, 0, SEEK_CUR);
    }
    if (copied >= kEarlyWriteBack) startWriteBack(copied, 1);
    return done();
}

Result<void> syncFolder(const std::filesystem::path& folder) {
    ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::file("open", folder, sys::lastError()));
    if (::fsync(fd.get()) != 0) return std::unexpected(Error::file("sync", folder, sys::lastError()));
    return {};
}

// One syncfs per file system, as `sync` does: the disk gets all the data at once and the journal
// commits once, where an fsync per file costs a commit and a cache flush each (2000 small files
// here: 16 s one after another, 0.45 s sixteen at a time, 0.1 s by syncfs). syncfs also reports
// a write-back error of any file there (Linux 5.8 and later) that nobody has seen yet.
struct FlushSet::Impl {
    std::vector<std::pair<dev_t, std::filesystem::path>> systems;  // each with one path on it
    std::set<std::filesystem::path> folders;                        // added, and examined
    std::optional<Error> error;
};

FlushSet::FlushSet() : impl_(std::make_unique<Impl>()) {}
FlushSet::~FlushSet() = default;
FlushSet::FlushSet(FlushSet&&) noexcept = default;
FlushSet& FlushSet::operator=(FlushSet&&) noexcept = default;

void FlushSet::add(const std::filesystem::path& path) {
    // A file lies on its folder's file system: once the folder is in, the file needs no look.
    if (impl_->folders.contains(path.parent_path())) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (!impl_->error) impl_->error = Error::file("stat", path, sys::lastError());
        return;
    }
    if (S_ISDIR(st.st_mode)) impl_->folders.insert(path);
    if (std::ranges::none_of(impl_->systems, [&](const auto& s) { return s.first == st.st_dev; }))
        impl_->systems.emplace_back(st.st_dev, path);
}

Result<void> FlushSet::flush() {
    Impl done = std::exchange(*impl_, Impl{});
    if (done.error) return std::unexpected(std::move(*done.error));
    for (const auto& [device, path] : done.systems) {
        ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) return std::unexpected(Error::file("open", path, sys::lastError()));
        if (::syncfs(fd.get()) != 0) return std::unexpected(Error::file("sync", path, sys::lastError()));
    }
    return {};
}

}  // namespace orvex::fileops
