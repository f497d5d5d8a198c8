// Record coding of the eight delta payloads; the member order of each payload is its record.
#include "vorn/delta.hh"
#include "vorn/record.hh"

namespace vorn {

// Defines load and save for one payload type. Both hand the payload to the record functions and
// pass their result on, so reordering, adding or removing a member changes the stored form in both
// directions at once.
#define VORN_DELTA_CODEC(T)                                                                        \
    bool delta_traits<void, T>::load(payload& d, std::streambuf& sb)                               \
    {                                                                                              \
        return load_record(d, sb);                                                                 \
    }                                                                                              \
    bool delta_traits<void, T>::save(const payload& d, std::streambuf& sb)                         \
    {                                                                                              \
        return save_record(d, sb);                                                                 \
    }

// Each payload type needs its own line, or its load and save stay undefined and fail at link time.
// The order of these lines has no effect on the records.
VORN_DELTA_CODEC(delta_type::add_edge_)
VORN_DELTA_CODEC(delta_type::add_prop_)
VORN_DELTA_CODEC(delta_type::chg_prop_)
VORN_DELTA_CODEC(delta_type::add_patch_)
VORN_DELTA_CODEC(delta_type::del_patch_)
VORN_DELTA_CODEC(delta_type::proofread_)
VORN_DELTA_CODEC(delta_type::reset_proofread_0_)
VORN_DELTA_CODEC(delta_type::reset_proofread_)

#undef VORN_DELTA_CODEC

} // namespace vorn
