// The proofreading statistics and the commit listing of a project.
#include "gather/stats-reports.hh"

#include "gather/commit-stats.hh"
#include "gather/json-text.hh"
#include "gather/model.hh"
#include "gather/stored-commit.hh"

#include <algorithm>
#include <charconv>
#include <map>
#include <new>
#include <string_view>
#include <unordered_map>
#include <zlib.h>

namespace vorn {

namespace {

std::string_view key_of(std::string_view text)
{
    return text.substr(0, text.find('='));
}

const archive& archive_of(const std::shared_ptr<archive>& a)
{
    if (!a)
        throw_runtime_error("failed to open file");
    return *a;
}

// The listing's text goes to deflate in blocks of at least this size.
constexpr std::size_t text_block = 1 << 16;

// A gzip member deflated straight into the end of a string: level 4, window bits 15, memory
// level 8, the default strategy, and the header the listing has always had (no name, comment,
// time or extra flags; operating system "unknown"). zlib's output does not depend on how its
// input is cut into pieces, so any block size gives the same bytes.
class gzip_text {
public:
    explicit gzip_text(std::string& out) : _out(out)
    {
        const int rc = deflateInit2(&_z, 4, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        if (rc == Z_MEM_ERROR)
            throw std::bad_alloc();
        if (rc != Z_OK)
            throw_runtime_error("deflateInit2 failed");
        _header.os = 255;
        deflateSetHeader(&_z, &_header);
    }
    gzip_text(const gzip_text&) = delete;
    gzip_text& operator=(const gzip_text&) = delete;
    ~gzip_text() { deflateEnd(&_z); }

    void write(std::string_view text) { run(text, Z_NO_FLUSH); }
    // Deflates the last text and writes the trailer.
    void finish(std::string_view text)
    {
        run(text, Z_FINISH);
        _out.resize(_used);
    }

private:
    void run(std::string_view text, int flush)
    {
        _z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        _z.avail_in = static_cast<uInt>(text.size());
        for (;;) {
            // Text of this listing compresses to well under a quarter; grow by half again.
            if (_out.size() - _used < 4096)
                _out.resize(std::max<std::size_t>(_used + text.size() / 4 + 4096,
                                                  _out.size() + _out.size() / 2));
            _z.next_out = reinterpret_cast<Bytef*>(_out.data() + _used);
            _z.avail_out = static_cast<uInt>(_out.size() - _used);
            const uInt before = _z.avail_out;
            const int rc = deflate(&_z, flush);
            _used += before - _z.avail_out;
            if (rc == Z_STREAM_ERROR)
                throw_runtime_error("deflate failed");
            if (flush == Z_FINISH ? rc == Z_STREAM_END : _z.avail_in == 0 && _z.avail_out != 0)
                return;
        }
    }

    std::string& _out;
    std::size_t _used = 0;
    z_stream _z{};
    gz_header _header{};
};

} // namespace

std::string commit_range_stats(const gather_model& model, std::uint32_t from, std::uint32_t to)
{
    const std::uint32_t count = model.num_commits();
    const std::uint32_t end = to != 0 && to < count ? to : count;
    const std::shared_ptr<archive> arch = model.get_archive();

    std::unordered_map<node_id, std::string> reports;
    std::unordered_map<node_id, std::string> resolutions;
    std::vector<std::pair<node_id, std::string>> dupreps;
    std::map<std::string, std::int32_t> proofread;
    if (from < end) {
        const archive& a = archive_of(arch);
        for (std::uint32_t i = from; i < end; ++i) {
            commit_info info;
            gather_PRIV::read_stored_commit(a, i, info, [&]<delta_type T>(const delta<T>& d) {
                if constexpr (T == delta_type::add_prop_) {
                    if (key_of(d.prop) == "error") {
                        const node_id n = d.link.first != 0 ? d.link.first : info.nid0;
                        auto [it, fresh] = reports.try_emplace(n, info.who);
                        if (!fresh) {
                            dupreps.emplace_back(n, it->second);
                            it->second = info.who;
                        }
                    }
                } else if constexpr (T == delta_type::chg_prop_) {
                    if (key_of(d.prop) == "error") {
                        const auto eq = d.prop.find('=');
                        std::string text = eq == std::string::npos ? "=" : d.prop.substr(eq);
                        resolutions[d.node] = text + "(" + info.who + ")";
                    }
                } else if constexpr (T == delta_type::proofread_) {
                    proofread[info.who] += static_cast<std::int32_t>(d.nodes.size());
                }
            });
        }
    }

    std::string out = "{\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(end);
    if (!dupreps.empty()) {
        out += ",\"dupreps\":[";
        for (std::size_t i = 0; i < dupreps.size(); ++i) {
            out += i ? ",{\"n\":" : "{\"n\":";
            out += std::to_string(dupreps[i].first);
            out += ",\"u\":";
            append_json_string(out, dupreps[i].second);
            out += '}';
        }
        out += ']';
    }
    out += ",\"stats\":[";
    bool first = true;
    for (const auto& [who, nn] : proofread) {
        std::map<std::string, std::int32_t> by_text;
        std::int32_t ne = 0;
        for (const auto& [node, reporter] : reports) {
            if (reporter != who)
                continue;
            ++ne;
            auto r = resolutions.find(node);
            ++by_text[r == resolutions.end() ? std::string("unresolved") : r->second];
        }
        std::vector<std::pair<std::string, std::int32_t>> groups(by_text.begin(), by_text.end());
        std::stable_sort(groups.begin(), groups.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        out += first ? "{\"u\":" : ",{\"u\":";
        first = false;
        append_json_string(out, who);
        out += ",\"nn\":" + std::to_string(nn) + ",\"ne\":" + std::to_string(ne) + ",\"d\":[";
        for (std::size_t i = 0; i < groups.size(); ++i) {
            out += i ? ",{\"n\":" : "{\"n\":";
            out += std::to_string(groups[i].second) + ",\"t\":";
            append_json_string(out, groups[i].first);
            out += '}';
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

std::string commit_stats_report(const gather_model& model, std::uint64_t from)
{
    const std::uint32_t count = model.num_commits();
    const std::shared_ptr<archive> arch = model.get_archive();
    std::string gz;
    gzip_text out(gz);
    std::string text;
    text.reserve(text_block + 4096);
    char buf[24];
    text += "Stats: [";
    text.append(buf, std::to_chars(buf, buf + sizeof buf, from).ptr);
    text += ", ";
    text.append(buf, std::to_chars(buf, buf + sizeof buf, count).ptr);
    text += ")\n";
    if (from < count) {
        const archive& a = archive_of(arch);
        for (auto i = static_cast<std::uint32_t>(from); i < count; ++i) {
            commit_info info;
            gather_PRIV::read_stored_commit(a, i, info, [&]<delta_type T>(const delta<T>& d) {
                text += "Commit: ";
                append_commit_line(text, info);
                text += ": ";
                if constexpr (T == delta_type::add_edge_) {
                    if (print_add_edge_compact(text, d, info))
                        return;
                }
                delta_traits<void, T>::dump(d, text, 1, info.nid0);
            });
            if (text.size() >= text_block) {
                out.write(text);
                text.clear();
            }
        }
    }
    out.finish(text);
    return gz;
}

} // namespace vorn
