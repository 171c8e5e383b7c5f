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

// The nearest integer of a value well inside +-2^22 (halves to even), in a
// form the compiler vectorises (adding 1.5 x 2^23 leaves no fraction bits).
//
// The colour conversion rounds Y, Cb and Cr to whole samples, as libjpeg's
// does. Most pictures the re-encoder sees were JPEG files: their RGB samples
// are the rounded conversion of whole Y, Cb and Cr samples, and rounding the
// way back restores those, without the RGB rounding noise that unrounded
// values keep. That noise costs bits and PSNR at high qualities (on the
// MATE photographs at quality 95, 2 % more bytes at 0.5 dB less PSNR).
inline float RoundToInteger(float v) {
  constexpr float kShift = 12582912.0f;  // 1.5 x 2^23
  return (v + kShift) - kShift;
}

// One row of the picture as full-resolution rows of every component,
// level-shifted and extended to paddedWidth by repeating the last column.
void ConvertRow(const jpeg_compress_struct& cinfo, const JSAMPLE* row, int paddedWidth, float* const* out) {
  const int width = static_cast<int>(cinfo.image_width);
  const int channels = cinfo.input_components;
  if (IsColourConversion(cinfo)) {
    // The samples are first spread over the three rows as R, G and B, then
    // converted in place: both loops run in vectors, which the interleaved
    // samples alone would not allow.
    float* __restrict luma = out[0];
    float* __restrict blue = out[1];
    float* __restrict red = out[2];
    for (int x = 0; x < width; ++x) {
      luma[x] = row[3 * x];
      blue[x] = row[3 * x + 1];
      red[x] = row[3 * x + 2];
    }
    for (int x = 0; x < width; ++x) {
      const float r = luma[x], g = blue[x], b = red[x];
      luma[x] = RoundToInteger(0.299f * r + 0.587f * g + 0.114f * b) - 128.0f;
      blue[x] = RoundToInteger(-0.168735892f * r - 0.331264108f * g + 0.5f * b);
      red[x] = RoundToInteger(0.5f * r - 0.418687589f * g - 0.081312411f * b);
    }
  } else {
    for (int ci = 0; ci < channels; ++ci) {
      float* plane = out[ci];
      for (int x = 0; x < width; ++x) plane[x] = static_cast<float>(row[x * channels + ci]) - 128.0f;
    }
  }
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    float* plane = out[ci];
    for (int x = width; x < paddedWidth; ++x) plane[x] = plane[width - 1];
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

bool TransformPicture(const jpeg_compress_struct& cinfo, SampleRows& rows, RowQuantiser& quantiser,
                      CoefficientImage* result) {
  const int components = cinfo.num_components;
  int maxH = 1, maxV = 1;
  for (int ci = 0; ci < components; ++ci) {
    maxH = std::max(maxH, cinfo.comp_info[ci].h_samp_factor);
    maxV = std::max(maxV, cinfo.comp_info[ci].v_samp_factor);
  }
  const int width = static_cast<int>(cinfo.image_width);
  const int height = static_cast<int>(cinfo.image_height);
  const int paddedWidth = (width + 8 * maxH - 1) / (8 * maxH) * (8 * maxH);
  const int paddedHeight = (height + 8 * maxV - 1) / (8 * maxV) * (8 * maxV);
  const int stripRows = 8 * maxV;

  CoefficientImage& image = *result;
  image.components.clear();
  image.components.resize(static_cast<std::size_t>(components));
  std::size_t widestRow = 0;
  for (int ci = 0; ci < components; ++ci) {
    const jpeg_component_info& comp = cinfo.comp_info[ci];
    ComponentBlocks& out = image.components[static_cast<std::size_t>(ci)];
    const JQUANT_TBL* table = cinfo.quant_tbl_ptrs[comp.quant_tbl_no];
    for (int k = 0; k < 64; ++k) out.step[static_cast<std::size_t>(k)] = table->quantval[k];
    out.entropyGroup = comp.ac_tbl_no;
    out.widthInBlocks = (width * comp.h_samp_factor + 8 * maxH - 1) / (8 * maxH);
    out.heightInBlocks = (height * comp.v_samp_factor + 8 * maxV - 1) / (8 * maxV);
    out.quantised.resize(out.blockCount() * 64);
    widestRow = std::max(widestRow, static_cast<std::size_t>(out.widthInBlocks) * 64);
  }

  // One row of MCUs at a time: every component's full-resolution strip, then
  // per component the strip downsampled (the mean of each fx x fy box) and cut
  // into blocks. The rows below the picture repeat its last row.
  std::vector<float> strips(static_cast<std::size_t>(components) * stripRows * paddedWidth);
  std::vector<float> small(static_cast<std::size_t>(stripRows) * paddedWidth);
  std::vector<float> coefficients(widestRow);
  float* rowPointers[4];
  float block[64];
  for (int top = 0; top < paddedHeight; top += stripRows) {
    for (int y = 0; y < stripRows; ++y) {
      for (int ci = 0; ci < components; ++ci) {
        rowPointers[ci] = strips.data() + (static_cast<std::size_t>(ci) * stripRows + y) * paddedWidth;
      }
      if (top + y < height) {
        const JSAMPLE* row = rows.NextRow();
        if (row == nullptr) return false;
        ConvertRow(cinfo, row, paddedWidth, rowPointers);
      } else {
        for (int ci = 0; ci < components; ++ci) std::copy_n(rowPointers[ci] - paddedWidth, paddedWidth, rowPointers[ci]);
      }
    }
    for (int ci = 0; ci < components; ++ci) {
      const jpeg_component_info& comp = cinfo.comp_info[ci];
      ComponentBlocks& out = image.components[static_cast<std::size_t>(ci)];
      const float* strip = strips.data() + static_cast<std::size_t>(ci) * stripRows * paddedWidth;
      const int fx = maxH / comp.h_samp_factor;
      const int fy = maxV / comp.v_samp_factor;
      const int planeWidth = paddedWidth / fx;
      const float* source = strip;
      if (fx == 2 && fy == 2) {
        for (int y = 0; y < stripRows / 2; ++y) {
          const float* upper = strip + static_cast<std::size_t>(2 * y) * paddedWidth;
          const float* lower = upper + paddedWidth;
          float* row = small.data() + static_cast<std::size_t>(y) * planeWidth;
          for (int x = 0; x < planeWidth; ++x) {
            row[x] = (upper[2 * x] + upper[2 * x + 1] + lower[2 * x] + lower[2 * x + 1]) * 0.25f;
          }
        }
        source = small.data();
      } else if (fx > 1 || fy > 1) {
        const float scale = 1.0f / static_cast<float>(fx * fy);
        for (int y = 0; y < stripRows / fy; ++y) {
          float* row = small.data() + static_cast<std::size_t>(y) * planeWidth;
          for (int x = 0; x < planeWidth; ++x) {
            float sum = 0;
            for (int dy = 0; dy < fy; ++dy) {
              const float* in = strip + static_cast<std::size_t>(y * fy + dy) * paddedWidth + x * fx;
              for (int dx = 0; dx < fx; ++dx) sum += in[dx];
            }
            row[x] = sum * scale;
          }
        }
        source = small.data();
      }
      const int firstBlockRow = top / stripRows * comp.v_samp_factor;
      for (int r = 0; r < comp.v_samp_factor; ++r) {
        const int by = firstBlockRow + r;
        if (by >= out.heightInBlocks) break;
        for (int bx = 0; bx < out.widthInBlocks; ++bx) {
          for (int y = 0; y < 8; ++y) {
            std::copy_n(source + static_cast<std::size_t>(r * 8 + y) * planeWidth + bx * 8, 8, block + 8 * y);
          }
          ForwardDct8x8(block, coefficients.data() + static_cast<std::size_t>(bx) * 64);
        }
        quantiser.QuantiseRow(out, ci, by, coefficients.data());
      }
    }
  }
  return true;
}

namespace {

class PixelRows : public SampleRows {
 public:
  PixelRows(const jpeg_compress_struct& cinfo, const std::vector<JSAMPLE>& pixels)
      : next_(pixels.data()),
        rowBytes_(static_cast<std::size_t>(cinfo.image_width) * static_cast<std::size_t>(cinfo.input_components)) {}
  const JSAMPLE* NextRow() override {
    const JSAMPLE* row = next_;
    next_ += rowBytes_;
    return row;
  }

 private:
  const JSAMPLE* next_;
  std::size_t rowBytes_;
};

}  // namespace

CoefficientImage TransformPicture(const jpeg_compress_struct& cinfo, const std::vector<JSAMPLE>& pixels,
                                  RowQuantiser& quantiser) {
  PixelRows rows(cinfo, pixels);
  CoefficientImage image;
  TransformPicture(cinfo, rows, quantiser, &image);
  return image;
}

void RoundingQuantiser::QuantiseRow(ComponentBlocks& comp, int, int row, const float* coefficients) {
  float inverseStep[64];
  int largest[64];
  for (int k = 0; k < 64; ++k) {
    inverseStep[k] = 1.0f / static_cast<float>(comp.step[static_cast<std::size_t>(k)]);
    largest[k] = k == 0 ? kMaxDcMagnitude : kMaxAcMagnitude;
  }
  JCOEF* out = comp.quantised.data() + static_cast<std::size_t>(row) * comp.widthInBlocks * 64;
  const std::size_t count = static_cast<std::size_t>(comp.widthInBlocks) * 64;
  for (std::size_t b = 0; b < count; b += 64) {
    for (int k = 0; k < 64; ++k) {
      const float raw = coefficients[b + k];
      const int magnitude = std::min(static_cast<int>(std::fabs(raw) * inverseStep[k] + 0.5f), largest[k]);
      out[b + k] = static_cast<JCOEF>(raw < 0 ? -magnitude : magnitude);
    }
  }
}
