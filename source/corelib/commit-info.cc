/*
 * Gives commit records their names, their loading and saving, and a one-line text form. The line
 * is built by append_commit_line, which appends to the caller's string without clearing it; the
 * stream operator goes through it too.
 */
#include "vorn/commit-info.hh"

#include "vorn/record.hh"
#include "vorn/timestamp.hh"

#include <charconv>
#include <ostream>

namespace vorn {

std::string_view to_string(delta_type t) noexcept
{
    switch (t) {
    case delta_type::invalid:
        return "invalid";
    case delta_type::add_edge_:
        return "add_edge_";
    case delta_type::add_prop_:
        return "add_prop_";
    case delta_type::chg_prop_:
        return "chg_prop_";
    case delta_type::add_patch_:
        return "add_patch_";
    case delta_type::del_patch_:
        return "del_patch_";
    case delta_type::proofread_:
        return "proofread_";
    case delta_type::reset_proofread_0_:
        return "reset_proofread_0_";
    case delta_type::reset_proofread_:
        return "reset_proofread_";
    }
    // Reached for a value outside the enumeration, such as one cast from an integer. The text
    // differs from "invalid", which belongs to a real enumerator.
    return "invalid2";
}

std::string_view to_string(tier t) noexcept
{
    switch (t) {
    case tier::root:
        return "root";
    case tier::admin:
        return "admin";
    case tier::annotator:
        return "annotator";
    case tier::proofreader:
        return "proofreader";
    case tier::restricted:
        return "restricted";
    case tier::locked:
        return "locked";
    case tier::nobody:
        return "nobody";
    }
    return "invalid";
}

std::string_view to_string(stage s) noexcept
{
    switch (s) {
    case stage::initial:
        return "initial";
    case stage::open:
        return "open";
    case stage::guarded:
        return "guarded";
    case stage::closed:
        return "closed";
    case stage::frozen:
        return "frozen";
    }
    return "invalid";
}

bool commit_info::load(std::streambuf& sb)
{
    return load_record(*this, sb);
}

bool commit_info::save(std::streambuf& sb) const
{
    return save_record(*this, sb);
}

void append_commit_line(std::string& out, const commit_info& ci)
{
    // This helper lives for one line. A caller that writes many lines can pass the same
    // timestamp_texts to each call of the other overload.
    timestamp_texts once;
    append_commit_line(out, ci, once);
}

void append_commit_line(std::string& out, const commit_info& ci, timestamp_texts& times)
{
    char buf[64];
    out += "id: ";
    // Even a 64-bit integer needs at most 20 characters, so to_chars cannot run out of the 64
    // bytes and its error code is not looked at.
    out.append(buf, std::to_chars(buf, buf + sizeof buf, ci.id).ptr);
    out += "; author: ";
    out += ci.who;
    out += "; time: ";
    // A null result means that the time could not be written; the line then reads "time: ERR" and
    // goes on with the type.
    if (char* end = times.to_chars(buf, buf + sizeof buf, ci.time, true))
        out.append(buf, end);
    else
        out += "ERR";
    out += "; type: ";
    out += to_string(ci.type);
}

std::ostream& operator<<(std::ostream& os, const commit_info& ci)
{
    // Writing one finished string makes a field width set on the stream apply to the whole line,
    // and flags such as std::hex leave the id alone.
    std::string line;
    append_commit_line(line, ci);
    return os << line;
}

} // namespace vorn
