#version 330 core
// Edges: line strips of fixed-point vertices; bit 16 of the attribute word marks a vertex.
layout(location = 0) in ivec3 pos;
layout(location = 1) in uint misc;

uniform ivec3 pos_offset;
uniform mat4 mView;

flat out uint pr_cnt;
#ifdef PICK_MODE
flat out int nid;
#endif

void main()
{
    gl_Position = mView * vec4(vec3(pos - pos_offset) / 1024.0, 1.0);
    pr_cnt = (misc >> 16) & 1u;
#ifdef PICK_MODE
    nid = gl_VertexID;
#endif
}
