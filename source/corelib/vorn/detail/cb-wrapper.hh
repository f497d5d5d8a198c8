// The callback family of our asynchronous requests.
//
// A request is a heap object handed over by std::unique_ptr. Its class is built in layers: a
// polymorphic root (uniq, or a root of its own such as the connection's send op), `add`, which
// adds the trampoline pointer `_cb` for one callback signature, the op class with its own fields,
// and finally `extend`, which stores the caller's functor. Invoking an op calls the functor once
// and destroys it; an op destroyed without being invoked destroys its functor unrun, which is how
// a submitter learns that its request was abandoned (a promise held by the functor breaks).
#pragma once

#include "vorn/assert.hh"

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace vorn::cb_wrapper_PRIV {

// Plain polymorphic root of ops that are not queued.
struct uniq {
    uniq() = default;
    uniq(const uniq&) = delete;
    uniq& operator=(const uniq&) = delete;
    virtual ~uniq() = default;
};

// Adds the trampoline for a callback taking Args (after the op itself).
template <class Root, class... Args>
struct add : Root {
    using Root::Root;
    using add_type = add;
    using trampoline = void (*)(add*, Args...);

    trampoline _cb = nullptr;

    // Runs the callback; an op is invoked at most once.
    void operator()(Args... args)
    {
        trampoline cb = _cb;
        vorn_assert(cb != nullptr);
        cb(this, std::forward<Args>(args)...);
    }
    bool invoked() const { return _cb == nullptr; }
};

template <class Op, class Fn, class Add = typename Op::add_type>
class extend;

// Storage of the functor, destroyed only when the op was never invoked.
template <class Fn>
struct extend_bas {
    union {
        Fn fn;
    };
    extend_bas() {}
    ~extend_bas() {}
};

template <class Op, class Fn, class Root, class... Args>
class extend<Op, Fn, add<Root, Args...>> final : public Op, extend_bas<Fn> {
public:
    template <class F, class... CtorArgs>
    explicit extend(F&& f, CtorArgs&&... ctor_args) : Op(std::forward<CtorArgs>(ctor_args)...)
    {
        ::new (static_cast<void*>(&this->fn)) Fn(std::forward<F>(f));
        this->_cb = &trampoline;
    }
    ~extend() override
    {
        if (this->_cb)
            this->fn.~Fn();
    }

private:
    static void trampoline(add<Root, Args...>* base, Args... args)
    {
        auto* self = static_cast<extend*>(base);
        self->_cb = nullptr;
        // The functor dies right after the call, also when it throws.
        struct destroy {
            Fn& fn;
            ~destroy() { fn.~Fn(); }
        } guard{self->fn};
        guard.fn(static_cast<Op&>(*self), std::forward<Args>(args)...);
    }
};

} // namespace vorn::cb_wrapper_PRIV

namespace vorn {

// Makes an op of class Op whose callback is fn; fn is called as fn(op, args...).
template <class Op, class F, class... CtorArgs>
std::unique_ptr<Op> make_op(F&& fn, CtorArgs&&... ctor_args)
{
    using ext = cb_wrapper_PRIV::extend<Op, std::decay_t<F>>;
    return std::unique_ptr<Op>(new ext(std::forward<F>(fn), std::forward<CtorArgs>(ctor_args)...));
}

} // namespace vorn
