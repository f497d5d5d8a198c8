#version 330 core
// Merges the three layers per pixel: the nearer of reconstruction and mesh (a mesh fades into
// the reconstruction behind it where it is nearly transparent), over the image drawn as white.
uniform sampler2D tex_edges_depth;
uniform sampler2D tex_edges_color;
uniform sampler2D tex_opaque_depth;
uniform sampler2D tex_opaque_color;
uniform sampler2D tex_volume0_depth;
uniform sampler2D tex_volume0_color;
uniform int volume_scale;
uniform ivec2 offset;

layout(location = 0) out vec4 fColor;

void main()
{
    ivec2 t = ivec2(gl_FragCoord.xy);
    float od = texelFetch(tex_opaque_depth, t, 0).r;
    vec4 oc = texelFetch(tex_opaque_color, t, 0);
    float ed = texelFetch(tex_edges_depth, t + offset, 0).r;
    vec4 ec = texelFetch(tex_edges_color, t + offset, 0);
    float v = texelFetch(tex_volume0_color, t / max(volume_scale, 1), 0).r;

    vec4 layer;
    float depth;
    if (ed < od || oc.a < 0.1) {
        layer = ec;
        depth = ed;
    } else {
        depth = od;
        float a = clamp((oc.a - 0.1) / 0.9, 0.0, 1.0);
        a *= a;
        layer = vec4(oc.rgb, 1.0) * a + ec * (1.0 - a);
    }
    float k = depth < 1.0 ? 1.0 : 0.0;
    float la = k * layer.a;
    fColor = vec4(layer.rgb * la + (1.0 - la) * v, la + (1.0 - la) * v);
}
