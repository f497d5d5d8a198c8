#version 330 core
// A marker with its pick outputs.
uniform uint idx;
uniform uint nid;
uniform vec3 color;

layout(location = 0) out uint edgeId;
layout(location = 1) out uint edgePos;
layout(location = 2) out vec4 fragColor;

void main()
{
    edgeId = idx;
    edgePos = nid;
    fragColor = vec4(color, 1.0);
}
