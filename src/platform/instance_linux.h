// Linux only: the running window's side of "come to the front" (see instance.h). The window
// watches the listener's descriptor on its main loop; a later start writes a byte to the FIFO.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/scopedhandle_linux.h"

namespace orvex::instance {

class FrontListener {
public:
    // Makes the FIFO `launcher.front` in `folder` afresh (one a crashed window left is replaced)
    // and opens it. Only the holder of the folder's lock may call it.
    static Result<FrontListener> open(const std::filesystem::path& folder);

    FrontListener(FrontListener&&) noexcept = default;
    FrontListener& operator=(FrontListener&&) noexcept = default;
    // Removes the FIFO, so that a later start finds no window to ask.
    ~FrontListener();

    // Readable when a request has come.
    int fd() const { return read_.get(); }
    // Reads every request that has come; true when there was at least one.
    bool drain();

private:
    FrontListener(std::filesystem::path path, ScopedFd read, ScopedFd keepOpen)
        : path_(std::move(path)), read_(std::move(read)), keepOpen_(std::move(keepOpen)) {}
    std::filesystem::path path_;
    ScopedFd read_;
    // A writer of our own: without one, the FIFO reads as ended (and polls as ready) forever
    // once the first requester has closed it.
    ScopedFd keepOpen_;
};

}  // namespace orvex::instance
