#version 440
// One direction of the tab bar's Gaussian blur (FrostedBackdrop.qml), run
// once across and once down over the quarter-size picture of the page.

layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;

layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 delta; // one texel along the blur's direction
    float sigma; // in texels
};

layout(binding = 1) uniform sampler2D source;

// Texels come in pairs, each read once between its two texels so that
// linear filtering weighs them: 2 * PAIRS + 1 reads cover 4 * PAIRS + 1
// texels.
const int PAIRS = 3;

void main()
{
    float k = -0.5 / (sigma * sigma);
    vec4 sum = texture(source, qt_TexCoord0);
    float total = 1.0;
    for (int i = 0; i < PAIRS; ++i) {
        float a = float(2 * i + 1);
        float wa = exp(k * a * a);
        float wb = exp(k * (a + 1.0) * (a + 1.0));
        float w = wa + wb;
        vec2 offset = delta * (a + wb / w);
        sum += w * (texture(source, qt_TexCoord0 + offset) + texture(source, qt_TexCoord0 - offset));
        total += 2.0 * w;
    }
    fragColor = sum / total * qt_Opacity;
}
