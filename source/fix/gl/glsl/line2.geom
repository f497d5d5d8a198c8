#version 330 core
// A band one pixel wide around each segment, extended one pixel beyond both ends.
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform vec2 pixel_size; // normalised device units per pixel

void emit(vec4 p, vec2 off)
{
    gl_Position = vec4(p.xy / p.w + off * pixel_size, p.z / p.w, 1.0);
    EmitVertex();
}

void main()
{
    vec4 a = gl_in[0].gl_Position;
    vec4 b = gl_in[1].gl_Position;
    vec2 d = (b.xy / b.w - a.xy / a.w) / pixel_size; // in pixels
    float len = length(d);
    vec2 u = len < 0.01 ? vec2(1.0, 0.0) : d / len;
    vec2 v = 0.5 * vec2(-u.y, u.x);
    emit(a, -u + v);
    emit(a, -u - v);
    emit(b, u + v);
    emit(b, u - v);
    EndPrimitive();
}
