#version 330 core
// A node becomes a square of its radius around its view position; the fragment stage cuts
// the disc out of it.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

uniform mat4 mProj;
uniform float thickness;

flat in uint vMisc[];
flat in uint vIndex[];

out vec2 vpos;
flat out uint gMisc;

void corner(vec4 c, vec2 p, float r)
{
    gl_Position = mProj * vec4(c.xy + p * r, c.z, 1.0);
    vpos = p;
#ifdef PICK_MODE
    gMisc = vIndex[0];
#else
    gMisc = vMisc[0];
#endif
    EmitVertex();
}

void main()
{
    vec4 c = gl_in[0].gl_Position;
    float r = float(vMisc[0] >> 16) * thickness;
    corner(c, vec2(-1.0, 1.0), r);
    corner(c, vec2(-1.0, -1.0), r);
    corner(c, vec2(1.0, 1.0), r);
    corner(c, vec2(1.0, -1.0), r);
    EndPrimitive();
}
