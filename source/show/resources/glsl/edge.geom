#version 330 core
// A link segment becomes a quad around it in the view plane, one radius wider at both ends;
// the fragment stage cuts the capsule out of it.
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform mat4 mProj;
uniform float thickness;

flat in uint vMisc[];
flat in uint vIndex[];

out vec2 vpos;
flat out float len;
flat out float refl;
flat out uint gMisc;

void corner(vec4 c, vec2 shift, vec2 p, float l, float f, uint m)
{
    gl_Position = mProj * vec4(c.xy + shift, c.z, 1.0);
    vpos = p;
    len = l;
    refl = f;
    gMisc = m;
    EmitVertex();
}

void main()
{
    vec4 c0 = gl_in[0].gl_Position;
    vec4 c1 = gl_in[1].gl_Position;
    vec2 e = (c1 - c0).xy;
    float l2 = dot(e, e);
    float r = float(vMisc[1] >> 16) * thickness;
    if (!(r > 0.0))
        return;
    vec2 d = l2 < 0.000001 ? vec2(r, 0.0) : e * r / sqrt(l2);
    vec2 n = vec2(-d.y, d.x);
    float l = dot(d, e) / (r * r);
    float z = c1.z - c0.z;
    float f = z * z + l2 > 0.0 ? l2 / (z * z + l2) : 1.0;
#ifdef PICK_MODE
    uint m = vIndex[0];
#else
    uint m = vMisc[1];
#endif
    corner(c0, -d + n, vec2(-1.0, 1.0), l, f, m);
    corner(c0, -d - n, vec2(-1.0, -1.0), l, f, m);
    corner(c1, d + n, vec2(l + 1.0, 1.0), l, f, m);
    corner(c1, d - n, vec2(l + 1.0, -1.0), l, f, m);
    EndPrimitive();
}
