// The three phases of a vorn-map run: every input is read into memory, every filter runs over
// all of them, then every output is written.
#pragma once

#include "map/job-data.hh"

#include <iosfwd>
#include <string_view>
#include <vector>

namespace vorn::map {

// One job per input, in order, its output expanded from the pattern (none: standard output).
// Throws reported_error for pattern errors and when two inputs would be written to one file,
// which would leave only the last one's result.
std::vector<JobData> make_jobs(const std::vector<std::string>& inputs, const std::string* pattern);

// Reads job.input (gzip-decoded when its extension is ".gz") into job. Throws reported_error
// "cannot open file: ", "dup node", "invalid parent id" or "failed to read swc file.".
void load_job(JobData& job);

// Writes the job's nodes and the "root" annotations of the nodes it still holds. Throws
// std::ios_base::failure when the stream fails.
void write_swc(const JobData& job, std::ostream& out);

// Writes the job to job.output, or to out when the job has no output. A file is written under a
// temporary name beside it and renamed over the output once complete, so that a failure leaves
// the former file (possibly the input itself) untouched. Throws reported_error "cannot open
// file: " and "failed to write file: ".
void write_job(const JobData& job, std::ostream& out);

// All three phases. Every failure is thrown (reported_error for the messages of the run);
// "failed to run filter" when a filter returns non-zero, before anything is written.
void run_jobs(std::vector<JobData>& jobs, const std::vector<filter_fn>& filters, std::ostream& out);

} // namespace vorn::map
