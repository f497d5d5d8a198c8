/*
 * Formats a job as its file name and reads such a name back. The parser scans loosely, gathering
 * numbers and kind words into a bit set, picks the kind from the exact set, and finally compares
 * the text with job_name of the result, so padding and separators are defined in one place, the
 * formatter.
 */
#include "convert/job-name.hh"

#include <cstdio>

namespace vorn::convert {

std::string job_name(const job_id& id)
{
    // The longest form, with four 10-digit numbers, takes 57 characters plus the terminator.
    char buf[80];
    switch (id.kind) {
    case job_kind::mip:
        std::snprintf(buf, sizeof buf, "ch%02u-mip.webm", id.channel);
        break;
    case job_kind::avg:
        std::snprintf(buf, sizeof buf, "ch%02u-avg.webm", id.channel);
        break;
    case job_kind::cube:
    default:
        std::snprintf(buf, sizeof buf, "ch%02uwebm/z%08u/y%08u.x%08u.webm", id.channel, id.z, id.y,
                      id.x);
        break;
    }
    return buf;
}

bool parse_job_name(std::string_view text, job_id& id)
{
    // The letters before each number name it; "mip" or "avg" before a non-letter names the
    // kind. The result counts only when it is one of the three forms with each key once, and
    // when the name made from it is the text itself.
    enum : unsigned { k_ch = 1, k_x = 2, k_y = 4, k_z = 8, k_mip = 16, k_avg = 32 };
    unsigned seen = 0;
    bool twice = false;
    job_id r;
    std::string_view run;
    std::size_t run_start = 0;
    auto mark = [&](unsigned key) {
        twice = twice || (seen & key);
        seen |= key;
    };
    auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t i = 0;
    run_start = 0;
    while (i < text.size()) {
        char c = text[i];
        if (is_alpha(c)) {
            if (run.empty())
                run_start = i;
            run = text.substr(run_start, i + 1 - run_start);
            ++i;
            continue;
        }
        if (c >= '0' && c <= '9') {
            std::uint64_t v = 0;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                v = v * 10 + static_cast<unsigned>(text[i] - '0');
                // Checked after each digit, so v enters the next step below 2^32 and v * 10 + 9
                // cannot overflow 64 bits.
                if (v > 0xffff'ffffu)
                    return false;
                ++i;
            }
            auto n = static_cast<std::uint32_t>(v);
            if (run == "ch") {
                mark(k_ch);
                r.channel = n;
            } else if (run == "x") {
                mark(k_x);
                r.x = n;
            } else if (run == "y") {
                mark(k_y);
                r.y = n;
            } else if (run == "z") {
                mark(k_z);
                r.z = n;
            }
            run = {};
            continue;
        }
        // In "ch00-mip.webm" the '-' finds an empty run and the '.' marks mip; the closing "webm"
        // meets no separator and marks nothing.
        if (run == "mip")
            mark(k_mip);
        else if (run == "avg")
            mark(k_avg);
        run = {};
        ++i;
    }
    if (twice)
        return false;
    if (seen == (k_ch | k_x | k_y | k_z))
        r.kind = job_kind::cube;
    else if (seen == (k_ch | k_mip))
        r.kind = job_kind::mip;
    else if (seen == (k_ch | k_avg))
        r.kind = job_kind::avg;
    else
        return false;
    // "ch0-mip.webm" gets this far with channel 0, but is formatted as "ch00-mip.webm" and
    // refused; id stays untouched on each false return.
    if (job_name(r) != text)
        return false;
    id = r;
    return true;
}

} // namespace vorn::convert
