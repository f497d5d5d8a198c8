#version 330 core
// Surface meshes: fixed-point positions with a normal.
layout(location = 0) in ivec3 pos;
layout(location = 1) in vec3 norm;

uniform ivec3 pos_offset;
uniform mat4 mView;
uniform mat4 mProj;

out vec3 vnorm;

void main()
{
    gl_Position = mProj * mView * vec4(vec3(pos - pos_offset) / 1024.0, 1.0);
    vnorm = mat3(mView) * norm.zyx;
}
