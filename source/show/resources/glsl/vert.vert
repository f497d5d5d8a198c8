#version 330 core
// Node vertices: the view position of each node, computed from the integer offset to
// the view centre so that large coordinates keep their precision. The misc word carries the
// palette index (bits 0-15) and the size (bits 16-31); the pick variant also needs the index
// of the vertex.
layout(location = 0) in ivec3 pos;
layout(location = 1) in uint misc;

uniform ivec3 pos_offset;
uniform mat4 mView;

flat out uint vMisc;
flat out uint vIndex;

void main()
{
    gl_Position = mView * vec4(vec3(pos - pos_offset) / 1024.0, 1.0);
    vMisc = misc;
    vIndex = uint(gl_VertexID);
}
