#version 330 core
// The full-screen quad of the composite pass.
layout(location = 0) in vec2 p;

void main()
{
    gl_Position = vec4(p, 0.0, 1.0);
}
