// CColorMatrix: the 5 x 5 colour matrices of the named effects, with the
// operations that build the "adjust-color" matrix (translation, saturation,
// hue rotation). Row vectors (red, green, blue, alpha, 1); appending N is
// M = M x N, prepending is M = N x M; only the first four columns of a
// product are computed and the last column of M stays.
//
// The hue matrices are built once per process on first use (a function-local
// static, complete before any thread sees it); everything else is a value.
#pragma once

#include "platform/raster/draw.h"

namespace ImageObj {

class CColorMatrix {
 public:
  CColorMatrix();  // identity
  static CColorMatrix Diagonal(float r, float g, float b, float a, float w);

  float& at(int row, int col) { return m_.m[row][col]; }
  float at(int row, int col) const { return m_.m[row][col]; }
  const velk::raster::ColorMatrix& raw() const { return m_; }

  void Append(const CColorMatrix& n);
  void Prepend(const CColorMatrix& n);

  void Translate(float r, float g, float b, float a);
  void SetSaturation(float s);
  void RotateHue(float degrees);
  // Identity with cells (a,a) = (b,b) = cos, (b,a) = sin, (a,b) = -sin.
  static CColorMatrix Rotation(float degrees, int a, int b);

 private:
  velk::raster::ColorMatrix m_;
};

}  // namespace ImageObj
