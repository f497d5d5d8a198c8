#version 330 core
// The full-screen quad of the composition passes.
layout(location = 0) in vec3 pos;

void main()
{
    gl_Position = vec4(pos.xy, 0.0, 1.0);
}
