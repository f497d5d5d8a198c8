#include "convert/job-table.hh"

#include "convert/mem-str.hh"

#include <cstdio>
#include <ostream>
#include <stdexcept>

namespace vorn::convert {

const std::array<neighbour_offset, 26> neighbour_offsets = {{
    {-1, -1, -1, false}, {+1, -1, -1, false}, {0, -1, -1, false},  {-1, +1, -1, false},
    {+1, +1, -1, false}, {0, +1, -1, false},  {-1, 0, -1, false},  {+1, 0, -1, false},
    {0, 0, -1, false},   {-1, -1, +1, false}, {+1, -1, +1, false}, {0, -1, +1, false},
    {-1, +1, +1, false}, {-1, 0, +1, false},  {-1, -1, 0, false},  {+1, -1, 0, false},
    {0, -1, 0, false},   {-1, +1, 0, false},  {-1, 0, 0, false},   {+1, +1, +1, true},
    {0, +1, +1, true},   {+1, 0, +1, true},   {0, 0, +1, true},    {+1, +1, 0, true},
    {0, +1, 0, true},    {+1, 0, 0, true},
}};

need_result mark_needed(job_table& table, const job_id& id)
{
    auto& j = table[id];
    if (!j)
        j = std::make_unique<job_st>();
    else if (!j->speculative)
        return need_result::known;
    j->speculative = false;
    return j->st == job_state::ready ? need_result::ready : need_result::queue;
}

void make_neighbours(job_table& table, const job_id& id, const std::array<std::uint32_t, 3>& sizes,
                     const std::array<std::uint32_t, 3>& cube,
                     const std::function<void(const job_id&, bool near)>& made)
{
    const std::int64_t pos[] = {id.x, id.y, id.z};
    for (const auto& o : neighbour_offsets) {
        const int d[] = {o.dx, o.dy, o.dz};
        std::uint32_t n[3];
        bool inside = true;
        for (std::size_t i = 0; i < 3; ++i) {
            std::int64_t v = pos[i] + std::int64_t{d[i]} * cube[i];
            inside = inside && v >= 0 && v < sizes[i];
            n[i] = static_cast<std::uint32_t>(v);
        }
        if (!inside)
            continue;
        job_id nb{n[0], n[1], n[2], id.channel, id.kind};
        if (table.count(nb))
            continue;
        auto j = std::make_unique<job_st>();
        j->speculative = true;
        table.emplace(nb, std::move(j));
        made(nb, o.near);
    }
}

void read_pending(const mem_file& body, const std::array<std::uint32_t, 3>& sizes,
                  const std::array<std::uint32_t, 3>& cube, bool strict, std::ostream& err,
                  const std::function<void(std::uint64_t seq, const job_id* cube)>& fn)
{
    if (body.size() == 0)
        return;
    mem_file_in in(body);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t i = 0;
        std::uint64_t n = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            unsigned d = static_cast<unsigned>(line[i++] - '0');
            if (n > (UINT64_MAX - d) / 10)
                throw std::runtime_error("line err2");
            n = n * 10 + d;
        }
        if (i == 0 || i == line.size() || line[i] != ':')
            throw std::runtime_error("line err2");
        job_id id;
        if (!parse_job_name(std::string_view(line).substr(i + 1), id)) {
            if (strict)
                throw std::runtime_error("line err");
            continue;
        }
        if (id.kind != job_kind::cube) {
            fn(n, nullptr);
            continue;
        }
        const std::uint32_t pos[] = {id.x, id.y, id.z};
        bool ok = id.channel == 0;
        for (std::size_t k = 0; k < 3; ++k)
            ok = ok && pos[k] < sizes[k] && pos[k] % cube[k] == 0;
        if (!ok) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%u %u %d\n", id.x, id.y, static_cast<int>(id.z));
            err << buf << std::flush;
            continue;
        }
        fn(n, &id);
    }
    if (in.bad())
        throw std::runtime_error("err read line");
}

std::string mem_file_text(const mem_file& f)
{
    std::string text;
    for (std::uint64_t off = 0; off < f.size();) {
        auto part = f.map(off);
        text.append(part.data(), part.size());
        off += part.size();
    }
    return text;
}

} // namespace vorn::convert
