#version 330 core
// Maximum-intensity projection: the ray through this pixel is clipped to the cube and marched
// in depth steps; the brightest sample goes through the contrast window.
in vec2 clip;

uniform sampler3D tex3d_cube;
uniform vec2 xfunc_cube;
uniform mat4 mrTexViewProj;
uniform vec3 zparsCube;
uniform vec3 color_volume;

layout(location = 0) out vec4 fColor;

void main()
{
    vec4 q = mrTexViewProj * vec4(clip, 0.0, 1.0);
    vec4 m = mrTexViewProj[2];
    float z0 = zparsCube.x;
    float z1 = zparsCube.y;
    for (int i = 0; i < 3; i++) {
        if (m[i] > 0.00001) {
            z0 = max(z0, -q[i] / m[i]);
            z1 = min(z1, (1.0 - q[i]) / m[i]);
        } else if (m[i] < -0.00001) {
            z1 = min(z1, -q[i] / m[i]);
            z0 = max(z0, (1.0 - q[i]) / m[i]);
        } else if (q[i] < 0.00001 || q[i] > 0.99999) {
            discard;
        }
    }
    if (z0 > z1)
        discard;
    float best = 0.0;
    bool first = true;
    for (float z = z0; z <= z1; z += zparsCube.z) {
        vec4 t = mrTexViewProj * vec4(clip, z, 1.0);
        float v = texture(tex3d_cube, t.xyz / t.w).r;
        if (first || v > best)
            best = v;
        first = false;
    }
    float a;
    float w = xfunc_cube.y - xfunc_cube.x;
    if (best < xfunc_cube.x)
        a = 0.0;
    else if (best > xfunc_cube.y)
        a = 1.0;
    else if (w < 0.00001)
        a = 0.5;
    else
        a = (best - xfunc_cube.x) / w;
    fColor = vec4(color_volume * a, 1.0);
}
