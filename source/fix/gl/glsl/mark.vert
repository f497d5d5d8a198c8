#version 330 core
// Screen-aligned marker shapes: the shape vertex scaled to the marker size in pixels, around
// the marker centre (fixed point; w is the size).
layout(location = 0) in vec3 pos;

uniform ivec4 center;
uniform ivec3 p0int;
uniform mat4 mView;
uniform float umpp;

void main()
{
    vec4 c = mView * vec4(vec3(center.xyz - p0int) / 1024.0, 1.0);
    gl_Position = vec4(c.xyz / c.w + pos * float(center.w) * umpp, 1.0);
}
