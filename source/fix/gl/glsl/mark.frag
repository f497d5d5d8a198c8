#version 330 core
// Keeps the fragments within 2 umpp of the segment: the parameters t in [0, 1] with
// |end0 + t (end1 - end0) - vpos| <= 2 umpp must not be empty.
uniform vec3 color;
uniform float umpp;

flat in vec2 end0;
flat in vec2 end1;
in vec2 vpos;
layout(location = 0) out vec4 fragColor;

void main()
{
    vec2 d = end1 - end0;
    vec2 q = end0 - vpos;
    float r = 2.0 * umpp;
    float a = dot(d, d);
    float b = 2.0 * dot(d, q);
    float c = dot(q, q) - r * r;
    if (a <= 0.0) {
        if (c > 0.0)
            discard;
    } else {
        float disc = b * b - 4.0 * a * c;
        if (disc < 0.0)
            discard;
        float s = sqrt(disc);
        float t0 = (-b - s) / (2.0 * a);
        float t1 = (-b + s) / (2.0 * a);
        if (t1 < 0.0 || t0 > 1.0)
            discard;
    }
    fragColor = vec4(color, 1.0);
}
