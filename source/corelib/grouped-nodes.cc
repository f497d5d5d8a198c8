// The grouped node list of reset_proofread_: sorted identifiers as literal groups and runs.
#include "vorn/delta.hh"

#include <algorithm>

namespace vorn {

namespace {

// Longest run (97 identifiers, header 127) and largest literal group (32, header 31).
constexpr std::size_t max_run = 97;
// The scan looks two identifiers past the largest group, so a pair starting right behind it is
// still seen.
constexpr std::size_t literal_scan = 34;
constexpr std::size_t max_literal = 32;
// A run has at least two identifiers, so its header starts at 32, just above the largest literal
// header, 31. The header alone thus tells the two kinds apart.
constexpr std::uint32_t run_base = 30;
constexpr std::uint32_t header_limit = 128;

constexpr bool consecutive(node_id a, node_id b) noexcept
{
    return a + 1 == b || b + 1 == a;
}

} // namespace

// Each group is a header followed by gaps, the first one counted from the last identifier of the
// group before. {3, 4, 5, 9} becomes 33, 3, 0, 4: a run of 3 starting at 3, then one literal at 5
// + 4. Duplicates survive as gaps of 0.
std::vector<std::uint32_t> group_node_list(std::vector<node_id> ids)
{
    std::sort(ids.begin(), ids.end());
    const std::size_t n = ids.size();
    std::vector<std::uint32_t> words;
    // An estimate only: a lone identifier takes two words, so a mixed list may grow past it.
    words.reserve(n + n / 16 + 2);
    node_id last = 0;
    std::size_t i = 0;
    while (i < n) {
        // The last identifier on its own is handled here because the tests below read ids[i + 1].
        if (i + 1 == n) {
            words.push_back(0);
            words.push_back(ids[i] - last);
            break;
        }
        if (ids[i] + 1 == ids[i + 1]) {
            std::size_t j = i + 1;
            const std::size_t bound = std::min(n, i + max_run);
            while (j + 1 < bound && ids[j] + 1 == ids[j + 1])
                ++j;
            words.push_back(static_cast<std::uint32_t>(j - i + 1) + run_base);
            words.push_back(ids[i] - last);
            last = ids[j];
            i = j + 1;
            continue;
        }
        // A literal group stops before the next pair of consecutive identifiers.
        const std::size_t bound = std::min(n, i + literal_scan);
        std::size_t e = i;
        for (std::size_t k = i;; ++k) {
            if (k + 2 >= bound) {
                e = k + 1;
                break;
            }
            if (consecutive(ids[k + 1], ids[k + 2])) {
                e = k;
                break;
            }
        }
        // Without a pair in the window, e can reach i + 33; the cut leaves the rest to the next
        // group.
        e = std::min(e, i + max_literal - 1);
        // A literal header holds the count minus one, as a group is never empty.
        words.push_back(static_cast<std::uint32_t>(e - i));
        words.push_back(ids[i] - last);
        for (std::size_t m = i + 1; m <= e; ++m)
            words.push_back(ids[m] - ids[m - 1]);
        last = ids[e];
        i = e + 1;
    }
    return words;
}

// Reverses group_node_list(). Returns false on a header of 128 or more or on a group cut short;
// ids then keeps what was decoded before that group.
bool expand_node_list(const std::vector<std::uint32_t>& words, std::vector<node_id>& ids)
{
    ids.clear();
    node_id last = 0;
    std::size_t i = 0;
    while (i < words.size()) {
        const std::uint32_t h = words[i++];
        if (h >= header_limit)
            return false;
        if (h <= max_literal - 1) {
            if (words.size() - i < h + 1u)
                return false;
            for (std::uint32_t k = 0; k <= h; ++k) {
                last += words[i++];
                ids.push_back(last);
            }
        } else {
            if (i == words.size())
                return false;
            node_id first = last + words[i++];
            const std::uint32_t len = h - run_base;
            for (std::uint32_t k = 0; k < len; ++k)
                ids.push_back(first + k);
            // The next gap counts from the end of the run, just as the encoder sets last to
            // ids[j].
            last = first + (len - 1);
        }
    }
    return true;
}

delta<delta_type::reset_proofread_> upgrade(const delta<delta_type::reset_proofread_0_>& d)
{
    // The node list is passed by value and sorted as a copy, so d stays unchanged.
    return {group_node_list(d.nodes), d.props};
}

} // namespace vorn
