#include "platform/fileops.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/scopedhandle_windows.h"
#include "base/text.h"
#include "platform/sys.h"

namespace orvex::fileops {

namespace {

constexpr DWORD kBufferSize = 1 << 20;

Result<ScopedFileHandle> openRead(const std::filesystem::path& path) {
    ScopedFileHandle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!f) return std::unexpected(Error::file("open", path, sys::lastError()));
    return f;
}

Result<DWORD> readSome(const ScopedFileHandle& f, std::vector<char>& buf, const std::filesystem::path& path) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
        return std::unexpected(Error::file("read", path, sys::lastError()));
    return n;
}

}  // namespace

struct Sha256::Impl {
    // The provider first, so it outlives the hash made from it.
    ScopedBcryptAlgorithm alg;
    ScopedBcryptHash hash;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    // The hash object's memory is left to BCrypt (Windows 7 and later, and Wine).
    if (BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(impl_->alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        ::BCryptCreateHash(impl_->alg.get(), impl_->hash.put(), nullptr, 0, nullptr, 0, 0);
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const char> bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ULONG chunk = left > (1u << 30) ? (1u << 30) : static_cast<ULONG>(left);
        ::BCryptHashData(impl_->hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(p)), chunk, 0);
        p += chunk;
        left -= chunk;
    }
}

std::string Sha256::hexDigest() {
    unsigned char md[32];
    if (!impl_->hash || !BCRYPT_SUCCESS(::BCryptFinishHash(impl_->hash.get(), md, sizeof md, 0))) return {};
    return hexEncode(md);
}

Result<std::string> sha256OfFile(const std::filesystem::path& path) {
    const ScopedFileHandle in = TRY(openRead(path));
    Sha256 hash;
    std::vector<char> buf(kBufferSize);
    for (;;) {
        const DWORD n = TRY(readSome(in, buf, path));
        if (n == 0) break;
        hash.update(std::span<const char>(buf.data(), n));
    }
    std::string digest = hash.hexDigest();
    if (digest.empty()) return fail("sha256: the system's SHA-256 provider is unavailable");
    return digest;
}

Result<NewFile> writeNewFile(const std::filesystem::path& path, std::string_view content, unsigned) {
    // CREATE_NEW fails on any existing name; FILE_FLAG_OPEN_REPARSE_POINT keeps a symbolic link or
    // junction at the path from being followed to its target.
    const ScopedFileHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return NewFile::PathTaken;
        return std::unexpected(Error::file("open", path, sys::lastError()));
    }
    for (size_t done = 0; done < content.size();) {
        const size_t left = content.size() - done;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(f.get(), content.data() + done, chunk, &written, nullptr))
            return std::unexpected(Error::file("write", path, sys::lastError()));
        done += written;
    }
    return NewFile::Written;
}

Result<void> copyContent(const std::filesystem::path& src, const std::filesystem::path& dest, Flush flush) {
    const ScopedFileHandle in = TRY(openRead(src));
    sys::OutFile out = TRY(sys::OutFile::open(dest, 0644));
    std::vector<char> buf(kBufferSize);
    for (;;) {
        const DWORD n = TRY(readSome(in, buf, src));
        if (n == 0) break;
        TRY(out.write(std::span<const char>(buf.data(), n)));
    }
    if (flush == Flush::Later) return {};
    return out.sync();
}

// MoveFileEx with MOVEFILE_WRITE_THROUGH already makes the rename durable.
Result<void> syncFolder(const std::filesystem::path&) { return {}; }

namespace {

// FlushFileBuffers wants a handle open for writing.
Result<void> flushFile(const std::wstring& path) {
    const ScopedFileHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return std::unexpected(Error::file("open", path, sys::lastError()));
    if (!::FlushFileBuffers(f.get())) return std::unexpected(Error::file("sync", path, sys::lastError()));
    return {};
}

}  // namespace

// A folder's entries are NTFS metadata, which its journal keeps: only files are flushed, side by
// side, since one after another each costs a round trip to the disk.
struct FlushSet::Impl {
    std::vector<std::wstring> files;
    std::optional<Error> error;
};

FlushSet::FlushSet() : impl_(std::make_unique<Impl>()) {}
FlushSet::~FlushSet() = default;
FlushSet::FlushSet(FlushSet&&) noexcept = default;
FlushSet& FlushSet::operator=(FlushSet&&) noexcept = default;

void FlushSet::add(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!impl_->error) impl_->error = Error::file("stat", path, sys::lastError());
        return;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) impl_->files.push_back(path.native());
}

Result<void> FlushSet::flush() {
    Impl done = std::exchange(*impl_, Impl{});
    if (done.error) return std::unexpected(std::move(*done.error));
    constexpr std::size_t kThreads = 16;
    std::vector<std::optional<Error>> errors(done.files.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < done.files.size(); i = next++)
            if (auto r = flushFile(done.files[i]); !r) errors[i] = std::move(r.error());
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 1; t < std::min(kThreads, done.files.size()); ++t) threads.emplace_back(work);
        work();
    }
    for (auto& e : errors)
        if (e) return std::unexpected(std::move(*e));
    return {};
}

}  // namespace orvex::fileops
