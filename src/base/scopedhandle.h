// The one family of owners for what the system or a library hands over: a handle or pointer
// with its invalid value and the call that gives it back. Each kind (file descriptor, DIR*,
// kernel handle, HKEY, BCrypt and OpenSSL objects, GError, LocalAlloc and CoTaskMemAlloc
// memory) is a traits type, so every path out of a function, an error path above all, gives
// back what it was handed. The kinds per OS are in scopedhandle_linux.h and
// scopedhandle_windows.h; a handle that is null when there is none and is given back by one
// call needs no traits of its own: ScopedPtr<EVP_PKEY, EVP_PKEY_free>,
// ScopedNullable<HKEY, ::RegCloseKey>.
#pragma once

#include <type_traits>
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

    // The members of what a pointer kind points at.
    type operator->() const
        requires std::is_pointer_v<type>
    {
        return h_;
    }

    // Gives up ownership without closing.
    type release() { return std::exchange(h_, Traits::invalid()); }

    void reset(type h = Traits::invalid()) {
        const type old = std::exchange(h_, h);
        if (old != Traits::invalid()) Traits::close(old);
    }

    // For an out parameter that receives a new handle (`BCryptOpenAlgorithmProvider(alg.put(), …)`,
    // `GError** error`): whatever was held is given back first.
    type* put() {
        reset();
        return &h_;
    }

private:
    type h_ = Traits::invalid();
};

// A handle that is null when there is none and is given back by one call, `Close(h)`.
template <class H, auto Close>
struct ClosedByTraits {
    using type = H;
    static H invalid() { return nullptr; }
    static void close(H h) { Close(h); }
};
template <class H, auto Close>
using ScopedNullable = ScopedHandle<ClosedByTraits<H, Close>>;

// A pointer given back by one function of the library that handed it over.
template <class T, auto Free>
using ScopedPtr = ScopedNullable<T*, Free>;

}  // namespace orvex
