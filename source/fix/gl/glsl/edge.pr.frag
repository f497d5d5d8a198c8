#version 330 core
// The segment as a swept sphere of radius umpp: the fragment keeps the nearest surface point of
// the part of the segment within umpp of it, writes that depth, the pick outputs and a colour.
uniform mat4 mProj;
uniform float umpp;
uniform uint idx;
uniform vec3 color_edge[1];

flat in int nid0;
flat in uint pair;
flat in vec3 end0;
flat in vec3 end1;
flat in float half_width;
in vec2 vpos;

layout(location = 0) out uint edgeId;
layout(location = 1) out uint edgePos;
layout(location = 2) out vec4 fragColor;

void main()
{
    vec3 d = end1 - end0;
    vec2 q = end0.xy - vpos;
    float r2 = umpp * umpp;
    // |q + t d.xy|^2 <= r^2, that is A t^2 + B t + C' <= 0
    float A = dot(d.xy, d.xy);
    float B = 2.0 * dot(d.xy, q);
    float C = dot(q, q) - r2;
    float t0 = 0.0, t1 = 1.0;
    if (A <= 0.0) {
        if (C > 0.0)
            discard;
    } else {
        float disc = B * B - 4.0 * A * C;
        if (disc < 0.0)
            discard;
        float s = sqrt(disc);
        t0 = max((-B - s) / (2.0 * A), 0.0);
        t1 = min((-B + s) / (2.0 * A), 1.0);
        if (t0 > t1)
            discard;
    }
    // Height of the sphere around the point at t: sqrt(g(t)), g(t) = -A t^2 - B t - C'.
    float best_t = t0;
    float best = -1e30;
    float ts[4];
    ts[0] = t0;
    ts[1] = t1;
    ts[2] = t0;
    ts[3] = t0;
    float dz = d.z;
    float qa = 4.0 * A * (A + dz * dz);
    float qb = 4.0 * B * (A + dz * dz);
    float qc = B * B + 4.0 * dz * dz * C;
    if (qa > 0.0) {
        float disc = qb * qb - 4.0 * qa * qc;
        if (disc >= 0.0) {
            float s = sqrt(disc);
            ts[2] = clamp((-qb - s) / (2.0 * qa), t0, t1);
            ts[3] = clamp((-qb + s) / (2.0 * qa), t0, t1);
        }
    }
    for (int i = 0; i < 4; ++i) {
        float t = ts[i];
        float g = max(-(A * t * t + B * t + C), 0.0);
        float z = t * dz + end0.z + sqrt(g);
        if (z > best) {
            best = z;
            best_t = t;
        }
    }
    vec4 clip = mProj * vec4(vpos, best, 1.0);
    gl_FragDepth = (clip.z / clip.w + 1.0) / 2.0;
    edgeId = idx;
    edgePos = uint(nid0) * 16u + uint(clamp(best_t, 0.0, 1.0) * 16.0);
    bool near_marked = best_t < 0.5 ? (pair & 1u) != 0u : (pair & 2u) != 0u;
    vec3 color = near_marked ? color_edge[0] : vec3(1.0, 0.0, 0.0);
    float alpha = pair == 3u ? 1.0 : (abs(best_t - 0.5) < 0.3 ? 0.01 : 0.7);
    fragColor = vec4(color, alpha);
}
