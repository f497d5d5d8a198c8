#version 330 core
// Lines of float positions.
layout(location = 0) in vec3 pos;

uniform mat4 mProj;
uniform mat4 mView;

void main()
{
    gl_Position = mProj * mView * vec4(pos, 1.0);
}
