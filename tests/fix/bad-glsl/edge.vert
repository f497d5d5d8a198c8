#version 330 core
void main()
{
    gl_Position = undefined_name;
}
