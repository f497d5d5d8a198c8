#version 330 core
// Does not compile: the canvas must report the compiler's log instead of drawing.
layout(location = 0) in vec3 pos;
void main()
{
    gl_Position = vec4(pos, 1.0) * undefined_name;
}
