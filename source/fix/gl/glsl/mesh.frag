#version 330 core
// Front faces only, more transparent the more they face the viewer.
uniform vec3 color;

in vec3 vnorm;
layout(location = 0) out vec4 fragColor;

void main()
{
    if (vnorm.z < 0.0)
        discard;
    float alpha = 1.0 - 0.9999 * abs(dot(vec3(0.0, 0.0, -1.0), vnorm));
    fragColor = vec4(color, alpha);
}
