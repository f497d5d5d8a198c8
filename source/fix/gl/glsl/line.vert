#version 330 core
// Lines of fixed-point vertices (position only).
layout(location = 0) in ivec3 pos;

uniform ivec3 p0int;
uniform mat4 mView;

void main()
{
    gl_Position = mView * vec4(vec3(pos - p0int) / 1024.0, 1.0);
}
