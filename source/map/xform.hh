// The external coordinate filter of vorn-map: a command that reads "x y z" lines on its standard
// input and answers each with a line that begins with the new x, y and z.
#pragma once

#include "map/job-data.hh"

#include <string>
#include <vector>

namespace vorn::map {

// Runs the command once for all nodes of all jobs (in job and node order) and replaces every
// node's x, y and z by the three numbers it answers. Returns the command's exit status (128 plus
// the signal number when a signal ended it), or -1 when its answer held fewer numbers than
// needed. Throws reported_error "failed to launch" when the command cannot be started, and
// "wait error" with the system's text when its end cannot be collected. A command that stops
// reading early does not end this process (a broken pipe is a failed write).
int filter_xform(const std::string& cmd, std::vector<JobData>& jobs);

// The text a coordinate is sent as: the shortest form that reads back as the same double.
std::string coordinate_text(double v);

} // namespace vorn::map
