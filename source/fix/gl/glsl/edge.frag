#version 330 core
// A capsule with round ends along the segment: shaded in the group's colour when both ends are
// marked, else a translucent red with a gap in the middle; in pick mode the edge and the
// position along it.
flat in float vdist;
in vec2 vpos;
#ifdef PICK_MODE
flat in int nid0;
uniform uint edge_id;
layout(location = 0) out uint edgeId;
layout(location = 1) out int edgePos;
#else
flat in float refl;
flat in uint pair;
uniform vec3 colors[1];
layout(location = 0) out vec4 fragColor;
#endif

void main()
{
    float mx = max(abs(2.0 * vpos.x - vdist) - vdist, 0.0);
    if (mx * mx + 4.0 * vpos.y * vpos.y > 4.0)
        discard;
    float along = vdist > 0.0 ? vpos.x / vdist : 0.0;
#ifdef PICK_MODE
    edgeId = edge_id;
    edgePos = nid0 * 16 + int(clamp(along, 0.0, 1.0) * 16.0);
#else
    float shade = refl * (1.0 - vpos.y * vpos.y);
    vec4 color;
    if (pair == 3u)
        color = vec4(colors[0], 1.0);
    else
        color = vec4(1.0, 0.0, 0.0, abs(along - 0.5) < 0.3 ? 0.01 : 0.7);
    fragColor = vec4((0.6 + 0.4 * shade) * color.rgb, color.a);
#endif
}
