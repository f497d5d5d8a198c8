// The own-protocol commands that log in, select a project and fetch its files, its model and
// its commits.
#include "gather/body-transfer.hh"
#include "gather/commit-series.hh"
#include "gather/model.hh"
#include "gather/open-beneath.hh"
#include "gather/server-priv.hh"
#include "vorn/ascii-tables.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"

#include <fcntl.h>
#include <stdexcept>

namespace vorn {

namespace {

using impl = connection::impl;

// The header of the answers that carry a body or a series of commits; answers of words and text
// alone go through reply().
connection::msg_hdr ok_hdr()
{
    connection::msg_hdr h;
    h.do_format("OK");
    h.mark_cmd();
    h.finish();
    return h;
}

// ok starts false, so a default-made outcome counts as a refusal; the pool job below relies on
// this when loading throws.
struct history_outcome {
    bool ok = false;
    commit_history history;
};

// A history as a client may send it: the further ids all above the base, largest first.
bool history_sound(const commit_history& h)
{
    // The walk goes from the back, the smallest id, to the front, and each id must exceed the one
    // before it. With base 10, {15, 12} passes (12 > 10, 15 > 12), while {12, 12} and {15, 10}
    // fail. No further ids at all is sound.
    std::uint64_t above = std::uint64_t{h._base};
    for (auto it = h._sparse.rbegin(); it != h._sparse.rend(); ++it) {
        if (*it <= above)
            return false;
        above = *it;
    }
    return true;
}

} // namespace

void gather_server::PRIV::handle_CMD_LOGIN(Session& session, connection::msg_hdr_in hdr,
                                           server_end&& end)
{
    std::string_view a = hdr.args();
    std::size_t colon = a.find(':');
    // The first colon splits the text, so a password may hold colons itself: "ann:a:b" is user
    // "ann" with password "a:b". An empty user name gets past this test and is left to the check.
    if (a.empty() || colon == std::string_view::npos)
        return reply(std::move(end), "ERR", "need USERNAME:PASSWORD");
    std::string user(a.substr(0, colon));
    std::string password(a.substr(colon + 1));
    // The key derivation is slow on purpose: it runs on the pool, paced by the throttle.
    auto f = check_login(user, std::move(password), session.peer);
    // The answer comes after this handler has returned, so the continuation owns the reply end and
    // a shared reference to the session; a plain reference could outlive it.
    f.async_wait(_io_ctx.get_executor(),
                 [this, s = session.shared_from_this(), end = std::move(end),
                  user](likely<gather_env::login_match>&& l) mutable {
                     // ERR means the check itself failed to run to a result; a wrong password
                     // arrives as a result with ok false and is answered NO below.
                     if (!l)
                         return reply(std::move(end), "ERR", error_text(l));
                     gather_env::login_match& r = l.get();
                     if (!r.ok)
                         return reply(std::move(end), "NO", "Authentication failure.");
                     // Set only after a successful check, so a failed LOGIN leaves the session's
                     // earlier account and selection as they were.
                     s->user = user;
                     s->tier = r.tier;
                     // A selection was made under the rights of the account before: the client
                     // selects again as this one.
                     s->project.clear();
                     // 99 lies above the limit of each command that tests project_tier, so those
                     // refuse until the next SELECT sets a real tier.
                     s->project_tier = 99;
                     reply(std::move(end), "OK", std::to_string(r.tier) + ":" + r.gecos);
                 });
}

void gather_server::PRIV::handle_CMD_SELECT(Session& session, connection::msg_hdr_in hdr,
                                            server_end&& end)
{
    std::string name(hdr.args());
    if (name.empty())
        return reply(std::move(end), "ERR", "need DATASET");
    // A session that has not logged in still has tier 99 and stops here.
    if (session.tier > 4)
        return reply(std::move(end), "NO", "Permission denied.");
    std::uint32_t tier = session.tier;
    std::uint32_t stage = 0;
    std::string secret, description;
    {
        // The reader lives only in this block. What the reply needs is copied out, so the project
        // is no longer held during the registry lookup, the walk over the sessions and the reply.
        gather_env::project_reader pr(*env, name);
        if (!pr)
            return reply(std::move(end), "NO", "project not found");
        // Tier 0 accounts skip the access list. For others a nonzero entry replaces the account's
        // tier and 0 keeps it: an account of tier 3 becomes 1 if the list says 1, and stays 3 if
        // it says 0.
        if (tier != 0 && pr.acl()) {
            std::uint32_t t = pr.acl()->get_tier(session.user, session.tier);
            if (t != 0)
                tier = t;
        }
        stage = pr.stage();
        secret = pr.secret_hex();
        description = pr.description();
    }
    auto it = registry.find(name);
    if (it == registry.end()) {
        // A project made after start-up becomes available when an administrator selects it.
        if (session.tier <= 1)
            registry.load(std::string(name), env->repo_path(name));
        return reply(std::move(end), "NO", "no repository");
    }
    // The account's tier is at most 4 by now, so 99 can only have come from the access list, which
    // thereby shuts the user out of this project.
    if (tier == 99)
        return reply(std::move(end), "NO", "Permission denied.");
    // What the client holds was said about the project it had; in a new one it holds nothing
    // the server knows of, until its next commit says so.
    if (session.project != name)
        session.history = commit_history{};
    // The session changes only after the last refusal, so a SELECT that fails leaves the previous
    // selection in force.
    session.project = name;
    session.stage = stage;
    session.project_tier = tier;
    // A user has one session per project: the latest SELECT wins, and the user's other sessions on
    // it lose their selection. Expired entries give a null lock() and are passed over.
    for (auto& w : sessions) {
        auto other = w.lock();
        if (other && other.get() != &session && other->user == session.user &&
            other->project == name)
            other->project.clear();
    }
    std::uint64_t n = it->second.model->num_commits();
    reply(std::move(end), "OK",
          std::to_string(tier) + ":" + std::to_string(stage) + ":" + std::to_string(n) + ":" +
              secret + ":" + description);
}

void gather_server::PRIV::send_file_reply(server_end&& end, gather_env::stored_file file)
{
    // The lambda does the opening on the pool, so a slow disk does not hold up the io_context
    // thread. A null stream buffer is how it reports that there is no file to send.
    gather_transfer::async_send_opened(
        _io_ctx, pool, ok_hdr(),
        [file = std::move(file)]() -> std::unique_ptr<std::streambuf> {
            // Gone since its path was checked, or a link put in its place: not found.
            gather_fs::unique_fd fd = gather_fs::open_beneath(file.root, file.rel, O_RDONLY);
            if (!fd)
                return nullptr;
            try {
                return make_fd_streambuf(fd.release());
            } catch (const std::system_error&) {
                return nullptr;
            }
        },
        std::move(end));
}

void gather_server::PRIV::handle_CMD_GET_CATALOG(Session& session, connection::msg_hdr_in hdr,
                                                 server_end&& end)
{
    if (!hdr.args().empty())
        return reply(std::move(end), "ERR", "no args needed");
    if (session.project_tier > 4)
        return reply(std::move(end), "NO", "Permission denied.");
    // The path serves only to see whether there is a catalog; the file is opened later, from its
    // root and relative path, in send_file_reply.
    if (env->catalog_path(session.project, true).empty())
        return reply(std::move(end), "NO", "Not found.");
    send_file_reply(std::move(end), env->catalog_file(session.project));
}

void gather_server::PRIV::handle_CMD_GET_STATE(Session& session, connection::msg_hdr_in hdr,
                                               server_end&& end)
{
    if (!hdr.args().empty())
        return reply(std::move(end), "ERR", "no args needed");
    if (session.tier > 4)
        return reply(std::move(end), "NO", "Permission denied.");
    // The state is looked up by the session's own user and project, and arguments are refused
    // above, so the request cannot name another user's state.
    if (env->state_path(session.user, session.project).empty())
        return reply(std::move(end), "NO", "Not found.");
    send_file_reply(std::move(end), env->state_file(session.user, session.project));
}

void gather_server::PRIV::handle_CMD_GET_MODEL(Session& session, connection::msg_hdr_in hdr,
                                               server_end&& end)
{
    if (!hdr.args().empty())
        return reply(std::move(end), "ERR", "no args needed");
    if (session.project_tier > 4)
        return reply(std::move(end), "NO", "Permission denied.");
    auto it = registry.find(session.project);
    if (it == registry.end())
        return reply(std::move(end), "NO", "no repository");
    if (!it->second.state)
        return reply(std::move(end), "NO", "Not found.");
    // The send gets a copy to consume; moving the registry's own state out would leave nothing for
    // the next GET.MODEL.
    mem_file snapshot = it->second.state;
    print("read done: ", snapshot.size());
    gather_transfer::async_send_mem_file(_io_ctx, ok_hdr(), std::move(snapshot), std::move(end));
}

void gather_server::PRIV::handle_CMD_GET_COMMIT(Session& session, connection::msg_hdr_in hdr,
                                                server_end&& end)
{
    std::string_view a = hdr.args();
    if (a.empty())
        return reply(std::move(end), "ERR", "args needed");
    std::size_t pos = 0;
    std::uint64_t id = 0;
    decimal parsed = read_decimal(a, pos, id);
    if (parsed == decimal::none)
        return reply(std::move(end), "ERR", "need an uint64_t");
    if (parsed == decimal::out_of_range)
        return reply(std::move(end), "ERR", "bad args");
    // Parsing stops at the first character that is not part of the number: "12x" gives id 12 with
    // pos 2 of 3 and is refused here.
    if (pos != a.size())
        return reply(std::move(end), "ERR", "too many args");
    if (session.project_tier > 4)
        return reply(std::move(end), "NO", "Permission denied.");
    auto it = registry.find(session.project);
    if (it == registry.end())
        return reply(std::move(end), "NO", "no repository");
    // Ids are compared whole: one at or above the count is not found, never wrapped to 32 bits.
    if (id >= it->second.model->num_commits())
        return reply(std::move(end), "NO", "Not found.");
    gather_transfer::async_send_opened(
        _io_ctx, pool, ok_hdr(),
        [model = it->second.model, id]() -> std::unique_ptr<std::streambuf> {
            return model->commit_streambuf(id);
        },
        std::move(end));
}

void gather_server::PRIV::handle_CMD_GET_COMMITS(Session& session, connection::msg_hdr_in hdr,
                                                 server_end&& end)
{
    std::string_view a = hdr.args();
    // A refused request's body is still read, so that the next request can follow.
    if (a.empty()) {
        gather_transfer::discard_file(end);
        return reply(std::move(end), "ERR", "args needed");
    }
    std::size_t pos = 0;
    std::uint64_t upto = 0;
    decimal parsed = read_decimal(a, pos, upto);
    if (parsed == decimal::none) {
        gather_transfer::discard_file(end);
        return reply(std::move(end), "ERR", "need an uint64_t");
    }
    if (parsed == decimal::out_of_range) {
        gather_transfer::discard_file(end);
        return reply(std::move(end), "ERR", "bad args");
    }
    if (pos != a.size()) {
        gather_transfer::discard_file(end);
        return reply(std::move(end), "ERR", "too many args");
    }
    if (session.project_tier > 4) {
        gather_transfer::discard_file(end);
        return reply(std::move(end), "NO", "Permission denied.");
    }
    // From here receive_file takes the body, so the refusals below reply without discard_file. It
    // needs end first; only then does end move into the continuation.
    auto body = gather_transfer::receive_file(end, history_body_cap);
    body.async_wait(_io_ctx.get_executor(), [this, s = session.shared_from_this(),
                                             end = std::move(end),
                                             upto](likely<mem_file>&& l) mutable {
        if (!l)
            return reply(std::move(end), "ERR", error_text(l));
        // Parsing a body of up to history_body_cap bytes runs on the pool to keep the io_context
        // thread free.
        auto f =
            post_job<history_outcome>(pool.get_executor(), [file = std::move(l).get()]() mutable {
                try {
                    history_outcome r;
                    auto sb = make_streambuf(std::move(file));
                    // The order matters: history_sound looks at the history only once load has
                    // filled it successfully.
                    r.ok = r.history.load(*sb) && history_sound(r.history);
                    return r;
                } catch (const std::exception&) {
                    return history_outcome{};
                }
            });
        f.async_wait(_io_ctx.get_executor(), [this, s = std::move(s), end = std::move(end),
                                              upto](likely<history_outcome>&& l2) mutable {
            if (!l2)
                return reply(std::move(end), "ERR", error_text(l2));
            history_outcome& r = l2.get();
            // A base above upto contradicts the request, as with base 50 and upto 40. A base equal
            // to upto is accepted and ends in the empty answer below.
            if (!r.ok || r.history._base > upto)
                return reply(std::move(end), "ERR", "bad history");
            // The project is read only now, as another session's SELECT may have cleared it while
            // the body was read and parsed.
            auto it = registry.find(s->project);
            if (it == registry.end())
                return reply(std::move(end), "NO", "no repository");
            // Only commits that exist are sent; a client that holds them all gets none.
            std::uint64_t count = it->second.model->num_commits();
            // With upto 500 and 300 commits, last is 300: a base of 300 gets an empty body, a base
            // of 250 goes on to the series.
            std::uint64_t last = std::min(upto, count);
            if (r.history._base >= last)
                return gather_transfer::async_send_mem_file(_io_ctx, ok_hdr(), mem_file(),
                                                            std::move(end));
            impl* c = end.get();
            // The header goes out first and the series starts from its completion, so no commit
            // can precede the OK. The lambda keeps its own end, model and history for that moment;
            // if sending fails, no series is started.
            c->do_send_res(make_op<impl::SendHdrOp>(
                [this, model = it->second.model, end = server_end(end), h = std::move(r.history),
                 last](auto&, const error_code& ec) mutable {
                    if (!ec)
                        commit_series::start(_io_ctx, pool, std::move(model), std::move(end),
                                             std::move(h), last);
                },
                ok_hdr(), 0, static_cast<unsigned long long>(0)));
        });
    });
}

} // namespace vorn
