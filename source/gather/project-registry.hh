// The registry of loaded projects: each project's model, its last state snapshot, its commit
// queue and the time of its last wanted-list poll, and the projects whose load is under way.
//
// Loads and snapshots run on the pool; their results are taken in on the io_context thread,
// which is the only one that touches the registry.
#pragma once

#include "gather/commit-queue.hh"
#include "vorn/mem-file.hh"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vorn {

class gather_model;

class project_registry {
public:
    struct entry {
        std::shared_ptr<gather_model> model;
        mem_file state;
        // The project's commit jobs run one after another in arrival order, instead of pool
        // threads queueing on the model's lock in no order; the jobs it takes together are one
        // commit group of the model.
        std::shared_ptr<commit_queue> commits;
        // The project's last poll of its wanted list; the epoch until the first.
        std::chrono::steady_clock::time_point last_poll{};
    };
    using map_type = std::unordered_map<std::string, entry>;

    project_registry(boost::asio::io_context& io, boost::asio::thread_pool& pool)
        : _io(io), _pool(pool)
    {
    }

    // Loads the project from its repository at path on the pool and registers it, then takes
    // its first snapshot; nothing when it is registered or its load is under way. A failed load
    // is logged and leaves it unregistered (an empty path fails as an invalid name).
    void load(std::string name, std::string path);
    // Takes a new snapshot of the registered project's model on the pool; a failure is logged
    // and keeps the last one.
    void update_state(const std::string& name);

    map_type::iterator find(const std::string& name) { return _repos.find(name); }
    map_type::iterator begin() { return _repos.begin(); }
    map_type::iterator end() { return _repos.end(); }
    std::size_t count(const std::string& name) const { return _repos.count(name); }
    entry& at(const std::string& name) { return _repos.at(name); }
    // Runs the commit jobs posted so far and ends every project's commit thread.
    void close_queues() noexcept;
    // The projects whose load is under way.
    const std::unordered_set<std::string>& loading() const { return _loading; }

private:
    boost::asio::io_context& _io;
    boost::asio::thread_pool& _pool;
    map_type _repos;
    // So that no project is loaded twice at once.
    std::unordered_set<std::string> _loading;
};

} // namespace vorn
