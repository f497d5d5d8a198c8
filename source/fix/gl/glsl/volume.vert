#version 330 core
// The full-screen quad of the volume pass.
layout(location = 0) in vec3 pos;

out vec2 pos0;

void main()
{
    pos0 = pos.xy;
    gl_Position = vec4(pos.xy, 0.0, 1.0);
}
