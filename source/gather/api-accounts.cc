// The API of accounts and projects: web log-in with a token, registration, tier and stage
// changes, and the catalog of a project (download, and the upload that creates the project).
#include "gather/hashing.hh"
#include "gather/http-response.hh"
#include "gather/http-util.hh"
#include "gather/json-text.hh"
#include "gather/name-check.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"

#include <algorithm>

namespace vorn {

namespace http = boost::beast::http;

namespace {

struct login_outcome {
    bool known = false;
    bool ok = false;
    std::uint32_t tier = 99;
    std::string gecos;
};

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

constexpr std::uint32_t known_tiers[] = {0, 1, 2, 3, 4, 10, 99};

} // namespace

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_login(HttpConnection& conn)
{
    auto& req = conn.parser->get();
    if (req.method() != http::verb::post)
        return server_error_response(req);
    const std::string& body = req.body();
    std::size_t colon = body.find(':');
    if (body.empty() || colon == std::string::npos)
        return server_error_response(req);
    std::string user = body.substr(0, colon);
    promise<login_outcome> p;
    auto f = p.get_future();
    boost::asio::post(
        pool, [p = std::move(p), env = env, user, password = body.substr(colon + 1)]() mutable {
            try {
                login_outcome r;
                gather_env::account_reader acc(*env, user);
                if (acc) {
                    r.known = true;
                    r.ok = acc.check_password(password);
                    r.tier = acc.tier();
                    r.gecos = acc.gecos();
                }
                p.set(std::move(r));
            } catch (...) {
                p.set_error(std::current_exception());
            }
        });
    f.async_wait(_io_ctx.get_executor(), [this, self = conn.shared_from_this(),
                                          user](likely<login_outcome>&& l) {
        auto& rq = self->parser->get();
        if (!l)
            return write_response(*self, server_error_response(rq));
        login_outcome& r = l.get();
        if (!r.known)
            print("User not found: ", user);
        if (!r.ok)
            return write_response(*self, unauthorized_response(rq));
        std::string token;
        try {
            token = make_token();
        } catch (const std::exception&) {
            return write_response(*self, server_error_response(rq));
        }
        auto now = std::chrono::steady_clock::now();
        if (tokens.size() >= 64 && tokens.size() % 64 == 0)
            std::erase_if(tokens, [&](const auto& t) { return t.second.expires <= now; });
        if (!tokens.emplace(token, token_entry{user, now + token_lifetime}).second)
            return write_response(*self, server_error_response(rq));
        std::string text = "{\"token\": \"" + token + "\",\"gecos\": ";
        append_json_string(text, r.gecos);
        text += ",\"tier\": \"" + std::to_string(r.tier) + "\"}";
        http::response<http::string_body> res{http::status::ok, rq.version()};
        res.set(http::field::server, env->server_id);
        res.set(http::field::content_type, "application/json");
        res.set(http::field::set_cookie,
                "token=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict");
        res.keep_alive(rq.keep_alive());
        res.body() = std::move(text);
        res.prepare_payload();
        write_response(*self,
                       std::make_unique<HttpResponseImpl<http::string_body>>(std::move(res)));
    });
    return nullptr;
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_register(HttpConnection& conn)
{
    auto& req = conn.parser->get();
    if (req.method() != http::verb::post)
        return server_error_response(req);
    const std::string& body = req.body();
    std::size_t colon = body.find(':');
    std::size_t nl = colon == std::string::npos ? colon : body.find('\n', colon);
    if (nl == std::string::npos)
        return server_error_response(req);
    std::string user = body.substr(0, colon);
    std::string gecos = body.substr(nl + 1);
    try {
        check_username(user);
        check_text_field(gecos, "Display name");
    } catch (const std::exception& e) {
        return text_response(req, 200, e.what());
    }
    promise<gather_bytes16> p;
    auto f = p.get_future();
    boost::asio::post(
        pool, [p = std::move(p), password = body.substr(colon + 1, nl - colon - 1)]() mutable {
            try {
                p.set(hash_password(password));
            } catch (...) {
                p.set_error(std::current_exception());
            }
        });
    f.async_wait(_io_ctx.get_executor(),
                 [this, self = conn.shared_from_this(), user, gecos](likely<gather_bytes16>&& l) {
                     auto& rq = self->parser->get();
                     std::string answer;
                     try {
                         if (!l)
                             answer = error_text(l);
                         else if (!env->create_account(user, l.get(), gecos))
                             answer = "Username already exists";
                     } catch (const std::exception& e) {
                         answer = e.what();
                     }
                     write_response(*self, text_response(rq, 200, std::move(answer)));
                 });
    return nullptr;
}

bool gather_server::PRIV::read_admin_lines(
    HttpConnection& conn, const std::optional<auth_info>& who,
    std::vector<std::pair<std::string, std::uint32_t>>& lines)
{
    auto& req = conn.parser->get();
    if (req.method() != http::verb::post) {
        write_response(conn, server_error_response(req));
        return false;
    }
    if (!who || who->tier > 1) {
        write_response(conn, unauthorized_response(req));
        return false;
    }
    if (req.body().empty() || !gather_http::parse_number_lines(req.body(), lines)) {
        write_response(conn, server_error_response(req));
        return false;
    }
    return true;
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_chtier(HttpConnection& conn)
{
    authenticate(conn, [this](HttpConnection& c, std::optional<auth_info> who) {
        auto& req = c.parser->get();
        std::vector<std::pair<std::string, std::uint32_t>> lines;
        if (!read_admin_lines(c, who, lines))
            return;
        // Every line is checked before any is applied: all or none.
        for (const auto& [name, t] : lines) {
            if (t < who->tier)
                return write_response(c, unauthorized_response(req));
            if (std::find(std::begin(known_tiers), std::end(known_tiers), t) ==
                std::end(known_tiers))
                return write_response(
                    c, text_response(req, 200, "Invalid tier: " + std::to_string(t)));
            gather_env::account_reader acc(*env, name);
            if (!acc)
                return write_response(c, text_response(req, 200, "User not found: " + name));
            if (who->tier != 0 && acc.tier() <= who->tier)
                return write_response(c, unauthorized_response(req));
        }
        for (const auto& [name, t] : lines) {
            gather_env::account_writer acc(*env, name);
            if (acc)
                acc.set_tier(t);
        }
        write_response(c, text_response(req, 200, "ok"));
    });
    return nullptr;
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_chstage(HttpConnection& conn)
{
    authenticate(conn, [this](HttpConnection& c, std::optional<auth_info> who) {
        auto& req = c.parser->get();
        std::vector<std::pair<std::string, std::uint32_t>> lines;
        if (!read_admin_lines(c, who, lines))
            return;
        for (const auto& [name, s] : lines) {
            if (s > 4)
                return write_response(
                    c, text_response(req, 200, "Invalid stage: " + std::to_string(s)));
            gather_env::project_reader pr(*env, name);
            if (!pr)
                return write_response(c, text_response(req, 200, "Project not found: " + name));
        }
        for (const auto& [name, s] : lines) {
            gather_env::project_writer pw(*env, name);
            if (pw)
                pw.set_stage(s);
        }
        write_response(c, text_response(req, 200, "ok"));
    });
    return nullptr;
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_catalog(HttpConnection& conn)
{
    auto& req = conn.parser->get();
    bool get = req.method() == http::verb::get;
    std::string_view project_v, rest;
    if ((!get && req.method() != http::verb::put) ||
        !gather_http::split_project_rest(conn.args, project_v, rest))
        return server_error_response(req);
    authenticate(conn, [this, get, project = std::string(project_v),
                        rest = std::string(rest)](HttpConnection& c, std::optional<auth_info> who) {
        auto& rq = c.parser->get();
        if (get) {
            if (!who)
                return write_response(c, unauthorized_response(rq));
            if (env->catalog_path(project, true).empty() ||
                !gather_env::project_reader(*env, project))
                return write_response(c, server_error_response(rq));
            if (project_tier(*who, project) > 4)
                return write_response(c, unauthorized_response(rq));
            return write_response(c, serve_file(rq, env->catalog_file(project)));
        }
        if (!who || who->tier > 1)
            return write_response(c, unauthorized_response(rq));
        std::optional<std::string> description = gather_http::percent_decode(rest);
        if (!description)
            return write_response(c, server_error_response(rq));
        try {
            check_project_name(project);
            check_text_field(*description, "Description");
        } catch (const std::exception& e) {
            print(e.what());
            return write_response(c, text_response(rq, 500, e.what()));
        }
        store_upload(c, env->catalog_file(project), false, project, {}, std::move(*description));
    });
    return nullptr;
}

} // namespace vorn
