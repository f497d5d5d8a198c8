// The "traced=x:y:z" entries of the model's log: the blocks earlier runs of the robot traced.
#pragma once

#include "driver/block-key.hh"

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace vorn::trace {

class traced_blocks {
public:
    traced_blocks() { _keys.max_load_factor(1.0f); }

    // Reads the log entries not read yet. An entry counts when its key is exactly "traced" and
    // a number follows the '='; a y or z it leaves out keeps the value of the entry before (0
    // before the first).
    void read(const std::vector<std::string>& logs);
    bool contains(const block_key& k) const { return _keys.count(k) != 0; }
    std::size_t size() const { return _keys.size(); }

    // The entry of a traced block.
    static std::string entry(const block_key& k);

private:
    std::unordered_set<block_key, block_key_hash> _keys;
    std::size_t _read = 0;
    block_key _last{0, 0, 0};
};

} // namespace vorn::trace
