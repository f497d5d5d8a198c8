#include "fix/session-impl/road-helpers.hh"

#include "vorn/asio.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"

#include <istream>
#include <stdexcept>

namespace vorn::fix {

std::string window_title(const SessionArgs& a)
{
    return a.user + "@" + a.host + ":" + std::to_string(a.port) + "/" + a.repo + "[*]";
}

std::string account_text(const SessionArgs& a)
{
    return a.user + "@" + a.host + ":" + std::to_string(a.port);
}

std::string data_address(std::string_view host, std::uint16_t port, std::string_view repo)
{
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(std::string(host), ec);
    std::string url = "https://";
    if (!ec && addr.is_v6())
        url.append("[").append(host).append("]");
    else
        url.append(host);
    url += ":" + std::to_string(port) + "/api/data/";
    static const char hex[] = "0123456789ABCDEF";
    // "." and ".." would be dot segments of the path: their dots are encoded too.
    const bool dots = repo == "." || repo == "..";
    for (unsigned char c : repo) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || (c == '.' && !dots) || c == '_' ||
                           c == '~';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    url += '/';
    return url;
}

std::vector<cube_info> read_catalog(mem_file body, std::string_view url)
{
    std::vector<cube_info> cubes;
    std::vector<mesh_info> meshes;
    if (body) {
        auto sb = make_streambuf(std::move(body));
        std::istream in(sb.get());
        parse_catalog(in, cubes, meshes, url);
    }
    if (cubes.empty())
        throw std::runtime_error("no image channels");
    for (auto& c : cubes) {
        if (!c.xform.update_direction_inv())
            throw std::runtime_error("no inverse");
        c.xform.update_resolution();
        print("cube: ", c.location);
    }
    for (const auto& m : meshes)
        print("mesh: ", m.location);
    return cubes;
}

} // namespace vorn::fix
