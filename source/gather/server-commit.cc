// COMMIT: the header's checks against the session, the permission table, the record of what
// the client holds, and the commit job on the pool.
#include "gather/body-transfer.hh"
#include "gather/model.hh"
#include "gather/server-priv.hh"
#include "vorn/ascii-tables.hh"
#include "vorn/future.hh"

#include <algorithm>
#include <exception>
#include <optional>
#include <tuple>

namespace vorn {

namespace {

using commit_outcome = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>;

// A snapshot follows every stored commit whose id is a multiple of this (id 0 included).
constexpr std::uint64_t snapshot_every = 5000;

// The number after a ':' at pos.
decimal read_field(std::string_view s, std::size_t& pos, std::uint64_t& out)
{
    if (pos >= s.size() || s[pos] != ':')
        return decimal::none;
    std::size_t p = pos + 1;
    decimal r = read_decimal(s, p, out);
    if (r == decimal::ok)
        pos = p;
    return r;
}

} // namespace

void gather_server::PRIV::handle_CMD_COMMIT(Session& session, connection::msg_hdr_in hdr,
                                            server_end&& end)
{
    std::string_view t = hdr.args();
    // Every refusal still reads the body, so that the connection can go on to the next request.
    auto refuse = [&](std::string_view word, std::string_view text) {
        gather_transfer::discard_file(end);
        reply(std::move(end), word, text);
    };
    if (t.empty())
        return refuse("ERR", "args needed");
    std::size_t pos = 0;
    // The type must fit its 16-bit field; a larger number is no type at all.
    std::uint16_t type = 0;
    std::uint64_t base = 0, tip = 0;
    decimal r = read_decimal(t, pos, type);
    if (r == decimal::none)
        return refuse("ERR", "need type");
    if (r == decimal::ok && (r = read_field(t, pos, base)) == decimal::none)
        return refuse("ERR", "need base");
    if (r == decimal::ok && (r = read_field(t, pos, tip)) == decimal::none)
        return refuse("ERR", "need tip");
    if (r == decimal::out_of_range)
        return refuse("ERR", "bad args");
    if (pos != t.size())
        return refuse("ERR", "too many args");

    commit_history& h = session.history;
    if (base != 0) {
        if (base < h._base)
            return refuse("ERR", "wrong base");
        if (base == h._base)
            base = 0;
    }
    if (tip != 0) {
        if (!h._sparse.empty()) {
            if (tip < h._sparse.front())
                return refuse("ERR", "wrong tip");
            if (tip == h._sparse.front())
                tip = 0;
        } else if (tip <= h._base) {
            return refuse("ERR", "wrong tip");
        }
    }

    if (session.project_tier > 3 || env->commit_tier(session.stage, type) < session.project_tier)
        return refuse("NO", "0");
    auto it = registry.find(session.project);
    if (it == registry.end())
        return refuse("NO", "no repository:" + session.project);
    // A client cannot claim commits that do not exist; this also keeps both ids in 32 bits.
    std::uint64_t count = it->second.model->num_commits();
    if (base > count)
        return refuse("ERR", "wrong base");
    if (tip >= count && tip != 0)
        return refuse("ERR", "wrong tip");

    // The body stays in memory until its commit is stored: each one is bounded, and so are all
    // of them together, over every connection. The reservation is what the header announces, or
    // the bound when it does not say.
    std::uint64_t cap = std::min(commit_body_cap, commit_budget->limit());
    std::uint64_t want = 0;
    if (end->in_state() == connection::impl::ReqStOpen)
        want = hdr.size != 0 ? hdr.size : cap;
    if (want > cap)
        return refuse("ERR", "body too large");

    if (tip != 0)
        h.add(static_cast<std::uint32_t>(tip));
    if (base != 0)
        h.advance_base(static_cast<std::uint32_t>(base));

    // Over the bound the body is left unread, in the client and the socket, until bodies before
    // it are done with.
    commit_budget->acquire(want, _io_ctx.get_executor(),
                           [this, model = it->second.model, queue = it->second.commits,
                            end = std::move(end), s = session.shared_from_this(), type,
                            project = session.project, want](body_budget::hold held) mutable {
                               receive_commit(std::move(s), std::move(end), std::move(model),
                                              std::move(queue), type, std::move(project), want,
                                              std::move(held));
                           });
}

void gather_server::PRIV::receive_commit(std::shared_ptr<Session> s, server_end&& end,
                                         std::shared_ptr<gather_model> model,
                                         std::shared_ptr<commit_queue> queue, std::uint16_t type,
                                         std::string project, std::uint64_t limit,
                                         body_budget::hold held)
{
    auto body = gather_transfer::receive_file(end, limit);
    body.async_wait(_io_ctx.get_executor(), [this, model = std::move(model),
                                             queue = std::move(queue), end = std::move(end),
                                             s = std::move(s), type, project = std::move(project),
                                             held = std::move(held)](likely<mem_file>&& l) mutable {
        if (!l) {
            held = body_budget::hold();
            return reply(std::move(end), "ERR", error_text(l));
        }
        // A body whose size the header did not announce reserved the whole bound while it came
        // in. Now that it is here it holds only its own size, else a few such bodies would fill
        // the budget until their syncs and every commit behind them would wait.
        held.shrink_to(l.get().size());
        promise<commit_outcome> p;
        auto f = p.get_future();
        loop.begin_await();
        queue->post([p = std::move(p), model, type, file = std::move(l).get(), history = s->history,
                     user = s->user]() mutable {
            std::optional<commit_outcome> out;
            std::exception_ptr failed;
            try {
                // The body is let go before the reply is due, so that the body's reservation
                // ends only when its memory is free.
                out = model->group_commit(type, std::move(file), std::move(user), history);
            } catch (...) {
                failed = std::current_exception();
            }
            // Once the group has stored a commit, every answer of it waits for the group's
            // sync: an answer decided on commits that then fail to be stored is not given.
            auto answer = [p = std::move(p), out, failed](const std::exception_ptr& lost) mutable {
                if (lost)
                    p.set_error(lost);
                else if (out)
                    p.set(*out);
                else
                    p.set_error(failed);
            };
            if (!model->group_pending())
                return answer(nullptr);
            model->on_group_end([a = std::make_shared<decltype(answer)>(std::move(answer))](
                                    const std::exception_ptr& lost) { (*a)(lost); });
        });
        f.async_wait(_io_ctx.get_executor(), [this, end = std::move(end),
                                              project = std::move(project), held = std::move(held)](
                                                 likely<commit_outcome>&& r) mutable {
            loop.end_await();
            held = body_budget::hold();
            if (!r) {
                return reply(std::move(end), "ERR", error_text(r));
            }
            auto [a, b, c] = r.get();
            if (a != 0) {
                if (b % snapshot_every == 0 && registry.count(project))
                    registry.update_state(project);
                return reply(std::move(end), "OK",
                             std::to_string(a) + ":" + std::to_string(b) + ":" + std::to_string(c));
            }
            if (b != 0)
                return reply(std::move(end), "RETRY", std::to_string(c));
            reply(std::move(end), "NO", std::to_string(c));
        });
    });
}

} // namespace vorn
