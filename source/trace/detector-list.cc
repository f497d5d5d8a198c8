// The detector's training lists: groups of SWC files over one catalog channel, per-group
// variables with push/pop levels, and includes.
#include "trace/detector-train.hh"
#include "vorn/assert.hh"
#include "vorn/utility.hh"

#include <charconv>
#include <cstdio>
#include <regex>
#include <stdexcept>

namespace vorn::trace {

namespace {

// Reads a training list line by line and turns each add_sample into channels, samples and sampling
// cubes. read_list keeps two stacks: files_stk with the open lists, innermost last, and vars with
// the settings in force, which grows on push and on include. SWC and catalog paths gather until
// add_sample uses them up; it parses the catalog, picks one channel, then calls add_swc and
// add_cubes, in that order because the cubes are built from the samples.
struct variables {
    std::uint32_t use_r = 1;
    std::uint32_t repeat = 1;
    std::uint32_t force = 0;
};

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(what);
}

std::uint32_t parse_number(const std::string& s)
{
    // Digits only, so signs and trailing blanks fail here; from_chars then catches values past 32
    // bits such as 4294967296.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        fail("error line");
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        fail("error line");
    return v;
}

} // namespace

void Helper::read_list(const std::filesystem::path& path)
{
    vorn_assert(files_stk.empty());
    files_stk.push_back({std::make_unique<std::ifstream>(path), path, 0});
    if (!files_stk.back().stream->is_open())
        fail("failed to open file");
    std::vector<variables> vars{variables{}};
    std::vector<std::string> swc_files;
    std::string catalog;
    static const std::regex line_re("^(\\w+)(\\s+(.*))?$", std::regex::ECMAScript);

    auto resolve = [&](const std::string& arg) {
        // Relative to the list being read, so an included list names files from its own directory;
        // an absolute path replaces the prefix.
        return (files_stk.back().path.parent_path() / arg).string();
    };

    auto add_sample = [&] {
        if (swc_files.empty())
            fail("no swc file");
        if (catalog.empty())
            fail("no cat file");
        const variables& v = vars.back();
        // Each repetition parses the catalog anew and gets its own channel, samples and cubes; a
        // repeat of 0 adds nothing but still clears the pending paths.
        for (std::uint32_t rep = 0; rep < v.repeat; ++rep) {
            std::ifstream cat(catalog);
            std::vector<mesh_info> meshes;
            const std::size_t first = sampler->channels.size();
            std::string url = to_url_if_path(catalog);
            parse_catalog(cat, sampler->channels, meshes, url.empty() ? catalog : url);
            // size() stands for none chosen; the first new pattern channel wins, and failing that
            // the first new channel.
            std::size_t chosen = sampler->channels.size();
            for (std::size_t i = first; i < sampler->channels.size(); ++i) {
                sampler->channels[i].xform.update_direction_inv();
                if (chosen == sampler->channels.size() && sampler->channels[i].is_pattern)
                    chosen = i;
            }
            if (chosen == sampler->channels.size() && first < sampler->channels.size())
                chosen = first;
            if (chosen == sampler->channels.size()) {
                std::fprintf(stderr, "%s\n", catalog.c_str());
                fail("no image channel");
            }
            const auto channel = static_cast<std::uint32_t>(chosen + 1);
            cube_info& e = sampler->channels[chosen];
            // The voxel size moves out of the transform into voxel_size, which add_swc divides by:
            // at 0.3 per voxel, x = 30 is stored as 100. The inverse has to be rebuilt afterwards,
            // since probe_voxel works with it.
            voxel_size = {e.xform.direction[0], e.xform.direction[4], e.xform.direction[8]};
            e.xform.direction[0] = e.xform.direction[4] = e.xform.direction[8] = 1.0;
            e.xform.update_direction_inv();
            // Must be set before add_cubes, which keeps cubes without samples for a forced
            // channel.
            force[channel - 1] = v.force != 0;
            for (const auto& swc : swc_files) {
                std::fprintf(stderr, "add sample %s\n", swc.c_str());
                try {
                    add_swc(swc, channel, v.use_r != 0);
                } catch (const std::runtime_error&) {
                    std::fprintf(stderr, "failed to load swc: %s\n", swc.c_str());
                }
            }
            add_cubes(channel);
        }
        swc_files.clear();
        catalog.clear();
    };

    std::string line;
    std::smatch m;
    for (;;) {
        // Taken anew each turn because include and end of file change the stack.
        list_entry& top = files_stk.back();
        if (!std::getline(*top.stream, line)) {
            // An include that could not be opened also ends here: its stream fails without
            // reaching end of file.
            if (!top.stream->eof())
                fail("failed to getline()");
            files_stk.pop_back();
            vars.pop_back();
            if (files_stk.empty())
                return;
            continue;
        }
        ++top.line;
        if (line.empty() || line[0] == '#')
            continue;
        if (!std::regex_match(line, m, line_re))
            fail("wrong line");
        const std::string word = m[1].str();
        const std::string arg = m[3].matched ? m[3].str() : std::string();
        // The argument decides the kind of line: "repeat" alone is an unknown command and "push 1"
        // an unknown variable.
        if (!arg.empty()) {
            if (word == "swc_file") {
                swc_files.push_back(resolve(arg));
            } else if (word == "cat_file") {
                if (!catalog.empty())
                    fail("multiple cat file");
                catalog = resolve(arg);
            } else if (word == "include") {
                const std::string p = resolve(arg);
                files_stk.push_back({std::make_unique<std::ifstream>(p), p, 0});
                vars.push_back(vars.back());
            } else if (word == "use_r") {
                vars.back().use_r = parse_number(arg);
            } else if (word == "repeat") {
                vars.back().repeat = parse_number(arg);
            } else if (word == "force") {
                vars.back().force = parse_number(arg);
            } else {
                fail("unknown var");
            }
        } else if (word == "add_sample") {
            add_sample();
        } else if (word == "push") {
            vars.push_back(vars.back());
        } else if (word == "pop") {
            if (vars.size() == 1)
                fail("pop without push");
            vars.pop_back();
        } else {
            fail("unknown cmd");
        }
    }
}

} // namespace vorn::trace
