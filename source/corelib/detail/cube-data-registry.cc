// The registry of cube data shared between builders.
#include "cube-builder-priv.hh"

namespace vorn {

// M is held from the search to the insertion, so two builders asking for the same region cannot
// both create it. The list keeps only weak pointers: the returned pointer is what keeps the data
// alive.
std::shared_ptr<CubeData>
CubeDataRegistry::get_or_create(const std::string& location,
                                const std::array<std::uint32_t, 3>& offset, std::size_t parts)
{
    std::lock_guard lk(M);
    for (auto it = entries.begin(); it != entries.end();) {
        std::shared_ptr<CubeData> d = it->lock();
        if (!d) {
            // Data that no job holds any more.
            it = entries.erase(it);
            continue;
        }
        if (d->location == location && d->offset == offset && d->states.size() == parts)
            return d;
        ++it;
    }
    auto d = std::make_shared<CubeData>();
    d->states.assign(parts, CubeData::Free);
    d->location = location;
    d->offset = offset;
    entries.push_back(d);
    return d;
}

// The caller has made the change only if the returned state equals `from`. The done and failed
// counts stay as they are.
int CubeDataRegistry::change_state(CubeData& data, std::size_t k, int from, int to)
{
    std::lock_guard lk(M);
    int found = data.states[k];
    if (found == from) {
        data.states[k] = to;
        if (from == CubeData::Loading && (to == CubeData::Loaded || to == CubeData::Failed))
            CV.notify_all();
    }
    return found;
}

// Takes M itself, so the caller must not hold it. A part that is not Loading is ignored, which
// keeps a repeated call from counting it twice; done includes the failed parts.
void CubeDataRegistry::finish_part(CubeData& data, std::size_t k, bool ok)
{
    std::lock_guard lk(M);
    if (data.states[k] != CubeData::Loading)
        return;
    data.states[k] = ok ? CubeData::Loaded : CubeData::Failed;
    ++data.done;
    if (!ok)
        ++data.failed;
    CV.notify_all();
}

} // namespace vorn
