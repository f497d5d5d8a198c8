#include "gather/project-registry.hh"

#include "gather/model.hh"
#include "vorn/future.hh"

#include <iostream>
#include <mutex>
#include <stdexcept>

namespace vorn {

namespace {

// How long a project's commit thread waits for the next job before it ends; a project that
// commits again later gets a new one.
constexpr std::chrono::milliseconds commit_idle{10000};

} // namespace

void project_registry::load(std::string name, std::string path)
{
    if (_repos.count(name) || !_loading.insert(name).second)
        return; // registered, or a load of it is under way
    // A load that runs out of memory leaves the result broken rather than holding on to it.
    auto f = post_job<std::shared_ptr<gather_model>>(
        _pool.get_executor(),
        [path = std::move(path)] {
            if (path.empty())
                throw std::runtime_error("invalid project name");
            return std::make_shared<gather_model>(path);
        },
        on_out_of_memory::break_promise);
    f.async_wait(_io.get_executor(), [this, name = std::move(name)](
                                         likely<std::shared_ptr<gather_model>>&& l) {
        _loading.erase(name);
        if (!l) {
            std::cerr << "failed to load repo `" << name << "': " << error_text(l) << "\n";
            return;
        }
        std::shared_ptr<gather_model> model = std::move(l).get();
        // Each run of commit jobs the queue takes together is one group of the model.
        auto queue = std::make_shared<commit_queue>(commit_idle, [model] { model->end_group(); });
        if (!_repos.emplace(name, entry{std::move(model), {}, std::move(queue)}).second)
            std::cerr << "failed to add repo `" << name << ".\n";
        update_state(name);
    });
}

void project_registry::close_queues() noexcept
{
    for (auto& [name, e] : _repos)
        e.commits->close();
}

void project_registry::update_state(const std::string& name)
{
    std::shared_ptr<gather_model> model = _repos.at(name).model;
    auto f = post_job<mem_file>(_pool.get_executor(), [model] {
        std::unique_lock<std::mutex> lck(model->mutex(), std::defer_lock);
        return model->dump(lck);
    });
    f.async_wait(_io.get_executor(), [this, name](likely<mem_file>&& l) {
        if (!l) {
            std::cerr << "failed to update state `" << name << "': " << error_text(l) << "\n";
            return;
        }
        auto it = _repos.find(name);
        if (it != _repos.end())
            it->second.state = std::move(l).get();
    });
}

} // namespace vorn
