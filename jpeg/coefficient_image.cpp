#include "jpeg/coefficient_image.h"

#include <algorithm>
#include <cmath>

#include "jpeg/dct.h"

namespace {

// The largest magnitudes an 8-bit JPEG codes (DC 11 bits, AC 10 bits); a
// float conversion could otherwise step just past them.
constexpr int kMaxDcMagnitude = 1024;
constexpr int kMaxAcMagnitude = 1023;

bool IsColourConversion(const jpeg_compress_struct& cinfo) {
  return cinfo.in_color_space == JCS_RGB && cinfo.jpeg_color_space == JCS_YCbCr;
}

// One full-resolution plane of component `ci`, extended to paddedWidth x
// paddedHeight by repeating the last column and row, level-shifted.
void FillPlane(const jpeg_compress_struct& cinfo, const std::vector<JSAMPLE>& pixels, int ci, int paddedWidth,
               int paddedHeight, std::vector<float>& plane) {
  const int width = static_cast<int>(cinfo.image_width);
  const int height = static_cast<int>(cinfo.image_height);
  const int channels = cinfo.input_components;
  const bool convert = IsColourConversion(cinfo);
  plane.assign(static_cast<std::size_t>(paddedWidth) * paddedHeight, 0.0f);
  for (int y = 0; y < height; ++y) {
    const JSAMPLE* row = pixels.data() + static_cast<std::size_t>(y) * width * channels;
    float* out = plane.data() + static_cast<std::size_t>(y) * paddedWidth;
    for (int x = 0; x < width; ++x) {
      const JSAMPLE* px = row + static_cast<std::size_t>(x) * channels;
      float value;
      if (convert) {
        const float r = px[0], g = px[1], b = px[2];
        if (ci == 0) {
          value = 0.299f * r + 0.587f * g + 0.114f * b;
        } else if (ci == 1) {
          value = -0.168735892f * r - 0.331264108f * g + 0.5f * b + 128.0f;
        } else {
          value = 0.5f * r - 0.418687589f * g - 0.081312411f * b + 128.0f;
        }
      } else {
        value = px[ci];
      }
      out[x] = value - 128.0f;
    }
    for (int x = width; x < paddedWidth; ++x) out[x] = out[width - 1];
  }
  for (int y = height; y < paddedHeight; ++y) {
    std::copy_n(plane.data() + static_cast<std::size_t>(height - 1) * paddedWidth, paddedWidth,
                plane.data() + static_cast<std::size_t>(y) * paddedWidth);
  }
}

}  // namespace

bool CanTransformPicture(const jpeg_compress_struct& cinfo) {
  if (cinfo.data_precision != 8 || cinfo.image_width == 0 || cinfo.image_height == 0) return false;
  if (cinfo.num_components < 1 || cinfo.num_components > 4) return false;
  const bool same = cinfo.in_color_space == cinfo.jpeg_color_space && cinfo.input_components == cinfo.num_components &&
                    (cinfo.in_color_space == JCS_GRAYSCALE || cinfo.in_color_space == JCS_CMYK ||
                     cinfo.in_color_space == JCS_RGB || cinfo.in_color_space == JCS_YCbCr);
  const bool convert = IsColourConversion(cinfo) && cinfo.input_components == 3 && cinfo.num_components == 3;
  if (!same && !convert) return false;
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    const jpeg_component_info& comp = cinfo.comp_info[ci];
    if (comp.quant_tbl_no < 0 || comp.quant_tbl_no >= NUM_QUANT_TBLS) return false;
    if (cinfo.quant_tbl_ptrs[comp.quant_tbl_no] == nullptr) return false;
    if (comp.h_samp_factor < 1 || comp.v_samp_factor < 1) return false;
  }
  return true;
}

CoefficientImage TransformPicture(const jpeg_compress_struct& cinfo, const std::vector<JSAMPLE>& pixels) {
  int maxH = 1, maxV = 1;
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    maxH = std::max(maxH, cinfo.comp_info[ci].h_samp_factor);
    maxV = std::max(maxV, cinfo.comp_info[ci].v_samp_factor);
  }
  const int width = static_cast<int>(cinfo.image_width);
  const int height = static_cast<int>(cinfo.image_height);
  const int paddedWidth = (width + 8 * maxH - 1) / (8 * maxH) * (8 * maxH);
  const int paddedHeight = (height + 8 * maxV - 1) / (8 * maxV) * (8 * maxV);

  CoefficientImage image;
  image.components.resize(static_cast<std::size_t>(cinfo.num_components));
  std::vector<float> plane;
  std::vector<float> small;
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    const jpeg_component_info& comp = cinfo.comp_info[ci];
    ComponentBlocks& out = image.components[static_cast<std::size_t>(ci)];
    const JQUANT_TBL* table = cinfo.quant_tbl_ptrs[comp.quant_tbl_no];
    for (int k = 0; k < 64; ++k) out.step[static_cast<std::size_t>(k)] = table->quantval[k];
    out.entropyGroup = comp.ac_tbl_no;
    out.widthInBlocks = (width * comp.h_samp_factor + 8 * maxH - 1) / (8 * maxH);
    out.heightInBlocks = (height * comp.v_samp_factor + 8 * maxV - 1) / (8 * maxV);

    FillPlane(cinfo, pixels, ci, paddedWidth, paddedHeight, plane);
    // Downsampling by whole factors: the mean of each fx x fy box.
    const int fx = maxH / comp.h_samp_factor;
    const int fy = maxV / comp.v_samp_factor;
    const int planeWidth = paddedWidth / fx;
    const int planeHeight = paddedHeight / fy;
    const std::vector<float>* source = &plane;
    if (fx > 1 || fy > 1) {
      small.assign(static_cast<std::size_t>(planeWidth) * planeHeight, 0.0f);
      const float scale = 1.0f / static_cast<float>(fx * fy);
      for (int y = 0; y < planeHeight; ++y) {
        for (int x = 0; x < planeWidth; ++x) {
          float sum = 0;
          for (int dy = 0; dy < fy; ++dy) {
            const float* in = plane.data() + static_cast<std::size_t>(y * fy + dy) * paddedWidth + x * fx;
            for (int dx = 0; dx < fx; ++dx) sum += in[dx];
          }
          small[static_cast<std::size_t>(y) * planeWidth + x] = sum * scale;
        }
      }
      source = &small;
    }

    out.raw.resize(out.blockCount() * 64);
    out.quantised.assign(out.blockCount() * 64, 0);
    float block[64];
    for (int by = 0; by < out.heightInBlocks; ++by) {
      for (int bx = 0; bx < out.widthInBlocks; ++bx) {
        for (int y = 0; y < 8; ++y) {
          const float* in = source->data() + static_cast<std::size_t>(by * 8 + y) * planeWidth + bx * 8;
          std::copy_n(in, 8, block + 8 * y);
        }
        ForwardDct8x8(block, out.raw.data() + (static_cast<std::size_t>(by) * out.widthInBlocks + bx) * 64);
      }
    }
  }
  return image;
}

void QuantiseByRounding(CoefficientImage& image) {
  for (ComponentBlocks& comp : image.components) {
    const std::size_t count = comp.blockCount() * 64;
    for (std::size_t i = 0; i < count; ++i) {
      const float step = comp.step[i % 64];
      const float value = std::fabs(comp.raw[i]) / step + 0.5f;
      const int magnitude = std::min(static_cast<int>(value), i % 64 == 0 ? kMaxDcMagnitude : kMaxAcMagnitude);
      comp.quantised[i] = static_cast<JCOEF>(comp.raw[i] < 0 ? -magnitude : magnitude);
    }
  }
}
