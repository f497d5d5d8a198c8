#version 330 core
// Widens each segment into a screen-aligned quad; the fragment stage cuts a capsule out of it.
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform mat4 mProj;
uniform vec2 thickness; // (width factor of marked segments, view units per pixel)

flat in uint pr_cnt[];
#ifdef PICK_MODE
flat in int nid[];
flat out int nid0;
#else
flat out float refl;
flat out uint pair;
#endif
flat out float vdist;
out vec2 vpos;

float g_vdist, g_refl;
uint g_pair;

// Flat outputs are undefined after each EmitVertex, so every vertex writes them again.
void emit(vec3 cent, vec2 off, vec2 v)
{
    gl_Position = mProj * vec4(cent.xy + off, cent.z, 1.0);
    vpos = v;
    vdist = g_vdist;
#ifdef PICK_MODE
    nid0 = nid[0];
#else
    refl = g_refl;
    pair = g_pair;
#endif
    EmitVertex();
}

void main()
{
    vec3 cent0 = gl_in[0].gl_Position.xyz / gl_in[0].gl_Position.w;
    vec3 cent1 = gl_in[1].gl_Position.xyz / gl_in[1].gl_Position.w;
    vec3 dir = cent1 - cent0;
    float l2 = dot(dir.xy, dir.xy);
    g_pair = pr_cnt[0] | (pr_cnt[1] << 1);
    float radius = (g_pair != 3u ? 1.0 : thickness.x) * thickness.y;
    vec2 dir2 = l2 < 0.000001 ? vec2(1.0, 0.0) * radius : dir.xy * radius / sqrt(l2);
    g_vdist = dot(dir2, dir.xy) / (radius * radius);
    // A segment along the view axis has no screen length: it shades as one facing the viewer.
    float len2 = dir.z * dir.z + l2;
    g_refl = len2 > 0.0 ? l2 / len2 : 1.0;
    emit(cent0, vec2(-dir2.y - dir2.x, dir2.x - dir2.y), vec2(-1.0, 1.0));
    emit(cent0, vec2(dir2.y - dir2.x, -dir2.x - dir2.y), vec2(-1.0, -1.0));
    emit(cent1, vec2(-dir2.y + dir2.x, dir2.x + dir2.y), vec2(g_vdist + 1.0, 1.0));
    emit(cent1, vec2(dir2.y + dir2.x, -dir2.x + dir2.y), vec2(g_vdist + 1.0, -1.0));
    EndPrimitive();
}
