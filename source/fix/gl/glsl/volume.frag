#version 330 core
// Maximum-intensity projection: marches the pixel's ray through the cube texture within the
// depth range zparsCube.xy (normalised device depth) in steps of zparsCube.z.
uniform sampler3D tex3d_cube;
uniform mat4 mrTex;  // view-centre-relative position to texture coordinates
uniform mat4 mrView; // inverse view
uniform mat4 mrProj; // inverse projection
uniform vec3 zparsCube;
uniform vec2 xfunc_cube;
uniform vec3 color_volume;

in vec2 pos0;
layout(location = 0) out vec4 fragColor;

// Narrows [lo, hi] to the depths z where a + z b >= 0; false when nothing is left.
bool clip(float a, float b, inout float lo, inout float hi)
{
    if (b == 0.0)
        return a >= 0.0;
    float z = -a / b;
    if (b > 0.0)
        lo = max(lo, z);
    else
        hi = min(hi, z);
    return lo <= hi;
}

void main()
{
    mat4 m = mrTex * mrView * mrProj;
    vec4 p0 = m * vec4(pos0, 0.0, 1.0);
    vec4 dp = m * vec4(0.0, 0.0, 1.0, 0.0);
    float lo = zparsCube.x;
    float hi = zparsCube.y;
    bool inside = true;
    for (int i = 0; i < 3; ++i) {
        // 0 <= p_i and p_i <= p_w, both in homogeneous coordinates
        inside = inside && clip(p0[i], dp[i], lo, hi);
        inside = inside && clip(p0.w - p0[i], dp.w - dp[i], lo, hi);
    }
    if (!inside || lo > hi)
        discard;
    float step = max(zparsCube.z, 1e-4);
    float best = -1.0;
    float best_z = lo;
    int n = int(min((hi - lo) / step, 8192.0));
    for (int i = 0; i <= n; ++i) {
        float z = lo + float(i) * step;
        vec4 p = p0 + z * dp;
        float v = texture(tex3d_cube, p.xyz / p.w).r;
        if (v > best) {
            best = v;
            best_z = z;
        }
    }
    gl_FragDepth = (best_z + 1.0) / 2.0;
    float lo_v = xfunc_cube.x;
    float hi_v = xfunc_cube.y;
    float alpha;
    if (best < lo_v)
        alpha = 0.0;
    else if (best > hi_v)
        alpha = 1.0;
    else if (hi_v == lo_v)
        alpha = 0.5;
    else
        alpha = (best - lo_v) / (hi_v - lo_v);
    fragColor = vec4(color_volume, alpha);
}
