// The network side of a running conversion, as the scheduler sees it: requests to the
// repository server whose answers come back as calls on the conversion's I/O context. The
// HTTPS client implements it; tests drive the scheduler through their own.
#pragma once

#include "vorn/mem-file.hh"

#include <functional>
#include <string>

namespace vorn::convert {

class upload_link {
public:
    // Called on the I/O context with the answer's status and body. A transport failure does
    // not call it: the link ends the run through the I/O context instead.
    using answer = std::function<void(unsigned status, mem_file body)>;

    virtual ~upload_link() = default;
    virtual void get(const std::string& target, answer done) = 0;
    virtual void put(const std::string& target, mem_file body, answer done) = 0;
};

} // namespace vorn::convert
