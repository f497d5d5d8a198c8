#version 330 core
// Composes the opaque and the surface layer by depth over the volume image.
uniform sampler2D tex_opaque_depth;
uniform sampler2D tex_opaque_color;
uniform sampler2D tex_surface_depth;
uniform sampler2D tex_surface_color;
uniform sampler2D tex_volume0_depth;
uniform sampler2D tex_volume0_color;

layout(location = 0) out vec4 fragColor;

void main()
{
    ivec2 px = ivec2(gl_FragCoord.xy);
    float d_opaque = texelFetch(tex_opaque_depth, px, 0).r;
    float d_surface = texelFetch(tex_surface_depth, px, 0).r;
    vec4 c_opaque = texelFetch(tex_opaque_color, px, 0);
    vec4 c_surface = texelFetch(tex_surface_color, px, 0);
    vec4 vol = texelFetch(tex_volume0_color, px, 0);
    bool opaque_front = d_opaque <= d_surface;
    vec4 c0 = opaque_front ? c_opaque : c_surface;
    vec4 c1 = opaque_front ? c_surface : c_opaque;
    float front = opaque_front ? d_opaque : d_surface;
    float a0 = c0.a;
    float alpha = a0 + c1.a * (1.0 - a0);
    vec3 color = a0 * c0.rgb + (alpha - a0) * c1.rgb;
    if (front < 1.0)
        color = color * a0 + (1.0 - a0) * vol.rgb * vol.a;
    else
        color = vol.rgb * vol.a;
    fragColor = vec4(alpha > 0.0 ? color / alpha : color, 1.0);
}
