#version 440
// The blurred page scaled up to the tab bar's capsule and cut to its
// rounded shape, with an antialiased edge (FrostedBackdrop.qml).

layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec4 inner; // the capsule within the blurred picture: x, y, width, height in texture coordinates
    vec2 extent; // the capsule in device pixels
};

layout(binding = 1) uniform sampler2D source;

void main()
{
    // Distance from the capsule's edge (radius half its height), negative inside.
    float r = 0.5 * extent.y;
    vec2 q = abs((qt_TexCoord0 - 0.5) * extent) - (0.5 * extent - r);
    float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
    float coverage = clamp(0.5 - d, 0.0, 1.0);
    fragColor = texture(source, inner.xy + qt_TexCoord0 * inner.zw) * (coverage * qt_Opacity);
}
