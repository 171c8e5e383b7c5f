#include "image/color_matrix.h"

#include <cmath>

namespace ImageObj {

namespace {

// M x N over the first four columns; M's last column stays.
velk::raster::ColorMatrix Multiply(const velk::raster::ColorMatrix& m, const velk::raster::ColorMatrix& n) {
  velk::raster::ColorMatrix r = m;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) {
      float sum = 0;
      for (int k = 0; k < 5; ++k) sum += m.m[i][k] * n.m[k][j];
      r.m[i][j] = sum;
    }
  }
  return r;
}

struct HueMatrices {
  CColorMatrix p, q;
};

const HueMatrices& Hue() {
  static const HueMatrices hue = [] {
    HueMatrices h;
    h.p.Prepend(CColorMatrix::Rotation(45.0f, 2, 1));
    h.p.Append(CColorMatrix::Rotation(-35.0f, 0, 2));
    const float v[5] = {0.3086f, 0.6094f, 0.082f, 1.0f, 1.0f};
    float l[3];
    for (int j = 0; j < 3; ++j) {
      float sum = 0;
      for (int i = 0; i < 5; ++i) sum += v[i] * h.p.at(i, j);
      l[j] = sum;
    }
    CColorMatrix shear;
    shear.at(0, 2) = l[0] / l[2];
    shear.at(1, 2) = l[1] / l[2];
    h.p.Append(shear);
    CColorMatrix unshear;
    unshear.at(0, 2) = -l[0] / l[2];
    unshear.at(1, 2) = -l[1] / l[2];
    h.q = unshear;
    h.q.Append(CColorMatrix::Rotation(35.0f, 0, 2));
    h.q.Append(CColorMatrix::Rotation(-45.0f, 2, 1));
    return h;
  }();
  return hue;
}

}  // namespace

CColorMatrix::CColorMatrix() : m_(velk::raster::ColorMatrix::Identity()) {}

CColorMatrix CColorMatrix::Diagonal(float r, float g, float b, float a, float w) {
  CColorMatrix c;
  c.at(0, 0) = r;
  c.at(1, 1) = g;
  c.at(2, 2) = b;
  c.at(3, 3) = a;
  c.at(4, 4) = w;
  return c;
}

void CColorMatrix::Append(const CColorMatrix& n) { m_ = Multiply(m_, n.m_); }

void CColorMatrix::Prepend(const CColorMatrix& n) {
  // N x M over the first four columns; M's last column stays.
  velk::raster::ColorMatrix r = Multiply(n.m_, m_);
  for (int i = 0; i < 5; ++i) r.m[i][4] = m_.m[i][4];
  m_ = r;
}

void CColorMatrix::Translate(float r, float g, float b, float a) {
  CColorMatrix t;
  t.at(4, 0) = r;
  t.at(4, 1) = g;
  t.at(4, 2) = b;
  t.at(4, 3) = a;
  Append(t);
}

void CColorMatrix::SetSaturation(float s) {
  const float t = 1 - s;
  const float w[3] = {0.3086f, 0.6094f, 0.082f};
  CColorMatrix c;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) c.at(i, j) = t * w[i] + (i == j ? s : 0.0f);
  }
  Append(c);
}

CColorMatrix CColorMatrix::Rotation(float degrees, int a, int b) {
  const float radians = degrees * static_cast<float>(M_PI / 180.0);
  CColorMatrix c;
  c.at(a, a) = c.at(b, b) = std::cos(radians);
  c.at(b, a) = std::sin(radians);
  c.at(a, b) = -std::sin(radians);
  return c;
}

void CColorMatrix::RotateHue(float degrees) {
  const HueMatrices& hue = Hue();
  Append(hue.p);
  Append(Rotation(degrees, 1, 0));
  Append(hue.q);
}

}  // namespace ImageObj
