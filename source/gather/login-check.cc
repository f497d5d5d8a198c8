// The password check shared by the own protocol's LOGIN, the web log-in and HTTP Basic
// credentials: paced by the throttle, served after its wait by a timer of the io_context, and
// run on the pool, so that no thread ever sleeps for it.
#include "gather/name-check.hh"
#include "gather/server-priv.hh"
#include "vorn/print.hh"

namespace vorn {

namespace {

// The failure line of the log: the same for an unknown name, a wrong password and a refused
// attempt. A name that is no valid user name is not repeated (it may be a mistyped password).
void log_failure(std::string_view user, std::string_view source)
{
    if (valid_username(user))
        print("Authentication failure: ", user, " from ", source);
    else
        print("Authentication failure from ", source);
}

} // namespace

std::string gather_server::PRIV::source_key(const boost::asio::ip::address& peer)
{
    if (peer.is_v6() && peer.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6())
            .to_string();
    return peer.to_string();
}

void gather_server::PRIV::run_at(login_throttle::time_point start, std::function<void()> k)
{
    if (start <= login_throttle::clock_type::now())
        return k();
    auto timer = std::make_shared<boost::asio::steady_timer>(_io_ctx, start);
    timer->async_wait([timer, k = std::move(k)](const error_code&) { k(); });
}

future<gather_env::login_match>
gather_server::PRIV::check_login(std::string user, std::string password,
                                 const boost::asio::ip::address& peer)
{
    auto out = std::make_shared<promise<gather_env::login_match>>();
    future<gather_env::login_match> result = out->get_future();
    std::string source = source_key(peer);
    std::optional<login_throttle::time_point> start = throttle.admit_login(user, source);
    if (!start) {
        // Refused without a key derivation: answered as a wrong password.
        log_failure(user, source);
        out->set(gather_env::login_match{});
        return result;
    }
    run_at(*start, [this, user = std::move(user), password = std::move(password),
                    source = std::move(source), out] {
        bool queued = throttle.start_check(source, [this, user, password, source, out] {
            auto f =
                post_job<gather_env::login_match>(pool.get_executor(), [env = env, user, password] {
                    return env->check_login(user, password);
                });
            f.async_wait(_io_ctx.get_executor(),
                         [this, user, source, out](likely<gather_env::login_match>&& l) {
                             bool ok = l && l.get().ok;
                             throttle.end_check(source);
                             throttle.end_login(user, source, ok);
                             if (!ok)
                                 log_failure(user, source);
                             if (l)
                                 return out->set(std::move(l).get());
                             try {
                                 out->set_error(l.error());
                             } catch (...) {
                                 out->set_error(std::current_exception());
                             }
                         });
        });
        if (!queued) {
            // Too many of this source's checks wait already: refused without a derivation.
            throttle.end_login(user, source, false);
            log_failure(user, source);
            out->set(gather_env::login_match{});
        }
    });
    return result;
}

} // namespace vorn
