// The text of the Goto position dialog: "@NODE_ID" (a node of the model) or "(X,Y,Z)" (a free
// point in um).
#pragma once

#include "fix/misc/position.hh"
#include "vorn/edge-model.hh"

#include <optional>
#include <string_view>

namespace vorn::fix {

// The position the text names in the committed layer of m; none for wrong input: "@" must be
// followed by decimal digits alone that fit in 32 bits and name a node the model holds; "(" by
// three numbers, each after optional white space, separated by "," and closed by ")" as the last
// character. Numbers read the same in every locale. The caller holds the model's read lock.
std::optional<Position> parse_goto_position(std::string_view text, const edge_model& m);

} // namespace vorn::fix
