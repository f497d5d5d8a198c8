#include "vorn/fiber.hh"

#include <boost/context/fixedsize_stack.hpp>
#include <boost/context/preallocated.hpp>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define VORN_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VORN_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_FIBER_ASAN 1
#endif
#endif

#if VORN_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif
#if VORN_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

// The switch functions are flattened so that Boost.Context's inline switch code becomes part of
// them: under ThreadSanitizer every instrumented frame must be entered and left by the same
// fiber, which holds only if the annotation and the jump sit in one frame.
#define VORN_SWITCH_FN [[gnu::flatten]]

namespace vorn::fiber_PRIV {

using boost::context::detail::forced_unwind;

struct record {
    explicit record(boost::context::stack_context s) noexcept : sctx(s) {}
    boost::context::stack_context sctx;
#if VORN_FIBER_TSAN
    void* tsan_fiber = nullptr;   // this fiber
    void* tsan_resumer = nullptr; // whoever resumed it last
#endif
#if VORN_FIBER_ASAN
    void* fake_stack = nullptr;
    const void* resumer_bottom = nullptr;
    std::size_t resumer_size = 0;
#endif
};

namespace {

#if VORN_FIBER_ASAN
const void* stack_bottom(const record* rec) noexcept
{
    return static_cast<const char*>(rec->sctx.sp) - rec->sctx.size;
}
#endif

// Annotations on the side that switches into a fiber, before and after the jump. The fiber does
// not announce its own end to ThreadSanitizer (code still runs on its stack afterwards); the
// side it lands on sees that the fiber is still current and closes it.
struct into_fiber {
    explicit into_fiber(record* rec) noexcept
    {
#if VORN_FIBER_TSAN
        self = __tsan_get_current_fiber();
        fib = rec->tsan_fiber;
        rec->tsan_resumer = self;
        __tsan_switch_to_fiber(fib, 0);
#endif
#if VORN_FIBER_ASAN
        __sanitizer_start_switch_fiber(&fake, stack_bottom(rec), rec->sctx.size);
#else
        (void)rec;
#endif
    }
    void landed() noexcept
    {
#if VORN_FIBER_ASAN
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
#if VORN_FIBER_TSAN
        if (__tsan_get_current_fiber() != self) {
            __tsan_switch_to_fiber(self, 0);
            __tsan_destroy_fiber(fib);
        }
#endif
    }
#if VORN_FIBER_TSAN
    void* self;
    void* fib;
#endif
#if VORN_FIBER_ASAN
    void* fake = nullptr;
#endif
};

// The fiber's own annotations after it has been switched into.
inline void fiber_landed(record* rec) noexcept
{
#if VORN_FIBER_ASAN
    __sanitizer_finish_switch_fiber(rec->fake_stack, &rec->resumer_bottom, &rec->resumer_size);
#else
    (void)rec;
#endif
}

// The fiber's last switch: its stack is about to go.
inline void fiber_ending(record* rec) noexcept
{
#if VORN_FIBER_ASAN
    __sanitizer_start_switch_fiber(nullptr, rec->resumer_bottom, rec->resumer_size);
#else
    (void)rec;
#endif
}

void check_fctx(const continuation& c) noexcept
{
    const void* fctx_ = c ? &c : nullptr;
    vorn_assert(nullptr != fctx_);
}

} // namespace

struct ctx_access {
    static continuation main(record* rec, boost::asio::io_context::executor_type ex, body_base* b,
                             continuation&& starter);
};

VORN_SWITCH_FN void resume(record* rec, continuation&& c)
{
    check_fctx(c);
    into_fiber sw(rec);
    continuation back = std::move(c).resume();
    sw.landed();
    bool fib_nil = static_cast<bool>(back);
    vorn_assert(!fib_nil);
}

VORN_SWITCH_FN void unwind(record* rec, continuation&& c) noexcept
{
    into_fiber sw(rec);
    {
        continuation doomed = std::move(c);
    }
    sw.landed();
}

VORN_SWITCH_FN continuation leave(record* rec, continuation&& resumer,
                                  void (*act)(void*, continuation&&), void* data)
{
    check_fctx(resumer);
#if VORN_FIBER_TSAN
    __tsan_switch_to_fiber(rec->tsan_resumer, 0);
#endif
#if VORN_FIBER_ASAN
    __sanitizer_start_switch_fiber(&rec->fake_stack, rec->resumer_bottom, rec->resumer_size);
#endif
    continuation next;
    try {
        next = std::move(resumer).resume_with([act, data](continuation&& me) {
            act(data, std::move(me));
            return continuation{};
        });
    } catch (const forced_unwind&) {
        fiber_landed(rec);
        throw;
    }
    fiber_landed(rec);
    return next;
}

continuation park(record* rec, continuation&& resumer, slot_base& slot)
{
    return leave(
        rec, std::move(resumer),
        [](void* data, continuation&& me) {
            auto* s = static_cast<slot_base*>(data);
            s->cont = std::move(me);
            // From here on the fiber may be resumed on another thread; s is not touched again.
            s->arrival.fetch_add(1);
        },
        &slot);
}

namespace {

// Waits for the fiber's second addition (its continuation is then saved) and takes it out.
continuation take_parked(slot_base& slot) noexcept
{
    while (slot.arrival.load() != 3)
        std::this_thread::yield();
    return std::move(slot.cont);
}

} // namespace

void arrive(slot_base& slot)
{
    if (slot.arrival.fetch_add(1) == 0)
        return; // the fiber has not gone to sleep yet and will find the result itself
    record* rec = slot.rec;
    continuation c = take_parked(slot);
    resume(rec, std::move(c));
}

void abandon(slot_base& slot) noexcept
{
    if (slot.arrival.fetch_add(1) == 0)
        return;
    record* rec = slot.rec;
    continuation c = take_parked(slot);
    check_fctx(c);
    unwind(rec, std::move(c));
}

continuation ctx_access::main(record* rec, boost::asio::io_context::executor_type ex, body_base* b,
                              continuation&& starter)
{
    fiber_landed(rec);
    std::unique_ptr<body_base> own(b);
    try {
        fiber_ctx ctx(ex, std::move(starter), rec);
        change_executor(ctx, ex);
        own->run(ctx);
        // The function and the consumed promise go while still on this fiber.
        own.reset();
        continuation back = std::move(ctx._resumer);
        check_fctx(back);
        fiber_ending(rec);
        return back;
    } catch (const forced_unwind&) {
        // Unwound while suspended: breaking the promise tells the fiber's starter.
        own.reset();
        fiber_ending(rec);
        throw;
    }
}

VORN_SWITCH_FN void start(boost::asio::io_context::executor_type ex, body_base* b)
{
    std::unique_ptr<body_base> own(b);
    boost::context::fixedsize_stack salloc;
    boost::context::stack_context sctx = salloc.allocate();
    // The record sits at the very top of the stack, Boost.Context's own record below it.
    const auto top = reinterpret_cast<std::uintptr_t>(sctx.sp);
    const std::uintptr_t at = (top - sizeof(record)) & ~std::uintptr_t(63);
    record* rec = ::new (reinterpret_cast<void*>(at)) record(sctx);
    boost::context::preallocated palloc(reinterpret_cast<void*>(at), sctx.size - (top - at), sctx);
#if VORN_FIBER_TSAN
    rec->tsan_fiber = __tsan_create_fiber(0);
#endif
    into_fiber sw(rec);
    continuation back =
        boost::context::callcc(std::allocator_arg, palloc, salloc,
                               [rec, ex, body = own.release()](continuation&& starter) {
                                   return ctx_access::main(rec, ex, body, std::move(starter));
                               });
    sw.landed();
    bool fib_nil = static_cast<bool>(back);
    vorn_assert(!fib_nil);
}

} // namespace vorn::fiber_PRIV
