// An output file that appears under its name only when it is complete: the bytes go to a
// temporary file in the same directory, which is synced and renamed over the name on commit.
// An output that is never committed (a failure, an interrupted export) leaves no file behind
// and never replaces an existing one. With gzip the bytes are deflated into a gzip stream
// (level 4, window bits 15, memory level 8, no name, no comment, time 0).
#pragma once

#include <memory>
#include <streambuf>
#include <string>

namespace vorn::exporter {

class output_file {
public:
    // Creates the temporary file; throws std::runtime_error "failed to open file".
    output_file(std::string path, bool gzip);
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    std::streambuf& buf();

    // Finishes the compressor, syncs the file and renames it to its name. Throws
    // std::runtime_error "failed to close file".
    void commit();

    const std::string& path() const { return _path; }

private:
    class sink;
    std::string _path;
    std::unique_ptr<sink> _sink;
};

} // namespace vorn::exporter
