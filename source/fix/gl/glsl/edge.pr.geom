#version 330 core
// A band around each segment (half-width umpp, halved unless both ends are marked), or a square
// around the first end when the segment is shorter than the half-width on the screen.
layout(lines) in;
layout(triangle_strip, max_vertices = 6) out;

uniform mat4 mProj;
uniform float umpp;

flat in int nid[];
flat in uint pr_cnt[];
flat out int nid0;
flat out uint pair;
flat out vec3 end0;
flat out vec3 end1;
flat out float half_width;
out vec2 vpos;

float g_hw;
uint g_pair;

void emit(vec3 cent, vec2 off)
{
    vec2 p = cent.xy + off * g_hw;
    gl_Position = mProj * vec4(p, cent.z, 1.0);
    vpos = p;
    nid0 = nid[0];
    pair = g_pair;
    end0 = gl_in[0].gl_Position.xyz;
    end1 = gl_in[1].gl_Position.xyz;
    half_width = g_hw;
    EmitVertex();
}

void main()
{
    vec3 cent0 = gl_in[0].gl_Position.xyz;
    vec3 cent1 = gl_in[1].gl_Position.xyz;
    g_pair = pr_cnt[0] | (pr_cnt[1] << 1);
    g_hw = g_pair == 3u ? umpp : 0.5 * umpp;
    vec2 d = cent1.xy - cent0.xy;
    float len = length(d);
    if (len < g_hw) {
        emit(cent0, vec2(-1.0, 1.0));
        emit(cent0, vec2(-1.0, -1.0));
        emit(cent0, vec2(1.0, 1.0));
        emit(cent0, vec2(1.0, -1.0));
    } else {
        vec2 u = d / len;
        vec2 v = vec2(-u.y, u.x);
        emit(cent1, u + v);
        emit(cent1, u - v);
        emit(cent0, u + v);
        emit(cent0, u - v);
        emit(cent0, -u + v);
        emit(cent0, -u - v);
    }
    EndPrimitive();
}
