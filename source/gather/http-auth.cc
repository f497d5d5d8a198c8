// Who sent an HTTPS request: a login token (the cookie "token" or an "Authorization: Bearer"
// header) or HTTP Basic credentials of an account. Either way the account's tier is read again
// on every request, so a locked or demoted account loses its rights at once.
#include "gather/http-util.hh"
#include "gather/server-priv.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"

#include <openssl/sha.h>

namespace vorn {

namespace http = boost::beast::http;

namespace {

std::string_view field_value(const gather_server::PRIV::http_request& req, http::field f)
{
    auto it = req.find(f);
    if (it == req.end())
        return {};
    return {it->value().data(), it->value().size()};
}

std::string sha256(std::string_view s)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// The account's tier as it is now, or none when there is no such account. The accounts lock is
// let go before this returns: what the caller does next (a tier change among it) must not run
// under it.
std::optional<std::uint32_t> current_tier(gather_env& env, std::string_view user)
{
    gather_env::account_reader acc(env, user);
    if (!acc)
        return std::nullopt;
    return acc.tier();
}

} // namespace

std::optional<gather_server::PRIV::auth_info>
gather_server::PRIV::check_token(const http_request& req)
{
    std::string_view token;
    if (auto c = gather_http::cookie_value(field_value(req, http::field::cookie), "token")) {
        token = *c;
    } else {
        std::string_view a = field_value(req, http::field::authorization);
        if (a.substr(0, 7) != "Bearer ")
            return std::nullopt;
        token = a.substr(7);
    }
    if (token.empty())
        return std::nullopt;
    auto it = tokens.find(token);
    if (it == tokens.end())
        return std::nullopt;
    if (std::chrono::steady_clock::now() >= it->second.expires) {
        tokens.erase(it);
        return std::nullopt;
    }
    std::optional<std::uint32_t> tier = current_tier(*env, it->second.user);
    if (!tier)
        return std::nullopt;
    return auth_info{it->second.user, *tier};
}

void gather_server::PRIV::authenticate_basic(HttpConnection& conn, auth_cont k)
{
    const auto& req = conn.parser->get();
    std::string_view a = field_value(req, http::field::authorization);
    if (a.substr(0, 6) != "Basic ")
        return k(conn, std::nullopt);
    std::optional<std::string> cred = gather_http::base64_decode(a.substr(6));
    std::size_t colon = cred ? cred->find(':') : std::string::npos;
    if (colon == std::string::npos)
        return k(conn, std::nullopt);
    std::string user = cred->substr(0, colon);
    std::string digest = sha256(*cred);
    if (!conn.basic_digest.empty() && conn.basic_digest == digest && conn.basic_user == user) {
        std::optional<std::uint32_t> tier = current_tier(*env, user);
        if (!tier)
            return k(conn, std::nullopt);
        return k(conn, auth_info{user, *tier});
    }
    // The key derivation is slow on purpose: it runs on the pool, paced by the throttle.
    auto f = check_login(user, cred->substr(colon + 1), conn.peer);
    f.async_wait(_io_ctx.get_executor(), [this, self = conn.shared_from_this(), user, digest,
                                          k = std::move(k)](likely<gather_env::login_match>&& l) {
        if (!l || !l.get().ok)
            return k(*self, std::nullopt);
        std::optional<std::uint32_t> tier = current_tier(*env, user);
        if (!tier)
            return k(*self, std::nullopt);
        self->basic_digest = digest;
        self->basic_user = user;
        k(*self, auth_info{user, *tier});
    });
}

std::uint32_t gather_server::PRIV::project_tier(const auth_info& who, std::string_view project)
{
    return project_tier(who, gather_env::project_reader(*env, project));
}

std::uint32_t gather_server::PRIV::project_tier(const auth_info& who,
                                                const gather_env::project_reader& pr)
{
    if (!pr)
        return 99;
    std::uint32_t t = who.tier;
    if (t != 0 && pr.acl()) {
        std::uint32_t a = pr.acl()->get_tier(who.user, who.tier);
        if (a != 0)
            t = a;
    }
    return t;
}

} // namespace vorn
