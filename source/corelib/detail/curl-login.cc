// Credentials of the transfer thread: the choice at a transfer's start and the answer to a
// refused login.
//
// Credentials are kept per origin and sent only to https origins. A transfer whose credentials
// were refused leaves the multi handle and waits, while every other transfer goes on, until
// update_login brings new ones, until nobody wants its file any more, or until its time-out.
#include "curl-thread.hh"
#include "curl-transfer.hh"
#include "vorn/detail/curl-url.hh"
#include "vorn/print.hh"

namespace vorn {

void CurlThread::set_login(CurlTransfer& t)
{
    LoginEntry e;
    {
        std::lock_guard lk(_logins_mutex);
        auto it = _logins.find(t.origin_key);
        if (it == _logins.end()) {
            curl_url_PRIV::url_keys keys = curl_url_PRIV::parse_url(t.url);
            it = _logins.emplace(t.origin_key, LoginEntry{keys.user, keys.password, 0}).first;
        }
        e = it->second;
    }
    t.use_login(e.user, e.password, e.generation);
}

void CurlThread::restart(CurlTransfer& t, const LoginEntry& entry)
{
    t.remove_from_multi();
    curl_easy_reset(t.easy);
    {
        std::lock_guard lk(files_mutex);
        t.file->buffer = mutable_mem_file(true);
    }
    t.setup();
    t.use_login(entry.user, entry.password, entry.generation);
    t.add_to_multi();
}

void CurlThread::handle_unauthorized(std::unique_ptr<CurlTransfer>& tp)
{
    CurlTransfer& t = *tp;
    if (!t.https) {
        // No credentials are ever sent over plain http, so asking again cannot help.
        print("Error downloading: ", t.plain_url, ": http 401");
        std::unique_ptr<CurlTransfer> done = std::move(tp);
        finish_and_delete(std::move(done), false);
        return;
    }
    LoginEntry use;
    const char* what = nullptr;
    {
        std::lock_guard lk(_logins_mutex);
        LoginEntry& e = _logins[t.origin_key];
        if (e.generation != t.login_generation) {
            what = "Reset password: ";
        } else if (!_login_updates.empty()) {
            const LoginUpdate& u = _login_updates.front();
            e.user = u.user;
            e.password = u.password;
            e.generation += static_cast<std::int32_t>(u.increment);
            _login_updates.clear();
            what = "Set new password: ";
        }
        use = e;
    }
    if (what) {
        restart(t, use);
        print(what, t.origin_key);
        return;
    }
    print(1, "emit request login");
    t.remove_from_multi();
    std::chrono::milliseconds wait;
    {
        std::lock_guard lk(limits_mutex);
        wait = login_timeout;
    }
    t.login_deadline = std::chrono::steady_clock::now() + wait;
    _login_wait.push_back(std::move(tp));
}

void CurlThread::serve_login_waits()
{
    if (_login_wait.empty())
        return;
    std::vector<LoginEntry> entries;
    {
        std::lock_guard lk(_logins_mutex);
        if (!_login_updates.empty()) {
            // The first update answers the oldest refusal's origin; the rest are dropped.
            const LoginUpdate& u = _login_updates.front();
            LoginEntry& e = _logins[_login_wait.front()->origin_key];
            e.user = u.user;
            e.password = u.password;
            e.generation += static_cast<std::int32_t>(u.increment);
            _login_updates.clear();
        }
        for (auto& t : _login_wait)
            entries.push_back(_logins[t->origin_key]);
    }
    auto now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<CurlTransfer>> waiting;
    waiting.swap(_login_wait);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        std::unique_ptr<CurlTransfer>& t = waiting[i];
        if (entries[i].generation != t->login_generation) {
            restart(*t, entries[i]);
            print("Set new password: ", t->origin_key);
            _active.push_back(std::move(t));
        } else if (now >= t->login_deadline) {
            print("Login wait timed out: ", t->origin_key);
            finish_and_delete(std::move(t), false);
        } else {
            _login_wait.push_back(std::move(t));
        }
    }
}

} // namespace vorn
