#version 330 core
// A shaded capsule with round caps of radius 1 (in radii) at both ends of the segment.
in vec2 vpos;
flat in float len;
flat in float refl;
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
    float m = max(abs(2.0 * vpos.x - len) - len, 0.0);
    if (m * m + 4.0 * vpos.y * vpos.y > 4.0)
        discard;
#ifdef PICK_MODE
    edgeId = edge_id;
    float t = len > 0.0 ? clamp(vpos.x / len, 0.0, 1.0) : 0.0;
    edgePos = int(gMisc) * 16 + int(t * 16.0);
#else
    // Palette indices past the eighth entry are drawn grey.
    uint idx = gMisc & 0xFFFFu;
    vec3 c = idx < 8u ? colors[idx] : vec3(0.5);
    fColor = vec4(c * (0.6 + 0.4 * refl * (1.0 - vpos.y * vpos.y)), 1.0);
#endif
}
