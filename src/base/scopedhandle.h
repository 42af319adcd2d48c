// One owner for one OS handle. Each handle kind (file descriptor, DIR*, process handle,
// Toolhelp snapshot, HKEY) gets a traits type naming its invalid value and how it is closed,
// so every path out of a function closes what it opened.
#pragma once

#include <utility>

namespace orvex {

// Traits: `using type = ...; static type invalid(); static void close(type);`
template <class Traits>
class ScopedHandle {
public:
    using type = typename Traits::type;

    ScopedHandle() = default;
    explicit ScopedHandle(type h) : h_(h) {}
    ScopedHandle(ScopedHandle&& other) noexcept : h_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { reset(); }

    type get() const { return h_; }
    bool valid() const { return h_ != Traits::invalid(); }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing.
    type release() { return std::exchange(h_, Traits::invalid()); }

    void reset(type h = Traits::invalid()) {
        const type old = std::exchange(h_, h);
        if (old != Traits::invalid()) Traits::close(old);
    }

private:
    type h_ = Traits::invalid();
};

}  // namespace orvex
