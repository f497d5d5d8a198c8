#version 330 core
// Marker shapes of the proofreading canvas, around a fixed-point centre (w: size in pixels).
layout(location = 0) in vec3 pos;

uniform ivec4 center;
uniform ivec3 p0int;
uniform mat4 mView;
uniform mat4 mProj;
uniform float umpp;

void main()
{
    vec4 c = mView * vec4(vec3(center.xyz - p0int) / 1024.0, 1.0);
    gl_Position = mProj * vec4(c.xyz / c.w + pos * float(center.w) * umpp, 1.0);
}
