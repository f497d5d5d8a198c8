#version 330 core
// Edges of the proofreading canvas: fixed-point vertices, bit 16 marks a vertex.
layout(location = 0) in ivec3 pos;
layout(location = 1) in uint misc;

uniform ivec3 p0int;
uniform mat4 mView;

flat out int nid;
flat out uint pr_cnt;

void main()
{
    gl_Position = mView * vec4(vec3(pos - p0int) / 1024.0, 1.0);
    nid = max(gl_VertexID, 0);
    pr_cnt = (misc >> 16) & 1u;
}
