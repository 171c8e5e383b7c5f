// The forward 8x8 DCT of the re-encoder's coefficient path: the orthonormal
// two-dimensional DCT-II, so that a coefficient is exactly the value that a
// JPEG quantisation table divides. Computed in single precision with the
// Arai-Agui-Nakajima factorisation (5 multiplications per 8 points) and one
// scale per output; the same result on every run. Pure functions; safe from
// any thread.
#pragma once

// samples: 64 level-shifted samples (value - 128), row by row.
// coefficients: 64 values in natural (row-major) order.
void ForwardDct8x8(const float* samples, float* coefficients);
