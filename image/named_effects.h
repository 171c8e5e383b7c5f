// The named effects of Image4.SetEffect and the pixel primitives they share
// with the layer styles. Every effect changes the engine's bitmap in place,
// keeps its size and reports nothing: a failure (no memory) leaves the image
// as far as the effect got.
//
// Effects run on the calling thread (the blur and the convolutions may use
// helper threads for lines, with the same result); the hue matrices are the
// only shared state and are built once.
#pragma once

#include <memory>

#include "image/base_image.h"
#include "image/image_param.h"
#include "platform/raster/bitmap.h"

namespace ImageObj {

using velk::raster::ARGB;
using velk::raster::Bitmap;

// Every pixel becomes colour; with keepAlpha each keeps its own alpha.
void FillBitmapColor(Bitmap& bitmap, ARGB colour, bool keepAlpha);
// source's pixels over destination of the same size.
void CopyBitmapPixels(const Bitmap& source, Bitmap& destination);
// layer drawn over target (source over) with its alpha scaled by opacity / 255.
void DrawLayerAlpha(Bitmap& target, const Bitmap& layer, int opacity);
// One source pixel over one base pixel, in integer arithmetic.
ARGB ComposeOver(ARGB base, ARGB source);

// A blend mode: the colour of one channel from base B and layer L.
using BlendMode = int (*)(int base, int layer);
int BlendMultiply(int b, int l);
int BlendColorDodge(int b, int l);
int BlendWhitening(int b, int l);
int BlendGlow(int b, int l);
// layer blended onto base through mode, at opacity 0..255.
void BlendLayer(Bitmap& base, const Bitmap& layer, int opacity, BlendMode mode);

// A copy of the bitmap, or null when memory runs out.
std::unique_ptr<Bitmap> CopyOf(const Bitmap& bitmap);

// The effects that other effects and the layer styles run on a bitmap.
void AdjustColor(Bitmap& bitmap, int contrast, int brightness, int saturation, int hue, int gamma);
void Negative(Bitmap& bitmap);
void GrayScale(Bitmap& bitmap);
void AutoLevel(Bitmap& bitmap, double lowPercent, double highPercent);

// The effect functions of the effect table.
void EffectAutoLevel(CBaseImage* image, IImageParam* params);
void EffectAutoContrast(CBaseImage* image, IImageParam* params);
void EffectAdjustColor(CBaseImage* image, IImageParam* params);
void EffectAdjustRgbColor(CBaseImage* image, IImageParam* params);
void EffectNegative(CBaseImage* image, IImageParam* params);
void EffectSepia(CBaseImage* image, IImageParam* params);
void EffectGaussianBlur(CBaseImage* image, IImageParam* params);
void EffectSharpen(CBaseImage* image, IImageParam* params);
void EffectSmooth(CBaseImage* image, IImageParam* params);
void EffectGrayScale(CBaseImage* image, IImageParam* params);
void EffectJitter(CBaseImage* image, IImageParam* params);
void EffectNoise(CBaseImage* image, IImageParam* params);
void EffectOilPainting(CBaseImage* image, IImageParam* params);
void EffectGlowingHot(CBaseImage* image, IImageParam* params);
void EffectSketch(CBaseImage* image, IImageParam* params);
void EffectWhitening(CBaseImage* image, IImageParam* params);

}  // namespace ImageObj
