#version 330 core
// Faces seen head-on are nearly transparent, faces seen edge-on nearly opaque; back faces are
// dropped.
in vec3 normal;

uniform vec4 color;

layout(location = 0) out vec4 fColor;

void main()
{
    if (normal.z < 0.0)
        discard;
    fColor = vec4(color.rgb, 1.0 - 0.9999 * abs(normal.z));
}
