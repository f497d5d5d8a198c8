// The access mode of the proofreading client: what a user of a tier may do in a repository of a
// stage, and which actions each mode enables.
#pragma once

namespace vorn::proofread {

enum class AccessMode { readonly = 0, proofread = 1, edit_bounded = 2, edit = 3 };

// The mode for a repository stage (0 initial .. 4 frozen) and a user tier (0 root, 1 admin,
// 2 annotator, 3 proofreader, 4 and above; compared as unsigned, so a negative tier is above
// every threshold). A stage outside 0..4 is read-only.
AccessMode access_mode(int stage, int tier) noexcept;

// "Readonly", "Proofread", "Edit (bounded)", "Edit".
const char* access_mode_label(AccessMode m) noexcept;

} // namespace vorn::proofread
