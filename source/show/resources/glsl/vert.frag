#version 330 core
// A shaded disc of radius 1 in the node's square.
in vec2 vpos;
flat in uint gMisc;

#ifdef PICK_MODE
uniform uint edge_id;
layout(location = 0) out uint edgeId;
layout(location = 1) out int edgePos;
#else
uniform vec3 colors[8];
layout(location = 0) out vec4 fColor;
#endif

void main()
{
    float q = dot(vpos, vpos);
    if (q > 1.0)
        discard;
#ifdef PICK_MODE
    edgeId = edge_id;
    edgePos = int(gMisc);
#else
    // Palette indices past the eighth entry are drawn grey.
    uint idx = gMisc & 0xFFFFu;
    vec3 c = idx < 8u ? colors[idx] : vec3(0.5);
    fColor = vec4(c * (0.6 + 0.4 * (1.0 - q)), 1.0);
#endif
}
