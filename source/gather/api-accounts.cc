// The API of accounts and projects: web log-in with a token, registration, tier and stage
// changes, and the catalog of a project (download, and the upload that creates the project).
#include "gather/env-file-format.hh"
#include "gather/hashing.hh"
#include "gather/http-response.hh"
#include "gather/http-util.hh"
#include "gather/json-text.hh"
#include "gather/name-check.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <iostream>

namespace vorn {

namespace http = boost::beast::http;

namespace {

constexpr std::uint32_t known_tiers[] = {0, 1, 2, 3, 4, 10, 99};

constexpr const char* too_many_registrations = "Too many registrations; try again later.";

// Applies checked chtier or chstage lines through writers of one kind and returns their
// undoing for a save that fails: newest first, each number put back unless a later change has
// replaced it meanwhile.
template <class Writer>
std::function<void()> apply_numbers(const std::shared_ptr<gather_env>& env,
                                    const std::vector<std::pair<std::string, std::uint32_t>>& lines,
                                    std::uint32_t (Writer::*get)() const,
                                    void (Writer::*set)(std::uint32_t))
{
    struct change {
        std::string name;
        std::uint32_t from, to;
    };
    std::vector<change> changed;
    for (const auto& [name, n] : lines) {
        Writer w(*env, name);
        if (w) {
            changed.push_back({name, (w.*get)(), n});
            (w.*set)(n);
        }
    }
    return [env, changed = std::move(changed), get, set] {
        for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
            Writer w(*env, it->name);
            if (w && (w.*get)() == it->to)
                (w.*set)(it->from);
        }
    };
}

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
    auto f = check_login(user, body.substr(colon + 1), conn.peer);
    f.async_wait(_io_ctx.get_executor(), [this, self = conn.shared_from_this(),
                                          user](likely<gather_env::login_match>&& l) {
        auto& rq = self->parser->get();
        if (!l)
            return write_response(*self, server_error_response(rq));
        gather_env::login_match& r = l.get();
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
    // Anyone may register, so each source address is paced like failed log-ins.
    std::string source = source_key(conn.peer);
    std::optional<login_throttle::time_point> start = throttle.admit_register(source);
    if (!start)
        return text_response(req, 200, too_many_registrations);
    run_at(*start, [this, self = conn.shared_from_this(), user, gecos, source,
                    password = body.substr(colon + 1, nl - colon - 1)] {
        bool queued = throttle.start_check(source, [this, self, user, gecos, source, password] {
            auto f = post_job<gather_bytes16>(pool.get_executor(),
                                              [password] { return hash_password(password); });
            f.async_wait(_io_ctx.get_executor(),
                         [this, self, user, gecos, source](likely<gather_bytes16>&& l) {
                             throttle.end_check(source);
                             register_account(*self, user, gecos, std::move(l));
                         });
        });
        if (!queued)
            write_response(*self, text_response(self->parser->get(), 200, too_many_registrations));
    });
    return nullptr;
}

void gather_server::PRIV::register_account(HttpConnection& conn, const std::string& user,
                                           const std::string& gecos, likely<gather_bytes16>&& hash)
{
    auto& req = conn.parser->get();
    std::string answer;
    try {
        if (!hash)
            answer = error_text(hash);
        else if (!env->create_account(user, hash.get(), gecos))
            answer = "Username already exists";
        else
            return answer_after_save(
                conn, false, [env = env, user] { env->remove_account(user); }, "");
    } catch (const std::exception& e) {
        answer = e.what();
    }
    write_response(conn, text_response(req, 200, std::move(answer)));
}

void gather_server::PRIV::answer_after_save(HttpConnection& conn, bool projects,
                                            std::function<void()> undo, std::string ok_text)
{
    // The failure's message; empty when the file holds the change.
    auto f =
        post_job<std::string>(pool.get_executor(), [env = env, projects, undo = std::move(undo)] {
            std::string failure;
            try {
                if (projects)
                    env->save_projects_now(undo);
                else
                    env->save_accounts_now(undo);
            } catch (const std::exception& e) {
                failure = *e.what() ? e.what() : "failed to save";
            } catch (...) {
                failure = "failed to save";
            }
            return failure;
        });
    f.async_wait(_io_ctx.get_executor(), [this, self = conn.shared_from_this(), projects,
                                          ok_text = std::move(ok_text)](likely<std::string>&& l) {
        auto& rq = self->parser->get();
        std::string failure = l ? std::move(l).get() : std::string("failed to save");
        if (failure.empty())
            return write_response(*self, text_response(rq, 200, ok_text));
        std::cerr << "failed to save `" << (projects ? env->projects_file : env->accounts_file)
                  << "': " << failure << std::endl;
        write_response(*self, text_response(rq, 500, std::move(failure)));
    });
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::read_admin_lines(HttpConnection& conn,
                                      std::vector<std::pair<std::string, std::uint32_t>>& lines)
{
    auto& req = conn.parser->get();
    if (req.method() != http::verb::post)
        return server_error_response(req);
    if (!conn.who || conn.who->tier > 1)
        return unauthorized_response(req);
    if (req.body().empty() || !gather_http::parse_number_lines(req.body(), lines))
        return server_error_response(req);
    return nullptr;
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_chtier(HttpConnection& conn)
{
    auto& req = conn.parser->get();
    std::vector<std::pair<std::string, std::uint32_t>> lines;
    if (auto refused = read_admin_lines(conn, lines))
        return refused;
    const auth_info& who = *conn.who;
    // Every line is checked before any is applied: all or none.
    for (const auto& [name, t] : lines) {
        if (t < who.tier)
            return unauthorized_response(req);
        // Root's tier is fixed and no account changes its own: either could leave the server
        // with nobody of tier 0, which nothing could undo.
        if (name == gather_file::root_name || name == who.user)
            return unauthorized_response(req);
        if (std::find(std::begin(known_tiers), std::end(known_tiers), t) == std::end(known_tiers))
            return text_response(req, 200, "Invalid tier: " + std::to_string(t));
        std::optional<std::uint32_t> now;
        if (gather_env::account_reader acc(*env, name); acc)
            now = acc.tier();
        if (!now)
            return text_response(req, 200, "User not found: " + name);
        if (who.tier != 0 && *now <= who.tier)
            return unauthorized_response(req);
    }
    using writer = gather_env::account_writer;
    answer_after_save(conn, false,
                      apply_numbers<writer>(env, lines, &writer::tier, &writer::set_tier), "ok");
    return nullptr;
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::handle_http_chstage(HttpConnection& conn)
{
    auto& req = conn.parser->get();
    std::vector<std::pair<std::string, std::uint32_t>> lines;
    if (auto refused = read_admin_lines(conn, lines))
        return refused;
    for (const auto& [name, s] : lines) {
        if (s > 4)
            return text_response(req, 200, "Invalid stage: " + std::to_string(s));
        if (!gather_env::project_reader(*env, name))
            return text_response(req, 200, "Project not found: " + name);
    }
    using writer = gather_env::project_writer;
    answer_after_save(conn, true,
                      apply_numbers<writer>(env, lines, &writer::stage, &writer::set_stage), "ok");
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
    std::string project(project_v);
    const std::optional<auth_info>& who = conn.who;
    if (get) {
        if (!who)
            return unauthorized_response(req);
        if (env->catalog_path(project, true).empty() || !gather_env::project_reader(*env, project))
            return server_error_response(req);
        if (project_tier(*who, project) > 4)
            return unauthorized_response(req);
        return serve_file(req, env->catalog_file(project));
    }
    // An upload: this runs on its header, and the body is read only when it is accepted.
    if (!who || who->tier > 1)
        return unauthorized_response(req);
    std::optional<std::string> description = gather_http::percent_decode(rest);
    if (!description)
        return server_error_response(req);
    try {
        check_project_name(project);
        check_text_field(*description, "Description");
    } catch (const std::exception& e) {
        print(e.what());
        return text_response(req, 500, e.what());
    }
    receive_upload(conn, [this, project, description = std::move(*description)](HttpConnection& c) {
        store_upload(c, env->catalog_file(project), false, project, {}, description);
    });
    return nullptr;
}

} // namespace vorn
