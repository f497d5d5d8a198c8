/*
 * Picks request text apart and builds the small answers that go with it. Most functions scan a
 * string_view once, from left to right, and report bad input through false or an empty optional
 * rather than by throwing. The results differ in lifetime: split_project_rest and cookie_value
 * hand back views into their argument, while the decoders and resolve_reference build new strings.
 * No function keeps state between calls, so they can be called in any order.
 */
#include "gather/http-util.hh"

#include "vorn/ascii-tables.hh"
#include "vorn/utility.hh"

#include <array>

namespace vorn::gather_http {

namespace {

// Both arguments must be string literals: the compiler joins adjacent literals, so each page is
// one constant array and nothing is assembled at run time.
#define VORN_PAGE(title, heading)                                                                  \
    "<!DOCTYPE html>\n<html>\n<head>\n"                                                            \
    "<link rel=\"icon\" href=\"favicon.png\" type=\"image/png\">\n"                                \
    "<meta charset=\"UTF-8\">\n<title>" title "</title>\n</head><body>\n<h1>" heading              \
    "</h1>\n</body>\n</html>\n"

constexpr char p400[] = VORN_PAGE("400 Bad Request", "Bad Request");
constexpr char p404[] = VORN_PAGE("404 Not Found", "Not Found");
constexpr char p500[] = VORN_PAGE("500 Internal Server Error", "Internal Server Error");

#undef VORN_PAGE

} // namespace

// The array's size counts the terminating NUL, hence the - 1; without it the NUL would be part of
// the page and its length.
const std::string_view page_400{p400, sizeof p400 - 1};
const std::string_view page_404{p404, sizeof p404 - 1};
const std::string_view page_500{p500, sizeof p500 - 1};

std::string_view content_type(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {".htm", "text/html"},
        {".html", "text/html"},
        {".css", "text/css"},
        {".woff", "application/font-woff"},
        {".js", "application/javascript"},
        {".png", "image/png"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".svgz", "image/svg+xml"},
        {".mp4", "video/mp4"},
        {".xml", "application/xml"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".pdf", "application/pdf"},
    };
    // The search covers the whole path, not just its last segment: "/v1.2/readme" yields
    // ".2/readme", which matches no entry and falls through to the default.
    std::size_t dot = path.rfind('.');
    // The npos case needs its own branch because substr(npos) would throw std::out_of_range.
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot);
    for (const auto& [e, type] : table)
        if (iequals(ext, e))
            return type;
    return "application/octet-stream";
}

// With from 0 and to 9 on entry, "/p" leaves both alone, "/p/5" gives 5 and 9, and "/p/5/7" gives
// 5 and 7. A trailing slash straight after the project, as in "/p/", is refused.
bool parse_stats_args(std::string_view args, std::string& project, std::uint32_t& from,
                      std::uint32_t& to)
{
    if (args.empty() || args[0] != '/' || args.size() == 1)
        return false;
    std::string_view p = args.substr(1);
    std::size_t slash = p.find('/');
    if (slash == std::string_view::npos) {
        project = p;
        return true;
    }
    std::string_view rest = p.substr(slash + 1);
    if (rest.empty())
        return false;
    // Numbers are parsed into copies, and the caller's three variables are assigned only after
    // every segment has been accepted, so a false return leaves them as they were.
    std::uint32_t f = from, t = to;
    std::size_t s2 = rest.find('/');
    if (s2 != std::string_view::npos) {
        if (!parse_decimal(rest.substr(s2 + 1), t) || !parse_decimal(rest.substr(0, s2), f))
            return false;
    } else if (!parse_decimal(rest, f)) {
        return false;
    }
    project = p.substr(0, slash);
    from = f;
    to = t;
    return true;
}

// "/p/a/b" splits into "p" and "a/b", as only the first slash after the leading one divides. Both
// results point into args, whose text must outlive them; on false they are not written.
bool split_project_rest(std::string_view args, std::string_view& project, std::string_view& rest)
{
    if (args.size() < 2 || args[0] != '/')
        return false;
    std::size_t slash = args.find('/', 1);
    if (slash == std::string_view::npos || slash + 1 >= args.size())
        return false;
    project = args.substr(1, slash - 1);
    rest = args.substr(slash + 1);
    return true;
}

std::string resolve_reference(std::string_view base, std::string_view value)
{
    if (!value.empty() && value[0] == '/')
        return std::string(value);
    // A leading "../" shortens this copy of the base by one segment, and the base's own last
    // segment is dropped after the loop. For base "/a/b/c" and value "../d", the copy becomes
    // "/a/b", then "/a/", and the result is "/a/d"; a plain "d" gives "/a/b/d".
    std::string b(base);
    while (!value.empty()) {
        if (value.size() > 3 && value.substr(0, 3) == "../") {
            std::size_t cut = b.rfind('/');
            b.resize(cut == std::string::npos ? 0 : cut);
            value.remove_prefix(3);
        } else if (value.size() >= 3 && value.substr(0, 2) == "./") {
            value.remove_prefix(2);
        } else {
            // Folding stops at the first other segment; what is left of value is appended as
            // written.
            break;
        }
    }
    std::size_t last = b.rfind('/');
    std::string out =
        last == std::string::npos ? b.substr(0, b.empty() ? 0 : 1) : b.substr(0, last + 1);
    out += value;
    return out;
}

// '%' is not among the accepted characters, so a path that still holds escapes is refused;
// percent_decode has to come first.
bool valid_file_segments(std::string_view file)
{
    if (file.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = file.find('/', start);
        std::string_view seg =
            file.substr(start, end == std::string_view::npos ? end : end - start);
        // The empty test also catches a leading slash, a doubled one and a trailing one: after
        // "a/" start equals the size, and substr then returns an empty segment instead of
        // throwing.
        if (seg.empty() || seg[0] == '.')
            return false;
        for (char c : seg) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.';
            if (!ok)
                return false;
        }
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A '+' stays a '+'.
std::optional<std::string> percent_decode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must exist before they are read: for "%4" i + 2 is 2, equal to the size, and
        // the input is refused.
        if (i + 2 >= s.size())
            return std::nullopt;
        const std::uint8_t hi = AsciiTables::of(s[i + 1]).hex, lo = AsciiTables::of(s[i + 2]).hex;
        if (hi == AsciiTables::none || lo == AsciiTables::none)
            return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment then steps past the second one.
        i += 2;
    }
    return out;
}

// The first matching pair wins when a name occurs twice. The value is a view into header, so it
// must be copied if it is to outlive that text.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name)
{
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view pair = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t'))
            pair.remove_suffix(1);
        // Splitting at the first '=' keeps later ones in the value: "a=b=c" gives "b=c" for the
        // name "a".
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name)
            return pair.substr(eq + 1);
    }
    return std::nullopt;
}

std::optional<std::string> base64_decode(std::string_view s)
{
    while (!s.empty() && s.back() == '=')
        s.remove_suffix(1);
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            return std::nullopt;
        // Old bits run off the top of the unsigned accumulator, which is well defined. At most 12
        // of its low bits are ever still needed, since fewer than 8 remain before each symbol.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // For "TWE=" the symbols are 19, 22 and 4. After two of them acc is 1238 with 12 bits, and
        // 1238 >> 4 is 77, 'M'; the third makes 10 bits and yields 97, 'a', leaving 2 over.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    if (bits >= 6)
        return std::nullopt; // a lone trailing symbol carries no whole byte
    return out;
}

bool parse_number_lines(std::string_view body,
                        std::vector<std::pair<std::string, std::uint32_t>>& out)
{
    // The required final line feed guarantees that the find in the loop succeeds. With npos, nl +
    // 1 would wrap to 0, nothing would be removed and the loop would not end.
    if (body.empty() || body.back() != '\n')
        return false;
    while (!body.empty()) {
        std::size_t nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        body.remove_prefix(nl + 1);
        if (line.empty())
            continue;
        std::size_t colon = line.find(':');
        std::uint32_t n;
        if (colon == std::string_view::npos || !parse_decimal(line.substr(colon + 1), n))
            return false;
        // Pairs are appended to whatever out already holds, and those read before a bad line stay
        // there, so the caller can rely on out only after true.
        out.emplace_back(std::string(line.substr(0, colon)), n);
    }
    return true;
}

} // namespace vorn::gather_http
