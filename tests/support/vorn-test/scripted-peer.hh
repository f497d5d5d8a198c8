// A TLS peer of the own protocol that answers from a script (scripted-peer.py beside this
// library, which describes the rules), for replies and drops that the server never produces.
// It listens on 127.0.0.1 with the given certificate and logs every request. Free of GoogleTest.
#pragma once

#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::test {

class scripted_peer {
public:
    scripted_peer(const std::filesystem::path& cert, const std::filesystem::path& key,
                  const std::vector<std::string>& rules)
    {
        std::vector<std::string> a = {VORN_TEST_SUPPORT_DIR "/scripted-peer.py", cert.string(),
                                      key.string(), log.string()};
        a.insert(a.end(), rules.begin(), rules.end());
        proc = std::make_unique<tool_process>("python3", a);
        std::string line;
        for (int c; (c = std::fgetc(proc->out())) != EOF && c != '\n';)
            line += static_cast<char>(c);
        if (line.empty())
            throw std::runtime_error("the scripted peer did not start");
        port = static_cast<std::uint16_t>(std::stoi(line));
    }

    // The requests so far, a line each: the connection's number (from 0) and the header line.
    std::string requests() const { return read_file(log); }

    temp_dir work;
    std::filesystem::path log = work.path() / "requests";
    std::unique_ptr<tool_process> proc;
    std::uint16_t port{};
};

} // namespace vorn::test
