#version 330 core
// A band of half-width umpp around each segment of the shape, extended by umpp at both ends.
layout(lines) in;
layout(triangle_strip, max_vertices = 6) out;

uniform mat4 mProj;
uniform float umpp;

flat out vec2 end0;
flat out vec2 end1;
out vec2 vpos;

void emit(vec3 cent, vec2 off, vec2 a, vec2 b)
{
    vec2 p = cent.xy + off * umpp;
    gl_Position = mProj * vec4(p, cent.z, 1.0);
    vpos = p;
    end0 = a;
    end1 = b;
    EmitVertex();
}

void main()
{
    vec3 cent0 = gl_in[0].gl_Position.xyz;
    vec3 cent1 = gl_in[1].gl_Position.xyz;
    vec2 d = cent1.xy - cent0.xy;
    float len = length(d);
    vec2 u = len > 0.0 ? d / len : vec2(1.0, 0.0);
    vec2 v = vec2(-u.y, u.x);
    emit(cent1, u + v, cent0.xy, cent1.xy);
    emit(cent1, u - v, cent0.xy, cent1.xy);
    emit(cent0, u + v, cent0.xy, cent1.xy);
    emit(cent0, u - v, cent0.xy, cent1.xy);
    emit(cent0, -u + v, cent0.xy, cent1.xy);
    emit(cent0, -u - v, cent0.xy, cent1.xy);
    EndPrimitive();
}
