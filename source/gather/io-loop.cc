#include "gather/io-loop.hh"

namespace vorn {

io_loop::io_loop(boost::asio::io_context& ctx, std::chrono::microseconds spin)
    : _ctx(ctx), _spin(spin)
{
}

std::size_t io_loop::run()
{
    using clock = std::chrono::steady_clock;
    std::size_t total = 0;
    auto last = clock::now();
    for (;;) {
        if (_awaited != 0 && clock::now() - last < _spin) {
            // poll() returns 0 both when nothing was ready and when the context stopped or ran
            // out of work; only stopped() tells them apart.
            std::size_t n = _ctx.poll();
            if (_ctx.stopped())
                return total + n;
            if (n != 0) {
                total += n;
                last = clock::now();
            }
            continue;
        }
        std::size_t n = _ctx.run_one();
        if (n == 0)
            return total;
        total += n;
        last = clock::now();
    }
}

} // namespace vorn
