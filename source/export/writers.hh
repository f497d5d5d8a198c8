// The three outputs of vorn-export. Each runs as one job on the pool; a failure is an
// exception whose message is meant for the user.
#pragma once

#include "vorn/edge-model.hh"
#include "vorn/mem-file.hh"

#include <cstdint>
#include <string>

namespace vorn::exporter {

// What the SWC outputs put into their comment lines, and where they go.
struct swc_target {
    std::string path; // the file, or the directory of the split output
    bool gzip = false;
    std::string comment; // from export_comment
};

// The model as one SWC file, nodes and loops in walk order, then every property by node and
// key. Takes a reader of the model.
void write_swc(edge_model& m, const swc_target& t);

// The model as one SWC file per group of trees in the directory t.path. Takes a reader of the
// model while it collects the lines.
void write_split(edge_model& m, const swc_target& t);

// Commits 0 to count - 1 of the stream, byte for byte, as entries named to_string_lex(i) of
// the archive at path.
void write_raw(const mem_file& commits, std::uint32_t count, const std::string& path);

} // namespace vorn::exporter
