#version 330 core
// A shaded disc in the group's colour; in pick mode the point buffer and the point's index.
in vec2 vpos;
#ifdef PICK_MODE
flat in int nid0;
uniform uint edge_id;
layout(location = 0) out uint edgeId;
layout(location = 1) out int edgePos;
#else
uniform vec3 colors[1];
layout(location = 0) out vec4 fragColor;
#endif

void main()
{
    float r2 = dot(vpos, vpos);
    if (r2 > 1.0)
        discard;
#ifdef PICK_MODE
    edgeId = edge_id;
    edgePos = nid0;
#else
    fragColor = vec4((0.6 + 0.4 * (1.0 - r2)) * colors[0], 1.0);
#endif
}
