#version 330 core
// The full-screen quad of the image layer.
layout(location = 0) in vec2 p;

out vec2 clip;

void main()
{
    clip = p;
    gl_Position = vec4(p, 0.0, 1.0);
}
