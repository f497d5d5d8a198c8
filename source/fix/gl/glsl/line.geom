#version 330 core
// A band of half-width umpp around each segment, extended by umpp beyond both ends.
layout(lines) in;
layout(triangle_strip, max_vertices = 6) out;

uniform mat4 mProj;
uniform float umpp;

void emit(vec3 cent, vec2 off)
{
    gl_Position = mProj * vec4(cent.xy + off * umpp, cent.z, 1.0);
    EmitVertex();
}

void main()
{
    vec3 a = gl_in[0].gl_Position.xyz / gl_in[0].gl_Position.w;
    vec3 b = gl_in[1].gl_Position.xyz / gl_in[1].gl_Position.w;
    vec3 cent0 = a.z <= b.z ? a : b;
    vec3 cent1 = a.z <= b.z ? b : a;
    vec2 d = cent1.xy - cent0.xy;
    float len = length(d);
    vec2 u = len < umpp ? vec2(1.0, 0.0) : d / len;
    vec2 v = vec2(-u.y, u.x);
    emit(cent1, u + v);
    emit(cent1, u - v);
    emit(cent0, u + v);
    emit(cent0, u - v);
    emit(cent0, -u + v);
    emit(cent0, -u - v);
    EndPrimitive();
}
