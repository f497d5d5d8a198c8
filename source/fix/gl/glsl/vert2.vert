#version 330 core
// Points: fixed-point vertices whose attribute word is the marker size in pixels.
layout(location = 0) in ivec3 pos;
layout(location = 1) in uint misc;

uniform ivec3 pos_offset;
uniform mat4 mView;

flat out uint size;
#ifdef PICK_MODE
flat out int nid;
#endif

void main()
{
    gl_Position = mView * vec4(vec3(pos - pos_offset) / 1024.0, 1.0);
    size = misc;
#ifdef PICK_MODE
    nid = gl_VertexID;
#endif
}
