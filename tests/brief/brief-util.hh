// Trees for the tests of vorn-brief, built in memory as the loader leaves them.
#pragma once

#include "brief/arbor.hh"

#include <array>
#include <vector>

namespace vorn::test {

// Rows of (x, y, z, parent index); ids 1, 2, ... in row order.
inline brief::ArborData arbor_of(const std::vector<std::array<double, 4>>& rows)
{
    brief::ArborData a;
    for (std::size_t i = 0; i < rows.size(); i++) {
        swc_node n;
        n.id = static_cast<std::int64_t>(i + 1);
        n.type = 3;
        n.pos = {rows[i][0], rows[i][1], rows[i][2]};
        n.radius = 1;
        n.par_id = static_cast<std::int64_t>(rows[i][3]);
        a.id_index.emplace(n.id, i);
        a.nodes.push_back(n);
    }
    return a;
}

// A neuron with a root of two branches and a node of three children, ids depth first (every
// only child right after its parent), at coordinates that are not exact binary fractions. Its
// cable is 103.085.
inline const char* const branched_swc = R"(1 3 0.0 0.0 0.0 1.0 -1
2 3 6.9655237869714615 -0.801552351932495 -0.0767377672085737 1.0 1
3 3 10.275713883884531 -1.6968429037200266 0.4814752937860489 1.0 2
4 3 2.0109757685371394 2.598967218096906 -2.982092256245261 1.0 2
5 3 8.831166659563234 2.3226589366661567 -2.055389890849782 1.0 4
6 3 4.954518010112556 -2.455023398885761 -3.0275956428961717 1.0 5
7 3 4.299769339120567 -5.842872197990665 0.09620892510217183 1.0 6
8 3 6.80820206651841 -5.154076532565586 2.5499517763639377 1.0 7
9 3 -2.4492373452001317 3.3193778799729827 -8.21930883975043 1.0 4
10 3 3.1313245416070137 6.377361219526556 -7.262239618297982 1.0 4
11 3 7.607093356303504 1.3996465599389398 -10.032874606963512 1.0 10
12 3 3.8827028362726437 4.427564444602793 -13.953289293052206 1.0 11
13 3 4.542804555934695 5.860399545861981 -22.171646522289848 1.0 12
20 3 4.3039366393688825 -0.1360884580131252 -0.323299294805192 1.0 1
21 3 0.1528841250311166 -6.901919423101392 -3.5256664680727074 1.0 20
22 3 -1.7080233438048298 -2.094399178536868 -3.6873118977224895 1.0 21
23 3 3.063100441066144 -5.912984193131915 -2.030901599632732 1.0 21
24 3 2.5660718106978058 -7.284437974920985 6.421814361202748 1.0 23
)";

} // namespace vorn::test
