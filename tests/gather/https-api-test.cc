// The HTTPS side of the real vorn-gather process, driven by curl (with the test certificate as
// the only trusted one) and python3's ssl module for the byte-level cases: static files, the
// start-page redirect, log-in and tokens, registration, tier and stage changes, catalogs, data
// files with parked downloads and the wanted list, the reports, keep-alive and the limits.
#include <string>

namespace vorn::test {
// The server binary, linked into a directory whose ../source-dir names the test's own document
// root (the server takes its document root from there when it runs from a build tree).
std::string https_gather_bin();
} // namespace vorn::test
#define VORN_GATHER_BIN https_gather_bin()

#include "vorn-test/run-tool.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/temp-dir.hh"

#include <cstdio>
#include <future>
#include <map>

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
    {"victim", 2, "victimpw"},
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
        words args = {"-s",      "-i",       "--path-as-is",           "-H",
                      "Expect:", "--cacert", dir->path / "certificate"};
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

TEST_F(GatherHttps, Reports)
{
    std::string ann = token_of("ann", "annpw");
    EXPECT_EQ(curl("/api/rank").status, "HTTP/1.1 401 Unauthorized");
    reply rank = curl("/api/rank/anything", bearer(ann));
    EXPECT_EQ(rank.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(jq(rank.body, ".ranks|type"), "\"array\"");
    EXPECT_EQ(curl("/api/rank", words{"-X", "POST"} + bearer(ann), "x").status,
              "HTTP/1.1 500 Internal Server Error");

    std::string admin = token_of("admin", "adminpw");
    curl("/api/pending/brain", bearer(admin));
    reply progress = curl("/api/progress", basic("ann", "annpw"));
    EXPECT_EQ(progress.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(jq(progress.body, "[.stats[].g]|sort"), "[\"brain\",\"other\",\"shut\"]");
    EXPECT_EQ(jq(progress.body, ".stats[]|select(.g==\"brain\")|.lp|type"), "\"number\"");
    EXPECT_EQ(jq(progress.body, ".stats[]|select(.g==\"other\")|has(\"lp\")"), "false");

    reply stats = curl("/api/stats/brain/0/9", bearer(ann));
    EXPECT_EQ(stats.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(stats.header("Content-Type"), "application/json");
    EXPECT_EQ(stats.header("Content-Encoding"), "<none>");
    EXPECT_EQ(run_tool("gzip", {"-dc"}, {.input = stats.body}).out, "Stats: [0, 0)\n");
    EXPECT_EQ(curl("/api/stats/brain").status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/stats/shut", bearer(ann)).status, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(curl("/api/stats/nope", bearer(ann)).status, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(curl("/api/stats/brain/x", bearer(ann)).status, "HTTP/1.1 500 Internal Server Error");

    reply pr = curl("/api/proofread-stats/brain/0/0", bearer(ann));
    EXPECT_EQ(pr.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(pr.body, "{\"from\":0,\"to\":0,\"stats\":[]}");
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
print(len(read_all(c)))
)");
    EXPECT_EQ(out, "2 True True\nHTTP/1.1 200 OK True\nHTTP/1.0 200 OK\n0\n0\n");
}

} // namespace
} // namespace vorn::test
