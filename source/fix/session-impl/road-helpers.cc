/*
 * Builds the texts and the data address of a session and turns the catalog body into the list of
 * cubes. Each cube leaves with its inverse direction and resolution computed, and a catalog that
 * cannot be used ends in a runtime error.
 */
#include "fix/session-impl/road-helpers.hh"

#include "vorn/asio.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"
#include "vorn/url-segment.hh"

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
    // An IPv6 address needs brackets, or its colons would run into the port.
    if (!ec && addr.is_v6())
        url.append("[").append(host).append("]");
    else
        url.append(host);
    url += ":" + std::to_string(port) + "/api/data/";
    url += url_path_segment(repo);
    url += '/';
    return url;
}

// A null body leaves the list empty and so throws the same error as a catalog without cubes.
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
        // One cube without an inverse refuses the whole catalog.
        if (!c.xform.update_direction_inv())
            throw std::runtime_error("no inverse");
        c.xform.update_resolution();
        print("cube: ", c.location);
    }
    // Meshes are only printed; the caller gets the cubes alone.
    for (const auto& m : meshes)
        print("mesh: ", m.location);
    return cubes;
}

} // namespace vorn::fix
