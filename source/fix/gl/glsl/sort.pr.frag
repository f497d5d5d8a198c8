#version 330 core
// Composes the edges layer and the opaque layer by depth over the volume image.
uniform sampler2D tex_edges_depth;
uniform sampler2D tex_edges_color;
uniform sampler2D tex_opaque_depth;
uniform sampler2D tex_opaque_color;
uniform sampler2D tex_volume0_color;

layout(location = 0) out vec4 fragColor;

void main()
{
    ivec2 px = ivec2(gl_FragCoord.xy);
    float d_edges = texelFetch(tex_edges_depth, px, 0).r;
    float d_opaque = texelFetch(tex_opaque_depth, px, 0).r;
    bool edges_front = d_edges < d_opaque;
    vec4 c0 = edges_front ? texelFetch(tex_edges_color, px, 0) : texelFetch(tex_opaque_color, px, 0);
    float front = edges_front ? d_edges : d_opaque;
    vec4 vol = texelFetch(tex_volume0_color, px, 0);
    vec3 color;
    float alpha;
    if (front < 1.0) {
        color = c0.rgb * c0.a + (1.0 - c0.a) * vol.rgb * vol.a;
        alpha = c0.a + (1.0 - c0.a) * vol.a;
    } else {
        color = vol.rgb * vol.a;
        alpha = vol.a;
    }
    fragColor = vec4(color, alpha);
}
