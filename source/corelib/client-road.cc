/*
 * Builds the texts and the URL that name a repository on a server, and turns a catalog body into a
 * list of image channels ready for use. read_catalog hands the body to parse_catalog and then
 * completes each channel's transform, so one channel without an inverse fails the whole catalog.
 */
#include "vorn/client-road.hh"

#include "vorn/asio.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"
#include "vorn/url-segment.hh"

#include <istream>
#include <stdexcept>

namespace vorn {

std::string window_title(std::string_view user, std::string_view host, std::uint16_t port,
                         std::string_view repo)
{
    return account_text(user, host, port) + "/" + std::string(repo) + "[*]";
}

std::string account_text(std::string_view user, std::string_view host, std::uint16_t port)
{
    return std::string(user) + "@" + std::string(host) + ":" + std::to_string(port);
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
    url += url_path_segment(repo);
    url += '/';
    return url;
}

std::vector<cube_info> read_catalog(mem_file body, std::string_view url, bool check_meshes)
{
    std::vector<cube_info> cubes;
    std::vector<mesh_info> meshes;
    // A null body leaves both lists empty and ends in the "no image channels" error. The meshes
    // are checked and printed below, but not returned.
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
    for (const auto& m : meshes) {
        if (check_meshes && !m.xform.update_direction_inv())
            throw std::runtime_error("no inverse");
        print("mesh: ", m.location);
    }
    return cubes;
}

} // namespace vorn
