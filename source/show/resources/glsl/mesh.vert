#version 330 core
// Mesh vertices: fixed-point positions like the graph's, and the packed normal, whose
// components arrive in reverse order (x is packed in the high bits).
layout(location = 0) in ivec3 pos;
layout(location = 1) in vec4 norm;

uniform ivec3 pos_offset;
uniform mat4 mView;
uniform mat4 mProj;

out vec3 normal;

void main()
{
    normal = mat3(mView) * norm.zyx;
    gl_Position = mProj * mView * vec4(vec3(pos - pos_offset) / 1024.0, 1.0);
}
