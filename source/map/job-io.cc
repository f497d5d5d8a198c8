/*
 * Carries each job from its input path to its written output. Loading turns the parent ids of the
 * SWC text into indices within the job's nodes, the filters work on those indices, and writing
 * turns them back into ids. Output files are built under a temporary name and renamed into place,
 * so a failed write leaves an existing output as it was. Failures handled here surface as
 * reported_error.
 */
#include "map/gzip-ostream.hh"
#include "map/jobs.hh"
#include "map/output-pattern.hh"
#include "vorn/cli.hh"
#include "vorn/streambuf.hh"

#include <cstdio>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

namespace vorn::map {

namespace {

// The message followed by the path in its quoted form, and by more text if given.
std::string with_path(const char* text, const std::filesystem::path& p,
                      const std::string& more = {})
{
    std::ostringstream s;
    s << text << p << more;
    return s.str();
}

[[noreturn]] void cannot_open(const std::filesystem::path& p)
{
    throw reported_error(with_path("cannot open file: ", p));
}

// The form two names of one file compare equal in: absolute, without "." and "..", and with
// symbolic links of the existing part resolved.
std::filesystem::path same_file_key(const std::filesystem::path& p)
{
    std::error_code ec;
    auto k = std::filesystem::weakly_canonical(p, ec);
    // The fallback works on the text of the path alone, so symbolic links stay unresolved in it.
    if (ec)
        k = std::filesystem::absolute(p, ec).lexically_normal();
    return k;
}

} // namespace

// Without a pattern the output stays empty, which write_job takes as standard output. With one, a
// clash of outputs is found before anything is loaded: given an existing directory out,
// "out/a.swc" and "out/../out/a.swc" yield the same key.
std::vector<JobData> make_jobs(const std::vector<std::string>& inputs, const std::string* pattern)
{
    std::vector<JobData> jobs;
    std::unordered_set<std::string> outputs;
    for (auto& in : inputs) {
        JobData& job = jobs.emplace_back();
        job.input = in;
        if (!pattern)
            continue;
        job.output = expand_pattern(*pattern, job.input);
        if (!outputs.insert(same_file_key(job.output).string()).second)
            throw reported_error(with_path("two inputs for one output file: ", job.output));
    }
    return jobs;
}

void load_job(JobData& job)
{
    std::unique_ptr<Streambuf> file;
    try {
        file = make_streambuf(job.input.c_str());
    } catch (const std::system_error&) {
        cannot_open(job.input);
    }
    // Declared after file because it reads from it and so must be destroyed first.
    std::unique_ptr<Streambuf> gz;
    if (job.input.extension() == ".gz")
        gz = make_filter_streambuf(*file, "gzip");
    std::istream in(gz ? gz.get() : file.get());
    swc_input reader(in);
    while (reader.read()) {
        if (reader._tag == swc_input::tag_node) {
            swc_node n = reader._node;
            std::size_t idx = job.nodes.size();
            if (!job.id_index.emplace(n.id, idx).second)
                throw reported_error("dup node");
            if (n.par_id != -1) {
                // Only ids read so far are known, so a parent listed after its child is rejected.
                // If ids 10 and 20 come first in the file, a third node with parent 20 gets par_id
                // 1.
                auto it = job.id_index.find(n.par_id);
                if (it == job.id_index.end())
                    throw reported_error("invalid parent id");
                n.par_id = static_cast<std::int64_t>(it->second);
            } else {
                n.par_id = par_idx_null;
            }
            job.nodes.push_back(n);
        } else if (reader._tag == swc_input::tag_annot && reader.key() == "root") {
            // emplace leaves an existing entry alone, so the first "root" value of an id wins.
            job.roots.emplace(reader._node.id, std::string(reader.value()));
        }
    }
    // read() also ends the loop on bad input; only the end-of-file state counts as a complete
    // load.
    if (reader._buf_st != swc_input::_buf_eof)
        throw reported_error("failed to read swc file.");
    try {
        if (gz)
            gz->close();
        file->close();
    } catch (const std::exception&) {
        throw reported_error("failed to read swc file.");
    }
}

void write_swc(const JobData& job, std::ostream& out)
{
    swc_output writer(out);
    // Built from the current nodes, since id_index still describes the nodes as loaded after
    // decimation has dropped some.
    std::unordered_set<std::int64_t> kept;
    kept.reserve(job.nodes.size());
    for (const swc_node& n : job.nodes) {
        swc_node w = n;
        // The index refers to the present node list, so a filter that removes nodes must renumber
        // par_id as well.
        w.par_id = n.par_id == par_idx_null ? -1 : job.nodes[static_cast<std::size_t>(n.par_id)].id;
        writer.node(w);
        kept.insert(n.id);
    }
    // A node that a filter removed takes its annotation with it.
    for (auto& [id, value] : job.roots) {
        if (kept.count(id)) {
            std::string text = "root=";
            text += value;
            writer.annot(id, text.c_str());
        }
    }
}

void write_job(const JobData& job, std::ostream& out)
{
    if (job.output.empty()) {
        write_swc(job, out);
        out.flush();
        if (!out)
            throw reported_error(with_path("failed to write file: ", "-"));
        return;
    }
    // The temporary file is made new and exclusively (never an existing name or a link planted
    // in the output's directory), beside the output so that the rename stays on one file system.
    std::string name = job.output.string();
    name += ".XXXXXX";
    // mkstemp replaces the six X characters in name itself, so name holds the real path
    // afterwards.
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        cannot_open(job.output);
    ::close(fd);
    std::filesystem::path tmp = name;
    // Removes the temporary file on every exit by exception until the rename has succeeded.
    struct remove_on_fail {
        const std::filesystem::path& p;
        bool armed = true;
        ~remove_on_fail()
        {
            if (armed) {
                std::error_code ec;
                std::filesystem::remove(p, ec);
            }
        }
    } guard{tmp};
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        if (!file)
            cannot_open(job.output);
        try {
            // The extension is taken from the final name, as the temporary one ends in random
            // characters.
            if (job.output.extension() == ".gz") {
                gzip_outbuf gz(*file.rdbuf());
                std::ostream zout(&gz);
                write_swc(job, zout);
                zout.flush();
                if (!zout || !gz.finish())
                    throw reported_error(with_path("failed to write file: ", job.output));
            } else {
                write_swc(job, file);
            }
            // Closed explicitly because the destructor would hide a failed last flush; the state
            // is checked below.
            file.close();
        } catch (const std::exception&) {
            throw reported_error(with_path("failed to write file: ", job.output));
        }
        if (!file)
            throw reported_error(with_path("failed to write file: ", job.output));
    }
    std::error_code ec;
    // A file rewritten in place keeps its permissions; a new one gets what the umask allows.
    auto st = std::filesystem::status(job.output, ec);
    if (!ec && std::filesystem::is_regular_file(st)) {
        std::filesystem::permissions(tmp, st.permissions(), ec);
    } else {
        ::mode_t mask = ::umask(0);
        ::umask(mask);
        // mkstemp creates the file for its owner only, so the usual mode has to be set: a umask of
        // 022 gives 0644.
        std::filesystem::permissions(tmp, static_cast<std::filesystem::perms>(0666 & ~mask), ec);
    }
    std::filesystem::rename(tmp, job.output, ec);
    if (ec)
        throw reported_error(with_path("failed to write file: ", job.output, ": " + ec.message()));
    guard.armed = false;
}

// Loads all jobs before the first filter and writes only after the last, so a load or filter error
// leaves every output untouched. A write error stops the loop, but outputs already written stay.
void run_jobs(std::vector<JobData>& jobs, const std::vector<filter_fn>& filters, std::ostream& out)
{
    for (auto& job : jobs)
        load_job(job);
    for (auto& f : filters) {
        if (f(jobs) != 0)
            throw reported_error("failed to run filter");
    }
    for (auto& job : jobs)
        write_job(job, out);
}

} // namespace vorn::map
