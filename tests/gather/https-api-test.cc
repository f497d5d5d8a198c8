// The HTTPS side of the real vorn-gather process, driven by curl (with the test certificate as
// the only trusted one) and python3's ssl module for the byte-level cases: static files, the
// start-page redirect, log-in and tokens, registration, tier and stage changes with every kind
// of credentials, catalogs, data files with parked downloads and the wanted list, the reports
// and the access lists, keep-alive, and the limits (refused and oversized bodies never read).
#include <string>

namespace vorn::test {
// The server binary, linked into a directory whose ../source-dir names the test's own document
// root (the server takes its document root from there when it runs from a build tree).
std::string https_gather_bin();
} // namespace vorn::test
#define VORN_GATHER_BIN https_gather_bin()

#include "vorn-test/mem-file-util.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/temp-dir.hh"

#include <cstdio>
#include <future>
#include <map>
#include <set>

namespace vorn::test {
namespace {

fs::path& web_root()
{
    static fs::path p;
    return p;
}

} // namespace

std::string https_gather_bin()
{
    // Removed with the linked binary and the document root when the test program ends.
    static temp_dir tree;
    static std::string bin = [] {
        const fs::path& t = tree.path();
        fs::create_directories(t / "prog");
        std::error_code ec;
        fs::create_hard_link(VORN_GATHER_REAL_BIN, t / "prog" / "vorn-gather", ec);
        if (ec)
            fs::copy_file(VORN_GATHER_REAL_BIN, t / "prog" / "vorn-gather");
        std::ofstream(t / "source-dir") << (t / "src").string() << "\n";
        web_root() = t / "src" / "gather" / "docroot";
        fs::create_directories(web_root() / "sub");
        fs::create_directories(web_root() / "dir.d");
        std::ofstream(web_root() / "index.html") << "<p>index</p>\n";
        std::ofstream(web_root() / "sub" / "index.html") << "<p>sub</p>\n";
        std::ofstream(web_root() / "logo.PNG") << "png bytes";
        std::ofstream(web_root() / "noext") << "plain";
        std::ofstream(web_root() / "dir.d" / "file") << "in dir.d";
        std::ofstream(web_root() / "big.txt") << std::string(100000, 'x');
        return (t / "prog" / "vorn-gather").string();
    }();
    return bin;
}

namespace {

struct reply {
    std::string status; // the status line without CR LF
    std::multimap<std::string, std::string> headers;
    std::vector<std::string> header_order;
    std::string body;
    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }
};

// Arguments of a program, and two lists of them one after the other.
using words = std::vector<std::string>;

words operator+(words a, const words& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<account> accounts = {
    {"boss", 0, "bosspw"},     {"admin", 1, "adminpw"}, {"ann", 2, "annpw"},
    {"proof", 3, "proofpw"},   {"restr", 4, "restrpw"}, {"locked", 10, "lockpw"},
    {"victim", 2, "victimpw"}, {"root", 0, "rootpw"},   {"guarded", 2, "guardedpw"},
    {"t3", 3, "t3pw"},
};
const std::vector<project> projects = {{"brain", 1, ""}, {"shut", 1, "ann:99\n"}, {"other", 1, ""}};

class GatherHttps : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        https_gather_bin();
        dir = new data_dir(accounts, projects);
        srv = new server_proc(dir->path);
    }
    static void TearDownTestSuite()
    {
        delete srv;
        delete dir;
    }

    static std::string url(const std::string& target)
    {
        return "https://localhost:" + std::to_string(srv->port) + target;
    }

    // One curl request; extra holds further curl options.
    static reply curl(const std::string& target, const words& extra = {},
                      const std::optional<std::string>& body = {})
    {
        // A bounded wait: a server that stops answering fails the test instead of hanging it.
        words args = {"-s",      "-i",           "--max-time",
                      "30",      "--path-as-is", "-H",
                      "Expect:", "--cacert",     dir->path / "certificate"};
        args = args + words{"--resolve", "localhost:" + std::to_string(srv->port) + ":127.0.0.1"};
        args = args + extra;
        fs::path bodyfile;
        if (body) {
            static int n = 0;
            bodyfile = dir->path / ("body-" + std::to_string(++n));
            write_file(bodyfile, *body);
            args = args + words{"--data-binary", "@" + bodyfile.string()};
        }
        args.push_back(url(target));
        std::string out = run_tool("curl", args).out;
        if (!bodyfile.empty())
            fs::remove(bodyfile);
        reply r;
        std::size_t end = out.find("\r\n\r\n");
        if (end == std::string::npos) {
            r.status = out.empty() ? "<no answer>" : out;
            return r;
        }
        std::istringstream head(out.substr(0, end));
        std::string line;
        std::getline(head, line);
        r.status = line.substr(0, line.size() - 1);
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::size_t colon = line.find(": ");
            r.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
            r.header_order.push_back(line.substr(0, colon));
        }
        r.body = out.substr(end + 4);
        return r;
    }

    static std::string token_of(const std::string& user, const std::string& password)
    {
        reply r = curl("/api/login", {"-X", "POST"}, user + ":" + password);
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << user;
        std::string j = run_tool("jq", {"-r", ".token"}, {.input = r.body}).out;
        while (!j.empty() && j.back() == '\n')
            j.pop_back();
        return j;
    }
    static words bearer(const std::string& token)
    {
        return {"-H", "Authorization: Bearer " + token};
    }
    static words basic(const std::string& user, const std::string& password)
    {
        return {"-u", user + ":" + password};
    }
    static std::string jq(const std::string& json, const std::string& filter)
    {
        std::string j = run_tool("jq", {"-c", filter}, {.input = json}).out;
        while (!j.empty() && j.back() == '\n')
            j.pop_back();
        return j;
    }
    // One add_edge_ commit of two nodes by user in project, over the own protocol.
    static void commit_one(const std::string& user, const std::string& password,
                           const std::string& project, double x)
    {
        client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN " + user + ":" + password).substr(0, 3), "OK ");
        ASSERT_EQ(c.line("SELECT " + project).substr(0, 3), "OK ");
        auto r = c.call(c.api.commit(
            c.ce, delta_type::add_edge_,
            make_mem_file(encode(edge({}, {}, {at(x, 0, 0), at(x + 1, 0, 0)}))), 0, 0));
        ASSERT_TRUE(r && *r) << error_of(r);
    }
    // Runs a python3 script with the port and the certificate as its arguments.
    static std::string python(const std::string& script)
    {
        fs::path f = dir->path / "script.py";
        std::ofstream(f) << script;
        return run_tool("python3", {f, std::to_string(srv->port), dir->path / "certificate"}).out;
    }

    static data_dir* dir;
    static server_proc* srv;
};

data_dir* GatherHttps::dir = nullptr;
server_proc* GatherHttps::srv = nullptr;

const std::string page_start =
    "<!DOCTYPE html>\n<html>\n<head>\n<link rel=\"icon\" "
    "href=\"favicon.png\" type=\"image/png\">\n<meta charset=\"UTF-8\">\n";
std::string page(const std::string& title, const std::string& heading)
{
    return page_start + "<title>" + title + "</title>\n</head><body>\n<h1>" + heading +
           "</h1>\n</body>\n</html>\n";
}

// python3 helpers of the byte-level cases.
const char* py_prelude = R"(
import socket, ssl, sys
port, cert = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cert)
def conn():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(s, server_hostname="localhost")
def read_all(c):
    out = b""
    while True:
        try:
            d = c.recv(65536)
        except (ssl.SSLError, OSError, socket.timeout):
            break
        if not d:
            break
        out += d
    return out
)";

TEST_F(GatherHttps, StaticFiles)
{
    reply r = curl("/sub/");
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "<p>sub</p>\n");
    EXPECT_EQ(r.header("Server"), "Vorn/1.1.0.11");
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.header("Cache-Control"), "max-age=60");
    EXPECT_EQ(r.header_order, (std::vector<std::string>{"Server", "Content-Type", "Cache-Control",
                                                        "ETag", "Content-Length"}));
    std::string etag = r.header("ETag");
    ASSERT_EQ(etag.front(), '"');

    reply again = curl("/sub/", {"-H", "If-None-Match: " + etag});
    EXPECT_EQ(again.status, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("ETag"), etag);
    EXPECT_EQ(again.header("Cache-Control"), "max-age=60");
    EXPECT_EQ(curl("/sub/", {"-H", "If-None-Match: W/" + etag}).status, "HTTP/1.1 200 OK");

    EXPECT_EQ(curl("/logo.PNG").header("Content-Type"), "image/png");
    EXPECT_EQ(curl("/noext").header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(curl("/dir.d/file").header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(curl("/big.txt").body.size(), 100000u);

    reply missing = curl("/nothing.html");
    EXPECT_EQ(missing.status, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing.body, page("404 Not Found", "Not Found"));
    EXPECT_EQ(missing.header("Content-Length"), "185");
    EXPECT_EQ(missing.header("ETag"), "<none>");
    EXPECT_EQ(curl("/index.html?x=1").status, "HTTP/1.1 404 Not Found");

    for (const char* target : {"/../accounts", "/sub/../index.html", "/a..b", "/%2e%2e/accounts",
                               "/%2E%2E/private.key"}) {
        reply bad = curl(target);
        EXPECT_EQ(bad.status, "HTTP/1.1 400 Bad Request") << target;
        EXPECT_EQ(bad.body, page("400 Bad Request", "Bad Request")) << target;
    }
    EXPECT_EQ(curl("/index.html", {"-X", "POST"}, "x").status, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(curl("/index.html", {"-I"}).status, "HTTP/1.1 400 Bad Request");

    reply dir500 = curl("/sub");
    EXPECT_EQ(dir500.status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(dir500.body, page("500 Internal Server Error", "Internal Server Error"));
    EXPECT_EQ(dir500.header("Content-Length"), "209");
    EXPECT_EQ(curl("/api").status, "HTTP/1.1 404 Not Found"); // not under "/api/"
    EXPECT_EQ(curl("/api/").status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(curl("/api/proofread_stats/brain").status, "HTTP/1.1 500 Internal Server Error");
}

TEST_F(GatherHttps, StartPageAndLogin)
{
    reply r = curl("/");
    EXPECT_EQ(r.status, "HTTP/1.1 302 Found");
    EXPECT_EQ(r.header("Location"), "/login.html");
    EXPECT_EQ(r.header("Content-Length"), "0");

    reply login = curl("/api/login", {"-X", "POST"}, "admin:adminpw");
    EXPECT_EQ(login.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(login.header("Content-Type"), "application/json");
    std::string cookie = login.header("Set-Cookie");
    std::string token = jq(login.body, ".token");
    token = token.substr(1, token.size() - 2);
    EXPECT_EQ(token.size(), 48u);
    EXPECT_EQ(cookie, "token=" + token + "; Path=/; Secure; HttpOnly; SameSite=Strict");
    EXPECT_EQ(jq(login.body, ".tier"), "\"1\"");
    EXPECT_EQ(jq(login.body, ".gecos"), "\"admin gecos\"");
    EXPECT_EQ(login.header_order,
              (std::vector<std::string>{"Server", "Content-Type", "Set-Cookie", "Content-Length"}));

    struct row {
        const char* user;
        const char* password;
        const char* location;
    } rows[] = {{"boss", "bosspw", "/admin.html"},    {"admin", "adminpw", "/admin.html"},
                {"ann", "annpw", "/index.html"},      {"proof", "proofpw", "/index.html"},
                {"restr", "restrpw", "/locked.html"}, {"locked", "lockpw", "/locked.html"}};
    for (const auto& row : rows) {
        std::string t = token_of(row.user, row.password);
        EXPECT_EQ(curl("/", bearer(t)).header("Location"), row.location) << row.user;
        EXPECT_EQ(curl("/", {"-H", "Cookie: a=1; token=" + t + "; b=2"}).header("Location"),
                  row.location)
            << row.user;
    }
    // The cookie is matched by its exact name; a lower-case scheme is no bearer token.
    EXPECT_EQ(curl("/", {"-H", "Cookie: xtoken=" + token}).header("Location"), "/login.html");
    EXPECT_EQ(curl("/", {"-H", "Authorization: bearer " + token}).header("Location"),
              "/login.html");

    reply wrong = curl("/api/login", {"-X", "POST"}, "admin:nope");
    EXPECT_EQ(wrong.status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(wrong.header("WWW-Authenticate"), "Bearer realm=\"example\"");
    EXPECT_EQ(wrong.header("Content-Length"), "0");
    EXPECT_EQ(curl("/api/login", {"-X", "POST"}, "nobody:x").status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/login", {"-X", "POST"}, "admin:").status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/login", {"-X", "POST"}, "admin").status,
              "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(curl("/api/login").status, "HTTP/1.1 500 Internal Server Error");
}

TEST_F(GatherHttps, RegisterAndChangeTiers)
{
    EXPECT_EQ(curl("/api/register", {"-X", "POST"}, "newbie:newpw\nNew Bie").body, "");
    EXPECT_EQ(curl("/api/register", {"-X", "POST"}, "newbie:other\nAgain").body,
              "Username already exists");
    EXPECT_EQ(
        curl("/api/register", {"-X", "POST"}, "9bad:pw1\nX").body.rfind("Username invalid: ", 0),
        0u);
    EXPECT_EQ(curl("/api/register", {"-X", "POST"}, "short:pw\nX").body,
              "Password too short. (>=3)");
    EXPECT_EQ(curl("/api/register", {"-X", "POST"}, std::string("ctl:pw123\nA\x01") + "B").body,
              "Display name contains a control character.");
    EXPECT_EQ(curl("/api/register", {"-X", "POST"}, "nolf:pw123").status,
              "HTTP/1.1 500 Internal Server Error");

    std::string newbie = token_of("newbie", "newpw");
    EXPECT_EQ(curl("/", bearer(newbie)).header("Location"), "/locked.html"); // tier 10

    std::string admin = token_of("admin", "adminpw");
    std::string ann = token_of("ann", "annpw");
    EXPECT_EQ(curl("/api/chtier", {"-X", "POST"}, "newbie:2\n").status,
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/chtier", words{"-X", "POST"} + bearer(ann), "newbie:2\n").status,
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/chtier", words{"-X", "POST"} + bearer(admin), "newbie:2\n").body, "ok");
    // The token's tier is read again on every use.
    EXPECT_EQ(curl("/", bearer(newbie)).header("Location"), "/index.html");

    struct row {
        const char* body;
        const char* status;
        const char* answer;
    } rows[] = {
        {"newbie:0\n", "HTTP/1.1 401 Unauthorized", ""},
        {"boss:4\n", "HTTP/1.1 401 Unauthorized", ""}, // not above the caller
        {"newbie:4", "HTTP/1.1 500 Internal Server Error", nullptr},
        {"newbie:4x\n", "HTTP/1.1 500 Internal Server Error", nullptr},
        {"newbie:5\n", "HTTP/1.1 200 OK", "Invalid tier: 5"},
        {"newbie:4\nghost:2\n", "HTTP/1.1 200 OK", "User not found: ghost"},
        {"newbie:4\nboss:4\n", "HTTP/1.1 401 Unauthorized", ""},
    };
    for (const auto& r : rows) {
        reply a = curl("/api/chtier", words{"-X", "POST"} + bearer(admin), r.body);
        EXPECT_EQ(a.status, r.status) << r.body;
        if (r.answer) {
            EXPECT_EQ(a.body, r.answer) << r.body;
        }
    }
    // None of the refused lists changed anything.
    EXPECT_EQ(curl("/", bearer(newbie)).header("Location"), "/index.html");

    // Root may change anyone; a locked account loses its rights at once.
    std::string boss = token_of("boss", "bosspw");
    std::string victim = token_of("victim", "victimpw");
    EXPECT_EQ(curl("/api/chtier", words{"-X", "POST"} + bearer(boss), "victim:10\n\n").body, "ok");
    EXPECT_EQ(curl("/", bearer(victim)).header("Location"), "/locked.html");
    EXPECT_EQ(curl("/api/rank", bearer(victim)).status, "HTTP/1.1 401 Unauthorized");
}

TEST_F(GatherHttps, ChangeStages)
{
    std::string admin = token_of("admin", "adminpw");
    EXPECT_EQ(curl("/api/chstage", {"-X", "POST"}, "other:2\n").status,
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/chstage", words{"-X", "POST"} + bearer(admin), "other:2\n").body, "ok");
    EXPECT_EQ(curl("/api/chstage", words{"-X", "POST"} + bearer(admin), "other:3\nnone:1\n").body,
              "Project not found: none");
    EXPECT_EQ(curl("/api/chstage", words{"-X", "POST"} + bearer(admin), "other:5\n").body,
              "Invalid stage: 5");
    EXPECT_EQ(curl("/api/chstage", words{"-X", "POST"} + bearer(admin), "").status,
              "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(curl("/api/chstage", bearer(admin)).status, "HTTP/1.1 500 Internal Server Error");
}

// Root's tier cannot be changed, and no account changes its own: either could leave the server
// without anyone of tier 0 for good.
TEST_F(GatherHttps, RootStaysRoot)
{
    std::string root = token_of("root", "rootpw");
    std::string boss = token_of("boss", "bosspw");
    std::string admin = token_of("admin", "adminpw");
    struct row {
        const std::string* token;
        const char* body;
    } rows[] = {
        {&root, "root:10\n"},  {&root, "root:0\n"},          {&boss, "root:5\n"},
        {&boss, "boss:3\n"},   {&boss, "proof:2\nboss:1\n"}, {&boss, "proof:2\nroot:1\n"},
        {&admin, "root:10\n"}, {&admin, "admin:2\n"},
    };
    const std::string before = read_file(dir->path / "accounts");
    for (const auto& r : rows)
        EXPECT_EQ(curl("/api/chtier", words{"-X", "POST"} + bearer(*r.token), r.body).status,
                  "HTTP/1.1 401 Unauthorized")
            << r.body;
    EXPECT_EQ(read_file(dir->path / "accounts"), before);
    EXPECT_EQ(jq(curl("/api/login", {"-X", "POST"}, "proof:proofpw").body, ".tier"), "\"3\"");
    EXPECT_EQ(jq(curl("/api/login", {"-X", "POST"}, "root:rootpw").body, ".tier"), "\"0\"");
    // Root still changes others.
    EXPECT_EQ(curl("/api/chtier", words{"-X", "POST"} + bearer(root), "boss:1\n").body, "ok");
    EXPECT_EQ(curl("/api/chtier", words{"-X", "POST"} + bearer(root), "boss:0\n").body, "ok");
}

// Failed log-ins are counted per account whichever way they come (web log-in or HTTP Basic):
// after five the next one waits. The source address is one of its own, so the other cases of
// this suite keep their free tries.
TEST_F(GatherHttps, PasswordGuessingIsThrottled)
{
    const words from = {"--interface", "127.0.0.4"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            curl("/api/login", from + words{"-X", "POST"}, "guarded:wrong" + std::to_string(i))
                .status,
            "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/rank", from + basic("guarded", "wrong3")).status,
              "HTTP/1.1 401 Unauthorized");
    auto fifth = std::chrono::steady_clock::now();
    EXPECT_EQ(curl("/api/rank", from + basic("guarded", "wrong4")).status,
              "HTTP/1.1 401 Unauthorized");
    reply sixth = curl("/api/login", from + words{"-X", "POST"}, "guarded:wrong5");
    EXPECT_EQ(sixth.status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(sixth.header("Content-Length"), "0");
    EXPECT_GE(std::chrono::steady_clock::now() - fifth, std::chrono::seconds(1));
}

// Anyone may register, so each source address is paced: five at once, then a wait.
TEST_F(GatherHttps, RegistrationIsPacedPerAddress)
{
    const words from = {"--interface", "127.0.0.5"};
    std::chrono::steady_clock::time_point fifth;
    for (int i = 1; i <= 6; ++i) {
        if (i == 5)
            fifth = std::chrono::steady_clock::now();
        reply r = curl("/api/register", from + words{"-X", "POST"},
                       "paced" + std::to_string(i) + ":pw-pw\nPaced");
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << i;
        EXPECT_EQ(r.body, "") << i;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - fifth, std::chrono::seconds(1));
}

// Every change of accounts and projects answers whatever carries root's credentials (HTTP
// Basic, a bearer token, the token cookie), twice in a row, and the server goes on serving.
TEST_F(GatherHttps, ChangesAnswerWithEveryKindOfCredentials)
{
    std::string token = token_of("boss", "bosspw");
    const std::pair<const char*, words> credentials[] = {
        {"basic", basic("boss", "bosspw")},
        {"bearer", bearer(token)},
        {"cookie", words{"-H", "Cookie: token=" + token}},
    };
    int n = 0;
    for (const auto& [kind, cred] : credentials) {
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(curl("/api/chtier", words{"-X", "POST"} + cred, "t3:3\n").body, "ok") << kind;
            EXPECT_EQ(curl("/api/chstage", words{"-X", "POST"} + cred, "other:1\n").body, "ok")
                << kind;
            reply reg = curl("/api/register", words{"-X", "POST"} + cred,
                             "reg" + std::to_string(++n) + ":regpw\nR");
            EXPECT_EQ(reg.status, "HTTP/1.1 200 OK") << kind;
            EXPECT_EQ(reg.body, "") << kind;
            reply cat =
                curl("/api/catalog/made/d", words{"-X", "PUT"} + cred, "made " + std::to_string(n));
            EXPECT_EQ(cat.status, "HTTP/1.1 200 OK") << kind;
            EXPECT_EQ(read_file(dir->path / "DATA" / "made.catalog"), "made " + std::to_string(n));
            EXPECT_EQ(curl("/noext").body, "plain") << kind;
        }
    }
}

TEST_F(GatherHttps, Catalogs)
{
    std::string admin = token_of("admin", "adminpw");
    std::string ann = token_of("ann", "annpw");
    const words put = {"-X", "PUT"};
    EXPECT_EQ(curl("/api/catalog/fresh/My%20brain", put, "cat 1").status,
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/catalog/fresh/My%20brain", put + bearer(ann), "cat 1").status,
              "HTTP/1.1 401 Unauthorized");
    EXPECT_FALSE(fs::exists(dir->path / "DATA" / "fresh.catalog"));

    reply made = curl("/api/catalog/fresh/My%20brain", put + basic("admin", "adminpw"), "cat 1");
    EXPECT_EQ(made.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(made.body.size(), 32u);
    EXPECT_EQ(made.body.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_file(dir->path / "DATA" / "fresh.catalog"), "cat 1");

    reply again = curl("/api/catalog/fresh/x", put + bearer(admin), "cat 2");
    EXPECT_EQ(again.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(again.body, "Catalog replaced: fresh");
    reply got = curl("/api/catalog/fresh/any", bearer(ann));
    EXPECT_EQ(got.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(got.body, "cat 2");
    EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");

    reply bad = curl("/api/catalog/9bad/d", put + bearer(admin), "x");
    EXPECT_EQ(bad.status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(bad.body.rfind("Illegal project name: ", 0), 0u);
    EXPECT_FALSE(fs::exists(dir->path / "DATA" / "9bad.catalog"));
    EXPECT_EQ(curl("/api/catalog/fresh/%0A", put + bearer(admin), "x").body,
              "Description contains a control character.");
    EXPECT_EQ(curl("/api/catalog/fresh", bearer(ann)).status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(curl("/api/catalog/none/d", bearer(ann)).status,
              "HTTP/1.1 500 Internal Server Error");
    // The access list of "shut" shuts ann out.
    EXPECT_EQ(curl("/api/catalog/shut/x", put + bearer(admin), "shut cat").body,
              "Catalog replaced: shut");
    EXPECT_EQ(curl("/api/catalog/shut/d", bearer(ann)).status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/catalog/shut/d", bearer(admin)).body, "shut cat");
    EXPECT_EQ(curl("/api/catalog/fresh/d", words{"-X", "POST"} + bearer(admin), "x").status,
              "HTTP/1.1 500 Internal Server Error");
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(dir->path / "DATA"))
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

TEST_F(GatherHttps, DataFilesAndTheWantedList)
{
    std::string admin = token_of("admin", "adminpw");
    std::string ann = token_of("ann", "annpw");
    std::string payload(300000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + 3);

    EXPECT_EQ(curl("/api/data/brain/a/one.bin", words{"-X", "PUT"} + bearer(ann), payload).status,
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/data/brain/a/one.bin", words{"-X", "PUT"} + bearer(admin), payload).body,
              "ok");
    EXPECT_EQ(read_file(dir->path / "DATA" / "brain" / "a" / "one.bin"), payload);

    reply got = curl("/api/data/brain/a/one.bin",
                     basic("ann", "annpw") + words{"-H", "VornWillGet: two.bin", "-H",
                                                   "VornWillGet: ../b/three.bin", "-H",
                                                   "VornWillGet: /api/data/brain/../../accounts"});
    EXPECT_EQ(got.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(got.body, payload);
    EXPECT_EQ(curl("/api/data/brain/a/one.bin").status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/data/brain/a/one.bin", basic("ann", "wrong")).status,
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/data/shut/a/one.bin", bearer(ann)).status, "HTTP/1.1 401 Unauthorized");

    for (const char* target :
         {"/api/data/brain/../accounts", "/api/data/brain/a/../../../private.key",
          "/api/data/../accounts", "/api/data/brain/", "/api/data/brain/.x", "/api/data/brain",
          "/api/data//x", "/api/data/nope/x", "/api/data/brain/a%2F..%2F..%2Faccounts"}) {
        EXPECT_EQ(curl(target, bearer(admin)).status, "HTTP/1.1 500 Internal Server Error")
            << target;
        EXPECT_EQ(curl(target, words{"-X", "PUT"} + bearer(admin), "evil").status,
                  "HTTP/1.1 500 Internal Server Error")
            << target;
    }
    EXPECT_NE(read_file(dir->path / "accounts").find("admin"), std::string::npos);

    reply pending = curl("/api/pending/brain", bearer(admin));
    EXPECT_EQ(pending.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(pending.body, "1:a/one.bin\n2:a/two.bin\n3:b/three.bin\n");
    EXPECT_EQ(curl("/api/pending/brain", bearer(ann)).status, "HTTP/1.1 401 Unauthorized");

    // A download of a missing file waits for its upload; a second one too, answered first.
    auto waiter = [&] {
        return std::async(std::launch::async,
                          [&] { return curl("/api/data/brain/b/late.bin", bearer(ann)); });
    };
    auto first = waiter();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (curl("/api/pending/brain/3", bearer(admin)).body != "4:b/late.bin\n" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto second = waiter();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still waited for: listed although its number is not above SINCE; the others are gone.
    EXPECT_EQ(curl("/api/pending/brain/4", bearer(admin)).body, "4:b/late.bin\n");
    EXPECT_EQ(curl("/api/pending/brain/1", bearer(admin)).body, "4:b/late.bin\n");
    EXPECT_EQ(
        curl("/api/data/brain/b/late.bin", words{"-X", "PUT"} + bearer(admin), "late data").body,
        "ok");
    for (auto* f : {&first, &second}) {
        reply r = f->get();
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.body, "late data");
    }
    EXPECT_EQ(curl("/api/pending/brain/4", bearer(admin)).body, "");

    // A waiting download whose client goes away leaves the list of waiters.
    auto gone = std::async(std::launch::async, [&] {
        return python(std::string(py_prelude) + "import time\nc = conn()\n" +
                      "c.sendall(b\"GET /api/data/brain/c/gone.bin HTTP/1.1\\r\\n" +
                      "Authorization: Bearer " + ann + "\\r\\n\\r\\n\")\n" +
                      "time.sleep(1.5)\nc.close()\nprint('closed')\n");
    });
    auto listed = [&] {
        return curl("/api/pending/brain/1000000", bearer(admin)).body.find("c/gone.bin") !=
               std::string::npos;
    };
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(listed());
    EXPECT_EQ(gone.get(), "closed\n");
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (listed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(listed());

    for (const char* target : {"/api/pending", "/api/pending/", "/api/pending/brain/",
                               "/api/pending/brain/x1", "/api/pending/nope"})
        EXPECT_EQ(curl(target, bearer(admin)).status, "HTTP/1.1 500 Internal Server Error")
            << target;
}

// A data file is sent whole whatever its size: sizes on both sides of the piece kept inside the
// answer (16 KiB) and of the larger pieces read from the file (256 KiB). The data directory is
// looked at again on every request: one put in its place while the server runs is served.
TEST_F(GatherHttps, DataFilesOfEverySizeAndAReplacedDataDirectory)
{
    std::string ann = token_of("ann", "annpw");
    fs::path data = dir->path / "DATA" / "brain" / "sizes";
    fs::create_directories(data);
    for (std::size_t size : {0, 1, 4096, 16383, 16384, 16385, 262144, 262145, 600000}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 13 + size);
        std::string name = std::to_string(size) + ".bin";
        write_file(data / name, bytes);
        reply r = curl("/api/data/brain/sizes/" + name, bearer(ann));
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << size;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(size));
        EXPECT_TRUE(r.body == bytes) << size;
    }

    write_file(data / "swap.bin", "old directory");
    EXPECT_EQ(curl("/api/data/brain/sizes/swap.bin", bearer(ann)).body, "old directory");
    fs::rename(dir->path / "DATA", dir->path / "DATA.old");
    fs::create_directories(data);
    write_file(data / "swap.bin", "new directory");
    EXPECT_EQ(curl("/api/data/brain/sizes/swap.bin", bearer(ann)).body, "new directory");
    fs::remove_all(dir->path / "DATA");
    fs::rename(dir->path / "DATA.old", dir->path / "DATA");
    EXPECT_EQ(curl("/api/data/brain/sizes/swap.bin", bearer(ann)).body, "old directory");
}

TEST_F(GatherHttps, Reports)
{
    // Work in a project that shuts ann out, and in one she may read. The reports are asked for
    // first here: the statistics are taken at most once a minute.
    commit_one("admin", "adminpw", "shut", 0);
    commit_one("ann", "annpw", "brain", 10);
    std::string ann = token_of("ann", "annpw");
    EXPECT_EQ(curl("/api/rank").status, "HTTP/1.1 401 Unauthorized");
    reply rank = curl("/api/rank/anything", bearer(ann));
    EXPECT_EQ(rank.status, "HTTP/1.1 200 OK");
    // Ranked on the work she may see: admin's work in "shut" is not hers to see.
    EXPECT_EQ(jq(rank.body, "[.ranks[]|[.u,.rd,.rm]]"), "[[\"ann\",1,1]]");
    EXPECT_EQ(curl("/api/rank", words{"-X", "POST"} + bearer(ann), "x").status,
              "HTTP/1.1 500 Internal Server Error");

    std::string admin = token_of("admin", "adminpw");
    reply all = curl("/api/rank", bearer(admin));
    EXPECT_EQ(jq(all.body, "[.ranks[]|.u]|sort"), "[\"admin\",\"ann\"]");
    EXPECT_EQ(jq(all.body, "[.ranks[]|.rm]"), "[1,1]"); // the same work in both
    curl("/api/pending/brain", bearer(admin));
    reply progress = curl("/api/progress", basic("ann", "annpw"));
    EXPECT_EQ(progress.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(jq(progress.body, "[.stats[].g]|sort"), "[\"brain\",\"other\"]");
    EXPECT_EQ(jq(curl("/api/progress", bearer(admin)).body, "[.stats[].g]|sort"),
              "[\"brain\",\"other\",\"shut\"]");
    EXPECT_EQ(jq(progress.body, ".stats[]|select(.g==\"brain\")|.lp|type"), "\"number\"");
    EXPECT_EQ(jq(progress.body, ".stats[]|select(.g==\"other\")|has(\"lp\")"), "false");

    reply stats = curl("/api/stats/brain/1/9", bearer(ann));
    EXPECT_EQ(stats.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(stats.header("Content-Type"), "application/json");
    EXPECT_EQ(stats.header("Content-Encoding"), "<none>");
    EXPECT_EQ(run_tool("gzip", {"-dc"}, {.input = stats.body}).out, "Stats: [1, 1)\n");
    EXPECT_EQ(curl("/api/stats/brain").status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/stats/shut", bearer(ann)).status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/stats/nope", bearer(ann)).status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(curl("/api/stats/brain/x", bearer(ann)).status, "HTTP/1.1 500 Internal Server Error");

    reply pr = curl("/api/proofread-stats/brain/0/0", bearer(ann));
    EXPECT_EQ(pr.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(pr.body, "{\"from\":0,\"to\":1,\"stats\":[]}");
}

// python3: sends a request's header (and for a chunked body its first chunk, larger than any
// body the server holds), reads the answer, then tries to send up to `total` bytes more of the
// body. Prints the status line, whether the answer closes the connection, and whether the body
// was cut off (the server closed before all of it went out).
const char* py_push = R"(
import threading
def push(head, total=0, chunked=False):
    c = conn()
    c.settimeout(20)
    piece = b"\0" * (1 << 20)
    if chunked:
        piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
    c.sendall(head + (piece if chunked else b""))
    answer = b""
    try:
        while b"\r\n\r\n" not in answer:
            d = c.recv(65536)
            if not d:
                break
            answer += d
    except OSError:
        pass
    sent, cut = 0, total == 0
    try:
        while sent < total:
            c.sendall(piece)
            sent += 1 << 20
    except OSError:
        cut = True
    status = answer.split(b"\r\n")[0].decode() if answer else "no answer"
    return "%s|%s|%s" % (status, b"Connection: close" in answer, cut)
)";

// Credentials are checked from the header: an upload without the right to it is refused before
// any of its body is read or stored, and the connection ends with the answer. Other bodies are
// held in memory only up to their small caps.
TEST_F(GatherHttps, RefusedBodiesAreNeverRead)
{
    std::string ann = token_of("ann", "annpw");
    std::string admin = token_of("admin", "adminpw");
    auto b64 = [](const std::string& s) { return tool_output("base64", {"-w0"}, {.input = s}); };
    std::string script = std::string(py_prelude) + py_push;
    // Each of these declares a large body and sends none of it: the answer comes from the
    // header alone.
    struct row {
        std::string head;
        const char* status;
    } rows[] = {
        {"PUT /api/data/brain/r/anon.bin", "401 Unauthorized"},
        {"PUT /api/data/brain/r/ann.bin\r\nAuthorization: Bearer " + ann, "401 Unauthorized"},
        {"PUT /api/data/brain/r/ann.bin\r\nAuthorization: Basic " + b64("ann:annpw"),
         "401 Unauthorized"},
        {"PUT /api/data/brain/r/admin.bin\r\nAuthorization: Basic " + b64("admin:wrong"),
         "401 Unauthorized"},
        {"PUT /api/catalog/refused/d", "401 Unauthorized"},
        {"PUT /api/catalog/refused/d\r\nAuthorization: Bearer " + ann, "401 Unauthorized"},
        {"PUT /api/data/nope/r/x.bin\r\nAuthorization: Bearer " + admin,
         "500 Internal Server Error"},
        {"POST /api/login", "413 Payload Too Large"},
        {"POST /api/chtier\r\nAuthorization: Bearer " + admin, "413 Payload Too Large"},
    };
    std::string expected;
    for (const auto& r : rows) {
        // The request line gets its version; the header its declared length.
        std::string head = r.head;
        std::size_t eol = head.find("\r\n");
        head.insert(eol == std::string::npos ? head.size() : eol, " HTTP/1.1");
        head += "\r\nContent-Length: 536870912\r\n\r\n";
        std::string py;
        for (char c : head)
            py += c == '\r'   ? std::string("\\r")
                  : c == '\n' ? std::string("\\n")
                              : std::string(1, c);
        script += "print(push(b\"" + py + "\"))\n";
        expected += std::string("HTTP/1.1 ") + r.status + "|True|True\n";
    }
    EXPECT_EQ(python(script), expected);

    // A flood: 8 anonymous uploads and 3 log-ins with chunked bodies, each sending up to
    // 256 MiB at once. Every one is cut off after little; the server neither grows nor stores.
    long rss0 = status_kb(srv->pid, "VmRSS");
    ASSERT_GT(rss0, 0);
    std::string flood = std::string(py_prelude) + py_push + R"(
results = [None] * 11
def one(i):
    if i < 8:
        head = b"PUT /api/data/brain/r/flood%d.bin HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n" % i
        results[i] = push(head, 256 << 20)
    else:
        head = b"POST /api/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        results[i] = push(head, 256 << 20, True)
threads = [threading.Thread(target=one, args=(i,)) for i in range(11)]
for t in threads: t.start()
for t in threads: t.join()
for r in results: print(r)
)";
    std::string outcome = python(flood);
    std::string want;
    for (int i = 0; i < 8; ++i)
        want += "HTTP/1.1 401 Unauthorized|True|True\n";
    for (int i = 0; i < 3; ++i)
        want += "HTTP/1.1 413 Payload Too Large|True|True\n";
    EXPECT_EQ(outcome, want);
    long rss1 = status_kb(srv->pid, "VmRSS");
    EXPECT_LT(rss1 - rss0, 64 * 1024) << rss0 << " kB before, " << rss1 << " kB after";

    for (const auto& e : fs::recursive_directory_iterator(dir->path / "DATA")) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".part"), std::string::npos) << e.path();
        EXPECT_EQ(name.find("flood"), std::string::npos) << e.path();
    }
    EXPECT_FALSE(fs::exists(dir->path / "DATA" / "brain" / "r"));
    EXPECT_FALSE(fs::exists(dir->path / "DATA" / "refused.catalog"));
    // The server still serves, and an upload with the right to it is stored.
    EXPECT_EQ(curl("/api/data/brain/r/kept.bin", words{"-X", "PUT"} + bearer(admin), "kept").body,
              "ok");
    EXPECT_EQ(read_file(dir->path / "DATA" / "brain" / "r" / "kept.bin"), "kept");
}

// Links planted in the data directory lead nowhere: a data file, a directory on the way, a
// project's directory, a catalog and a state file that are symbolic links to files outside (one
// of them /etc/passwd) are treated as missing by HTTPS and by the own protocol, and uploads
// replace a link in the file's place or are refused when one lies on the way, writing nothing
// outside. Ordinary files, nested ones and uploads that make new directories still work.
TEST_F(GatherHttps, PlantedLinksAreNeverFollowed)
{
    std::string admin = token_of("admin", "adminpw");
    std::string ann = token_of("ann", "annpw");
    const fs::path data = dir->path / "DATA";
    const fs::path outside = dir->path / "outside";
    const std::string secret = "the secret outside\n";
    const std::string passwd = read_file("/etc/passwd");
    ASSERT_FALSE(passwd.empty());
    fs::create_directories(outside);
    std::ofstream(outside / "secret.txt") << secret;
    auto outside_intact = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(outside))
            names.insert(e.path().filename().string());
        return names == std::set<std::string>{"secret.txt"} &&
               read_file(outside / "secret.txt") == secret && read_file("/etc/passwd") == passwd;
    };
    auto leaks = [&](const std::string& body) {
        return body.find("the secret outside") != std::string::npos ||
               body.find(passwd.substr(0, passwd.find('\n'))) != std::string::npos;
    };

    // Ordinary files, byte for byte with their tags, and an upload that makes new directories.
    fs::create_directories(data / "other" / "deep" / "er");
    std::ofstream(data / "other" / "plain.bin") << "plain data";
    std::ofstream(data / "other" / "deep" / "er" / "nested.bin") << "nested data";
    reply plain = curl("/api/data/other/plain.bin", bearer(ann));
    EXPECT_EQ(plain.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(plain.body, "plain data");
    EXPECT_EQ(plain.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(plain.header_order,
              (std::vector<std::string>{"Server", "Content-Type", "Cache-Control", "ETag",
                                        "Content-Length"}));
    EXPECT_EQ(curl("/api/data/other/plain.bin",
                   bearer(ann) + words{"-H", "If-None-Match: " + plain.header("ETag")})
                  .status,
              "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(curl("/api/data/other/deep/er/nested.bin", bearer(ann)).body, "nested data");
    EXPECT_EQ(
        curl("/api/data/other/new/sub/made.bin", words{"-X", "PUT"} + bearer(admin), "made").body,
        "ok");
    EXPECT_EQ(read_file(data / "other" / "new" / "sub" / "made.bin"), "made");
    EXPECT_EQ(curl("/api/data/other/new/sub/made.bin", bearer(ann)).body, "made");

    // A download of a planted link waits as for a file not uploaded yet; the upload then
    // replaces a link in the file's place, and is refused where a link lies on the way.
    auto listed = [&](const std::string& file) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (curl("/api/pending/other/1000000", bearer(admin)).body.find(":" + file + "\n") ==
               std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    fs::create_symlink("/etc/passwd", data / "other" / "passwd.bin");
    fs::create_symlink(outside / "secret.txt", data / "other" / "secret.bin");
    fs::create_symlink("../../outside/secret.txt", data / "other" / "relative.bin");
    fs::create_symlink(outside, data / "other" / "viadir");
    struct row {
        std::string file;
        bool replaced; // the upload replaces the link; else it is refused
    } rows[] = {{"passwd.bin", true},      {"secret.bin", true},
                {"relative.bin", true},    {"viadir/secret.txt", false},
                {"viadir/new.bin", false}, {"viadir/sub/new.bin", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        std::string target = "/api/data/other/" + r.file;
        auto waiting = std::async(std::launch::async, [&] { return curl(target, bearer(ann)); });
        ASSERT_TRUE(listed(r.file));
        reply up = curl(target, words{"-X", "PUT"} + bearer(admin), "uploaded " + r.file);
        reply got = waiting.get();
        EXPECT_FALSE(leaks(got.body));
        if (r.replaced) {
            EXPECT_EQ(up.body, "ok");
            EXPECT_EQ(got.body, "uploaded " + r.file);
            EXPECT_FALSE(fs::is_symlink(data / "other" / r.file));
        } else {
            EXPECT_EQ(up.status, "HTTP/1.1 500 Internal Server Error");
            EXPECT_EQ(up.body, "failed to write data");
            EXPECT_EQ(got.status, "HTTP/1.1 404 Not Found");
        }
        EXPECT_TRUE(outside_intact());
    }

    // A project directory that is a link.
    fs::rename(data / "other", dir->path / "other-data");
    fs::create_symlink(outside, data / "other");
    {
        auto waiting = std::async(std::launch::async,
                                  [&] { return curl("/api/data/other/secret.txt", bearer(ann)); });
        ASSERT_TRUE(listed("secret.txt"));
        EXPECT_EQ(
            curl("/api/data/other/secret.txt", words{"-X", "PUT"} + bearer(admin), "evil").body,
            "failed to write data");
        reply got = waiting.get();
        EXPECT_EQ(got.status, "HTTP/1.1 404 Not Found");
        EXPECT_FALSE(leaks(got.body));
        EXPECT_EQ(
            curl("/api/data/other/fresh.bin", words{"-X", "PUT"} + bearer(admin), "evil").body,
            "failed to write data");
        EXPECT_TRUE(outside_intact());
    }
    fs::remove(data / "other");
    fs::rename(dir->path / "other-data", data / "other");

    // A catalog and a state file that are links: missing to HTTPS and to the own protocol.
    fs::create_symlink(outside / "secret.txt", data / "other.catalog");
    fs::create_symlink("/etc/passwd", dir->path / "STATE" / "ann@other.tmp");
    reply cat = curl("/api/catalog/other/d", bearer(ann));
    EXPECT_EQ(cat.status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_FALSE(leaks(cat.body));
    client c(*srv, dir->path / "certificate");
    ASSERT_EQ(c.line("LOGIN ann:annpw"), "OK 2:ann gecos");
    std::string sel;
    for (int i = 0; i < 500 && (sel = c.line("SELECT other")) == "NO no repository"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sel.substr(0, 3), "OK ") << sel;
    auto catalog = c.call(c.api.get_catalog(c.ce));
    EXPECT_EQ(error_of(catalog), "Not found.");
    // The client's GET.STATE gives a null file for the server's "NO Not found.".
    auto state = c.call(c.api.get_state(c.ce));
    ASSERT_TRUE(state && *state) << error_of(state);
    EXPECT_FALSE(state->get().file);
    // The catalog upload replaces the link; state files are ordinary files again.
    EXPECT_EQ(curl("/api/catalog/other/d", words{"-X", "PUT"} + bearer(admin), "real catalog").body,
              "Catalog replaced: other");
    EXPECT_FALSE(fs::is_symlink(data / "other.catalog"));
    fs::remove(dir->path / "STATE" / "ann@other.tmp");
    std::ofstream(dir->path / "STATE" / "ann@other.tmp") << "real state";
    EXPECT_EQ(curl("/api/catalog/other/d", bearer(ann)).body, "real catalog");
    catalog = c.call(c.api.get_catalog(c.ce));
    ASSERT_TRUE(catalog && *catalog) << error_of(catalog);
    EXPECT_EQ(read_all(catalog->get().file), "real catalog");
    state = c.call(c.api.get_state(c.ce));
    ASSERT_TRUE(state && *state) << error_of(state);
    EXPECT_EQ(read_all(state->get().file), "real state");
    EXPECT_TRUE(outside_intact());
}

// Two requests in one write, Connection: close, HTTP/1.0, the header and body limits.
TEST_F(GatherHttps, KeepAlivePipeliningAndLimits)
{
    std::string out = python(std::string(py_prelude) + R"(
c = conn()
c.sendall(b"GET /noext HTTP/1.1\r\nHost: x\r\n\r\nGET /logo.PNG HTTP/1.1\r\nHost: x\r\n\r\n")
c.settimeout(2)
data = read_all(c)
print(data.count(b"HTTP/1.1 200 OK"), b"plain" in data, b"png bytes" in data)
c = conn()
c.sendall(b"GET /noext HTTP/1.1\r\nConnection: close\r\n\r\n")
c.settimeout(2)
d = read_all(c)
print(d.split(b"\r\n")[0].decode(), b"Connection: close" in d)
c = conn()
c.sendall(b"GET /noext HTTP/1.0\r\n\r\n")
c.settimeout(2)
d = read_all(c)
print(d.split(b"\r\n")[0].decode())
c = conn()
c.sendall(b"GET /noext HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n")
print(len(read_all(c)))
c = conn()
c.sendall(b"PUT /api/data/brain/x HTTP/1.1\r\nContent-Length: 805306369\r\n\r\n")
print(read_all(c).split(b"\r\n")[0].decode())
)");
    EXPECT_EQ(out, "2 True True\nHTTP/1.1 200 OK True\nHTTP/1.0 200 OK\n0\n"
                   "HTTP/1.1 413 Payload Too Large\n");
}

// A change of accounts or projects is answered only once its file holds it; a change whose file
// cannot be written is answered 500 and undone, in memory and (so) after a restart.
TEST_F(GatherHttps, AcknowledgedChangesAreOnDisk)
{
    const fs::path accounts = dir->path / "accounts", projects = dir->path / "projects";
    std::string admin = token_of("admin", "adminpw");
    EXPECT_EQ(curl("/api/register", {"-X", "POST"}, "durable:pw-pw\nDurable").body, "");
    EXPECT_NE(read_file(accounts).find("\ndurable:10:"), std::string::npos);
    EXPECT_EQ(curl("/api/chtier", words{"-X", "POST"} + bearer(admin), "durable:3\n").body, "ok");
    EXPECT_NE(read_file(accounts).find("\ndurable:3:"), std::string::npos);
    EXPECT_EQ(curl("/api/chstage", words{"-X", "POST"} + bearer(admin), "other:3\n").body, "ok");
    EXPECT_NE(read_file(projects).find("\nother:3:"), std::string::npos);
    reply made = curl("/api/catalog/kept/d", words{"-X", "PUT"} + bearer(admin), "cat");
    EXPECT_EQ(made.status, "HTTP/1.1 200 OK");
    EXPECT_NE(read_file(projects).find("\nkept:0:" + made.body + ":d\n"), std::string::npos);

    // A directory where the new files must be made: every write fails, as on a full disk.
    fs::create_directory(dir->path / "accounts@new");
    fs::create_directory(dir->path / "projects@new");
    const std::string old_accounts = read_file(accounts), old_projects = read_file(projects);
    struct row {
        const char* target;
        words method;
        const char* body;
        const char* failure;
    } rows[] = {
        {"/api/register", {"-X", "POST"}, "doomed:pw-pw\nDoomed", "Failed to open passwd file."},
        {"/api/chtier", {"-X", "POST"}, "durable:4\n", "Failed to open passwd file."},
        {"/api/chstage", {"-X", "POST"}, "other:4\n", "Failed to open file: ./projects"},
        {"/api/catalog/doomedp/d", {"-X", "PUT"}, "cat", "Failed to open file: ./projects"},
    };
    for (const auto& r : rows) {
        reply a = curl(r.target, r.method + bearer(admin), r.body);
        EXPECT_EQ(a.status, "HTTP/1.1 500 Internal Server Error") << r.target;
        EXPECT_EQ(a.body, r.failure) << r.target;
    }
    auto accounts_unchanged = [&] {
        EXPECT_EQ(read_file(accounts), old_accounts);
        EXPECT_EQ(curl("/api/login", {"-X", "POST"}, "doomed:pw-pw").status,
                  "HTTP/1.1 401 Unauthorized");
        EXPECT_EQ(jq(curl("/api/login", {"-X", "POST"}, "durable:pw-pw").body, ".tier"), "\"3\"");
    };
    accounts_unchanged();
    EXPECT_EQ(read_file(projects), old_projects);
    EXPECT_EQ(curl("/api/catalog/doomedp/d", bearer(admin)).status,
              "HTTP/1.1 500 Internal Server Error");

    // Room for the projects file again: written from memory, it shows the changes undone.
    fs::remove(dir->path / "projects@new");
    EXPECT_EQ(curl("/api/chstage", words{"-X", "POST"} + bearer(admin), "brain:1\n").body, "ok");
    std::string now_projects = read_file(projects);
    EXPECT_NE(now_projects.find("\nother:3:"), std::string::npos) << now_projects;
    EXPECT_EQ(now_projects.find("doomedp"), std::string::npos) << now_projects;

    // The accounts file is still behind (the undo counts as a change); the final save at the
    // stop cannot write it either, and the exit status says so. After a restart the old state
    // is there.
    srv->signal(SIGINT);
    EXPECT_EQ(srv->wait(), 1);
    delete srv;
    srv = new server_proc(dir->path);
    accounts_unchanged();

    // Room again: the next change is saved, with the undone tier as it was.
    fs::remove(dir->path / "accounts@new");
    EXPECT_EQ(curl("/api/register", {"-X", "POST"}, "doomed:pw-pw\nDoomed").body, "");
    std::string now_accounts = read_file(accounts);
    EXPECT_NE(now_accounts.find("\ndoomed:10:"), std::string::npos);
    EXPECT_NE(now_accounts.find("\ndurable:3:"), std::string::npos);
}

} // namespace
} // namespace vorn::test
