// SWC text read line by line without the project's SWC reader, for checks that must not rest on
// it: the node lines and the "#Vorn!" extension lines of the misc word and of node properties.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

struct swc_text_node {
    long type = 0;
    std::array<double, 3> xyz{};
    double radius = 0;
    long parent = -1;
};

struct swc_text {
    std::map<long, swc_text_node> nodes; // by id
    // "#Vorn!<id>=XXXXXXXX": the node's misc word (id -1: the node of the line before).
    std::map<long, std::uint32_t> misc;
    // "#Vorn!<id>@<key>" and "#Vorn!<id>@<key>=<value>", both as "key=value".
    std::vector<std::pair<long, std::string>> props;
};

inline swc_text read_swc_text(const std::string& text)
{
    swc_text out;
    std::istringstream in(text);
    long last = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#Vorn!", 0) == 0) {
            const std::string rest = line.substr(6);
            const auto sep = rest.find_first_of("=@/");
            if (sep == std::string::npos || sep == 0)
                continue;
            long id = std::stol(rest.substr(0, sep));
            if (id == -1)
                id = last;
            const std::string value = rest.substr(sep + 1);
            if (rest[sep] == '=')
                out.misc[id] = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
            else if (rest[sep] == '@')
                out.props.emplace_back(id,
                                       value.find('=') == std::string::npos ? value + "=" : value);
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        long id = 0;
        swc_text_node n;
        f >> id >> n.type >> n.xyz[0] >> n.xyz[1] >> n.xyz[2] >> n.radius >> n.parent;
        out.nodes[id] = n;
        last = id;
    }
    return out;
}

} // namespace vorn::test
