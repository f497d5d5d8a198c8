#version 330 core
// A screen-aligned square around each point; the fragment stage cuts a disc out of it.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

uniform mat4 mProj;
uniform float thickness; // view units per pixel

flat in uint size[];
#ifdef PICK_MODE
flat in int nid[];
flat out int nid0;
#endif
out vec2 vpos;

void emit(vec3 cent, float r, vec2 v)
{
    gl_Position = mProj * vec4(cent.xy + v * r, cent.z, 1.0);
    vpos = v;
#ifdef PICK_MODE
    nid0 = nid[0];
#endif
    EmitVertex();
}

void main()
{
    vec3 cent = gl_in[0].gl_Position.xyz / gl_in[0].gl_Position.w;
    float radius = float(size[0]) * thickness;
    emit(cent, radius, vec2(-1.0, 1.0));
    emit(cent, radius, vec2(-1.0, -1.0));
    emit(cent, radius, vec2(1.0, 1.0));
    emit(cent, radius, vec2(1.0, -1.0));
    EndPrimitive();
}
