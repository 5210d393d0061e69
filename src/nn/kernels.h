// The heavy kernels behind conv_2d and depthwise_conv_2d, per instruction set. The vector ones run
// across output channels: each output's own sum keeps the scalar order, so the bits are the same.
#pragma once

#include <vector>

#include "nn/ops.h"

namespace portrayer::nn::detail {

// The instruction set `best` stands for on this processor.
Isa resolve(Isa isa);

void conv_2d_scalar(const float* in, Shape is, const float* ohwi, const float* bias, const Window& win, float* out,
                    Shape os);
void depthwise_conv_2d_scalar(const float* in, Shape is, const float* w, const float* bias, const Window& win,
                              float* out, Shape os);

// Convolution weights [Cout, KH, KW, Cin] rearranged to [KH, KW, Cin, Cout], so that a vector of
// output channels loads one tap's weights at once.
std::vector<float> pack_hwio(const float* ohwi, int cout, int kh, int kw, int cin);

#if defined(__x86_64__) || defined(__i386__)
void conv_2d_avx2(const float* in, Shape is, const float* ohwi, const float* hwio, const float* bias,
                  const Window& win, float* out, Shape os);
void depthwise_conv_2d_avx2(const float* in, Shape is, const float* w, const float* bias, const Window& win,
                            float* out, Shape os);
#endif

}  // namespace portrayer::nn::detail
