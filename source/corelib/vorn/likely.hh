// vorn::likely: the result of an asynchronous call, either a value, an error code or an
// exception. It is what futures deliver to their continuations and what fibers wait for.
#pragma once

#include "vorn/assert.hh"

#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vorn {

namespace likely_PRIV {

// A category used only as a marker: a likely whose category is this one holds an exception.
class dumb_cat final : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int) const override;
};

// The one marker instance. It lives in the core library so that a likely made in one program
// or shared object is recognised in every other one.
extern const dumb_cat ecat_eptr;

} // namespace likely_PRIV

template <class T>
class likely {
    static_assert(!std::is_reference_v<T> && !std::is_void_v<T>,
                  "likely holds a value, not a reference or void");

public:
    using value_type = T;

    likely(const T& v) : _ecat(nullptr) { ::new (&_val) T(v); }
    likely(T&& v) : _ecat(nullptr) { ::new (&_val) T(std::move(v)); }
    likely(const std::error_code& ec) noexcept : _ecat(&ec.category()) { _err = ec.value(); }
    likely(std::exception_ptr e) noexcept : _ecat(&likely_PRIV::ecat_eptr)
    {
        ::new (&_eptr) std::exception_ptr(std::move(e));
    }

    likely(const likely& o) : _ecat(o._ecat) { construct_from(o); }
    likely(likely&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : _ecat(o._ecat)
    {
        construct_from(std::move(o));
    }
    likely& operator=(const likely& o)
    {
        if (this != &o) {
            destroy();
            _ecat = o._ecat;
            construct_from(o);
        }
        return *this;
    }
    likely& operator=(likely&& o) noexcept(std::is_nothrow_move_constructible_v<T>)
    {
        if (this != &o) {
            destroy();
            _ecat = o._ecat;
            construct_from(std::move(o));
        }
        return *this;
    }
    ~likely() { destroy(); }

    // True when a value is held.
    explicit operator bool() const noexcept { return _ecat == nullptr; }
    bool has_exception() const noexcept { return _ecat == &likely_PRIV::ecat_eptr; }

    T& get() & noexcept
    {
        vorn_assert(_ecat == nullptr);
        return _val;
    }
    const T& get() const& noexcept
    {
        vorn_assert(_ecat == nullptr);
        return _val;
    }
    T&& get() && noexcept
    {
        vorn_assert(_ecat == nullptr);
        return std::move(_val);
    }

    // The error code; a held exception is rethrown instead.
    std::error_code error() const
    {
        vorn_assert(_ecat != nullptr);
        if (_ecat == &likely_PRIV::ecat_eptr)
            std::rethrow_exception(_eptr);
        return std::error_code(_err, *_ecat);
    }

private:
    template <class L>
    void construct_from(L&& o)
    {
        if (_ecat == nullptr)
            ::new (&_val) T(std::forward<L>(o)._val);
        else if (_ecat == &likely_PRIV::ecat_eptr)
            ::new (&_eptr) std::exception_ptr(std::forward<L>(o)._eptr);
        else
            _err = o._err;
    }
    void destroy() noexcept
    {
        if (_ecat == nullptr)
            _val.~T();
        else if (_ecat == &likely_PRIV::ecat_eptr)
            _eptr.~exception_ptr();
    }

    const std::error_category* _ecat;
    union {
        T _val;
        int _err;
        std::exception_ptr _eptr;
    };
};

// The text of the failure a likely holds, for replies and log lines: the error code's message,
// or the held exception's what() ("unknown error" for an exception of another kind).
template <class T>
std::string error_text(const likely<T>& l)
{
    try {
        return l.error().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace vorn
