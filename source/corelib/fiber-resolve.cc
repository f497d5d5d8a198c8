// Host name look-up from inside a fiber.
#include "vorn/fiber-resolve.hh"

#include "vorn/fiber.hh"

#include <memory>

namespace vorn {

std::vector<boost::asio::ip::tcp::endpoint>
resolve_in_fiber(fiber_ctx& ctx, boost::asio::ip::tcp::resolver& resolver, const std::string& host,
                 boost::system::error_code& ec)
{
    using boost::asio::ip::tcp;
    // The answer lives with the completion, not on the fiber's stack: a fiber unwound while
    // the look-up runs leaves nothing for the completion to write into.
    struct answer {
        boost::system::error_code ec;
        std::vector<tcp::endpoint> endpoints;
    };
    auto a = std::make_shared<answer>();
    auto p = std::make_shared<promise<int>>();
    auto f = p->get_future();
    resolver.async_resolve(
        host, "0",
        [a, p](const boost::system::error_code& e, const tcp::resolver::results_type& results) {
            a->ec = e;
            for (const auto& r : results)
                a->endpoints.push_back(r.endpoint());
            p->set(0);
        });
    ctx.await(std::move(f));
    ec = a->ec;
    if (ec)
        return {};
    return std::move(a->endpoints);
}

} // namespace vorn
