#include "jpeg/trellis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "jpeg/annex_k_tables.h"
#include "jpeg/entropy_rates.h"

// What the AC search of one component needs besides the block: the rates
// and, per natural position, the step's reciprocal and the error weight.
struct TrellisAcPricing {
  const EntropyRates* rates;
  float inverseStep[64];
  float weight[64];
  // The largest difference between the bits of two AC symbols: a candidate
  // whose error exceeds the rounded value's by more can never be chosen.
  float bitSpread;
  // The fewest bits any AC symbol (with its extra bits) costs.
  float fewestBits;
  // TrellisSettings::roundingError.
  float roundingError;
};

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr int kMaxCandidates = 11;  // one per magnitude category of a 10-bit AC value
constexpr int kMaxAcMagnitude = 1023;
constexpr int kMaxDcMagnitude = 1024;
// The previous nonzero value is looked for among the last few candidates
// only: earlier ones almost never win and the search would grow with the
// square of the values in a block.
constexpr int kMaxPredecessors = 4;

// The AC values of one block. Candidates at a position are the rounded
// magnitude and the largest magnitude of each smaller category (1, 3, 7, ...):
// within one category the cost in bits is the same, so only the value nearest
// the coefficient can win there. Bounds keep the search short: a smaller
// candidate is dropped when its extra error exceeds any saving in bits, and
// the search for the previous nonzero value stops once the error of zeroing
// everything between exceeds the best cost already found (every path cost is
// at least zero), or after kMaxPredecessors candidates.
void TrellisBlockAc(const float* raw, const TrellisAcPricing& pricing, JCOEF* out) {
  // Per natural position, in loops the compiler runs in vectors: the
  // coefficient in steps, its rounded magnitude, the error of rounding it,
  // then the error weight (scaled by the block's rounding error, see
  // TrellisSettings::roundingError) and the error of zeroing it.
  float steps[64];
  float zeroCost[64];
  float weight[64];
  int nearest[64];
  int any = 0;
  float roundingError = 0;
  for (int n = 0; n < 64; ++n) {
    steps[n] = std::fabs(raw[n]) * pricing.inverseStep[n];
    nearest[n] = std::min(static_cast<int>(steps[n] + 0.5f), kMaxAcMagnitude);
  }
  for (int n = 1; n < 64; ++n) {
    const float off = steps[n] - static_cast<float>(nearest[n]);
    roundingError += off * off;
    any |= nearest[n];
  }
  const float scale = pricing.roundingError / (pricing.roundingError + roundingError);
  for (int n = 0; n < 64; ++n) {
    weight[n] = pricing.weight[n] * scale;
    zeroCost[n] = weight[n] * steps[n] * steps[n];
  }
  if (any == 0) {
    // Every AC value rounds to zero: the only path is the end of block.
    for (int n = 1; n < 64; ++n) out[n] = 0;
    return;
  }

  float zeroError[64];  // cumulative error of zeroing positions 1..k
  float pathCost[64];   // best cost with position k the last nonzero value
  int pathFrom[64];
  int pathValue[64];
  int live[64];
  int liveCount = 0;
  zeroError[0] = 0;
  pathCost[0] = 0;
  live[liveCount++] = 0;
  const float* acBits = pricing.rates->acBits.data();
  const float eob = acBits[0x00];
  const float zrl = acBits[0xF0];

  // The running sum stays in two registers (even and odd positions), so that
  // the additions do not wait on one another or on memory; the positions
  // whose value rounds to nonzero are collected without a branch, then
  // visited in order.
  float zeroEven = 0;
  float zeroOdd = 0;
  std::uint64_t nonzero = 0;
  for (int k = 1; k < 63; k += 2) {
    const int odd = AnnexK::kZigZagToNatural[k];
    const int even = AnnexK::kZigZagToNatural[k + 1];
    zeroOdd += zeroCost[odd];
    zeroError[k] = zeroEven + zeroOdd;
    zeroEven += zeroCost[even];
    zeroError[k + 1] = zeroEven + zeroOdd;
    nonzero |= static_cast<std::uint64_t>(nearest[odd] != 0) << k | static_cast<std::uint64_t>(nearest[even] != 0) << (k + 1);
  }
  zeroOdd += zeroCost[63];
  zeroError[63] = zeroEven + zeroOdd;
  nonzero |= static_cast<std::uint64_t>(nearest[63] != 0) << 63;

#if defined(__SSE2__)
  // The live positions a value may follow, newest first; lanes not yet
  // filled cost infinity and never win.
  __m128 windowCost = _mm_setr_ps(0.0f, kInfinity, kInfinity, kInfinity);
  __m128 windowZero = _mm_setzero_ps();
  __m128i windowFrom = _mm_setzero_si128();
  int windowFromScalar[kMaxPredecessors] = {0, 0, 0, 0};
#endif
  for (; nonzero != 0; nonzero &= nonzero - 1) {
    const int k = std::countr_zero(nonzero);
    const int n = AnnexK::kZigZagToNatural[k];
    const int rounded = nearest[n];
    const float x = steps[n];
    const float w = weight[n];

    int candidates[kMaxCandidates];
    float errors[kMaxCandidates];
    int sizes[kMaxCandidates];
    int candidateCount = 0;
    const int category = MagnitudeCategory(rounded);
    const float roundedError = w * (x - static_cast<float>(rounded)) * (x - static_cast<float>(rounded));
    candidates[candidateCount] = rounded;
    errors[candidateCount] = roundedError;
    sizes[candidateCount++] = category;
    for (int c = category - 1; c >= 1; --c) {
      const int value = (1 << c) - 1;
      const float error = w * (x - static_cast<float>(value)) * (x - static_cast<float>(value));
      if (error - roundedError > pricing.bitSpread) break;  // smaller values lie further still
      candidates[candidateCount] = value;
      errors[candidateCount] = error;
      sizes[candidateCount++] = c;
    }
#if defined(__SSE2__)
    // The last kMaxPredecessors live positions are priced side by side, one
    // per lane (lane 0 the newest), from windows kept in registers, with the
    // same additions in the same order as the scalar search below. That
    // search stops early where the bound proves that no older position can
    // cost strictly less than the best found; here those lanes are priced as
    // well, and they cannot win either (every term of a lane's cost is at
    // least its counterpart in the bound, and rounding keeps that order).
    // Ties go to the first lowest cost in the scalar search's order: the
    // newest lane, then the candidate first listed.
    const __m128 zeroed = _mm_sub_ps(_mm_set1_ps(zeroError[k - 1]), windowZero);
    const __m128i run = _mm_sub_epi32(_mm_set1_epi32(k - 1), windowFrom);
    const __m128 start = _mm_add_ps(_mm_add_ps(windowCost, zeroed),
                                    _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(run, 4)), _mm_set1_ps(zrl)));
    const float* runBits[kMaxPredecessors];
    for (int j = 0; j < kMaxPredecessors; ++j) runBits[j] = acBits + (((k - 1 - windowFromScalar[j]) & 15) << 4);
    // The rounded value first: every lane takes it, then a smaller value
    // replaces it only where it costs strictly less.
    __m128 laneBest = _mm_add_ps(
        _mm_add_ps(start, _mm_setr_ps(runBits[0][category], runBits[1][category], runBits[2][category], runBits[3][category])),
        _mm_set1_ps(roundedError));
    __m128i laneChoice = _mm_setzero_si128();
    for (int i = 1; i < candidateCount; ++i) {
      const int size = sizes[i];
      const __m128 bits = _mm_setr_ps(runBits[0][size], runBits[1][size], runBits[2][size], runBits[3][size]);
      const __m128 cost = _mm_add_ps(_mm_add_ps(start, bits), _mm_set1_ps(errors[i]));
      const __m128 better = _mm_cmplt_ps(cost, laneBest);
      laneBest = _mm_min_ps(cost, laneBest);
      laneChoice = _mm_or_si128(_mm_andnot_si128(_mm_castps_si128(better), laneChoice),
                                _mm_and_si128(_mm_castps_si128(better), _mm_set1_epi32(i)));
    }
    __m128 least = _mm_min_ps(laneBest, _mm_shuffle_ps(laneBest, laneBest, _MM_SHUFFLE(2, 3, 0, 1)));
    least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(1, 0, 3, 2)));
    const int lane = std::countr_zero(static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(laneBest, least))));
    alignas(16) int choices[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(choices), laneChoice);
    const float bestCost = _mm_cvtss_f32(least);
    const int bestFrom = windowFromScalar[lane];
    const int bestValue = candidates[choices[lane]];
#else
    const float leastError = roundedError;
    // The best so far is kept in registers and replaced by selects, not
    // branches: which candidate wins is unpredictable.
    float bestCost = kInfinity;
    int bestFrom = 0;
    int bestValue = rounded;
    const int oldest = liveCount > kMaxPredecessors ? liveCount - kMaxPredecessors : 0;
    for (int l = liveCount - 1; l >= oldest; --l) {
      const int from = live[l];
      const float zeroed = zeroError[k - 1] - zeroError[from];
      if (zeroed + pricing.fewestBits + leastError >= bestCost) break;
      const int run = k - from - 1;
      const float start = pathCost[from] + zeroed + static_cast<float>(run >> 4) * zrl;
      const float* runBits = acBits + ((run & 15) << 4);
      for (int i = 0; i < candidateCount; ++i) {
        const float cost = start + runBits[sizes[i]] + errors[i];
        const bool better = cost < bestCost;
        bestCost = better ? cost : bestCost;
        bestFrom = better ? from : bestFrom;
        bestValue = better ? candidates[i] : bestValue;
      }
    }
#endif
    pathCost[k] = bestCost;
    pathFrom[k] = bestFrom;
    pathValue[k] = bestValue;
    live[liveCount++] = k;
#if defined(__SSE2__)
    windowCost = _mm_move_ss(_mm_shuffle_ps(windowCost, windowCost, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(bestCost));
    windowZero = _mm_move_ss(_mm_shuffle_ps(windowZero, windowZero, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(zeroError[k]));
    windowFrom = _mm_shuffle_epi32(windowFrom, _MM_SHUFFLE(2, 1, 0, 0));
    windowFrom = _mm_castps_si128(_mm_move_ss(_mm_castsi128_ps(windowFrom), _mm_castsi128_ps(_mm_cvtsi32_si128(k))));
    for (int j = kMaxPredecessors - 1; j > 0; --j) windowFromScalar[j] = windowFromScalar[j - 1];
    windowFromScalar[0] = k;
#endif
  }

  float best = kInfinity;
  int last = 0;
  for (int l = 0; l < liveCount; ++l) {
    const int from = live[l];
    const float cost = pathCost[from] + (zeroError[63] - zeroError[from]) + (from < 63 ? eob : 0.0f);
    if (cost < best) {
      best = cost;
      last = from;
    }
  }
  for (int n = 1; n < 64; ++n) out[n] = 0;
  for (int k = last; k > 0; k = pathFrom[k]) {
    const int n = AnnexK::kZigZagToNatural[k];
    // The sign without a branch: signs of photographs' coefficients are random.
    const int negative = -static_cast<int>(raw[n] < 0);
    out[n] = static_cast<JCOEF>((pathValue[k] ^ negative) - negative);
  }
}

// The DC values of one row of blocks: each block may take the value below or
// above its coefficient; a Viterbi search over the row prices the differences.
// Ties go to the rounded values, so flat areas keep their exact level.
void TrellisRowDc(ComponentBlocks& comp, int row, const float* coefficients, const EntropyRates& rates, float weight,
                  int& previous) {
  const int width = comp.widthInBlocks;
  const float step = comp.step[0];
  struct State {
    int value;
    float cost;
  };
  std::vector<State> states(static_cast<std::size_t>(width) * 2);
  std::vector<int> from(static_cast<std::size_t>(width) * 2);
  for (int b = 0; b < width; ++b) {
    const float x = coefficients[static_cast<std::size_t>(b) * 64] / step;
    // Candidate 0 is the rounded value (halves away from zero, as the plain
    // quantiser does), candidate 1 its other neighbour; a tie keeps the rounded one.
    const int rounded = static_cast<int>(x < 0 ? -std::floor(-x + 0.5f) : std::floor(x + 0.5f));
    const int other = static_cast<float>(rounded) <= x ? rounded + 1 : rounded - 1;
    for (int s = 0; s < 2; ++s) {
      int value = s == 0 ? rounded : other;
      if (value > 1024) value = 1024;
      if (value < -1024) value = -1024;
      const float error = weight * (x - static_cast<float>(value)) * (x - static_cast<float>(value));
      State& state = states[static_cast<std::size_t>(b) * 2 + s];
      state.value = value;
      if (b == 0) {
        state.cost = error + rates.dcBits[static_cast<std::size_t>(MagnitudeCategory(value - previous))];
        from[static_cast<std::size_t>(b) * 2 + s] = 0;
        continue;
      }
      state.cost = kInfinity;
      for (int p = 0; p < 2; ++p) {
        const State& before = states[static_cast<std::size_t>(b - 1) * 2 + p];
        const float cost =
            before.cost + error + rates.dcBits[static_cast<std::size_t>(MagnitudeCategory(value - before.value))];
        if (cost < state.cost) {
          state.cost = cost;
          from[static_cast<std::size_t>(b) * 2 + s] = p;
        }
      }
    }
  }
  int s = states[static_cast<std::size_t>(width - 1) * 2 + 1].cost < states[static_cast<std::size_t>(width - 1) * 2].cost
              ? 1
              : 0;
  previous = states[static_cast<std::size_t>(width - 1) * 2 + s].value;
  for (int b = width - 1; b >= 0; --b) {
    const std::size_t block = static_cast<std::size_t>(row) * width + b;
    comp.quantised[block * 64] = static_cast<JCOEF>(states[static_cast<std::size_t>(b) * 2 + s].value);
    s = from[static_cast<std::size_t>(b) * 2 + s];
  }
}

}  // namespace

std::array<float, 4> ComponentErrorWeights(const jpeg_compress_struct& cinfo) {
  std::array<float, 4> weights{1.0f, 1.0f, 1.0f, 1.0f};
  if (cinfo.jpeg_color_space != JCS_YCbCr || cinfo.num_components != 3) return weights;
  int maxH = 1, maxV = 1;
  for (int ci = 0; ci < cinfo.num_components; ++ci) {
    maxH = std::max(maxH, cinfo.comp_info[ci].h_samp_factor);
    maxV = std::max(maxV, cinfo.comp_info[ci].v_samp_factor);
  }
  for (int ci = 1; ci < 3; ++ci) {
    const jpeg_component_info& comp = cinfo.comp_info[ci];
    const int pixelsPerSample = (maxH / std::max(comp.h_samp_factor, 1)) * (maxV / std::max(comp.v_samp_factor, 1));
    weights[static_cast<std::size_t>(ci)] = 1.25f * static_cast<float>(pixelsPerSample);
  }
  return weights;
}

TrellisQuantiser::TrellisQuantiser(const TrellisSettings& settings, const std::array<EntropyRates, 4>& rates)
    : settings_(settings), rates_(rates) {}

TrellisQuantiser::~TrellisQuantiser() = default;

// The error at a frequency counts per step and per the table's mean step
// (geometric mean of the AC steps): frequencies the table quantises coarsely
// tolerate more error, in proportion to their step.
void TrellisQuantiser::Prepare(const ComponentBlocks& comp, int component) {
  Component& state = components_[static_cast<std::size_t>(component)];
  const EntropyRates& rate = rates_[static_cast<std::size_t>(comp.entropyGroup & 3)];
  auto pricing = std::make_unique<TrellisAcPricing>();
  pricing->rates = &rate;
  double logMean = 0;
  for (int n = 1; n < 64; ++n) logMean += std::log(static_cast<double>(comp.step[static_cast<std::size_t>(n)])) / 63.0;
  const double mean = std::exp(logMean);
  const double componentWeight = settings_.componentWeight[static_cast<std::size_t>(component)];
  for (int n = 0; n < 64; ++n) {
    const float step = comp.step[static_cast<std::size_t>(n)];
    pricing->weight[n] = static_cast<float>(settings_.lambda * componentWeight * step / mean);
    pricing->inverseStep[n] = 1.0f / step;
  }
  float most = 0;
  float fewest = kInfinity;
  for (int run = 0; run < 16; ++run) {
    for (int size = 1; size <= 10; ++size) {
      const float bits = rate.acBits[static_cast<std::size_t>(run << 4 | size)];
      most = std::max(most, bits);
      fewest = std::min(fewest, bits);
    }
  }
  pricing->bitSpread = most - fewest;
  pricing->fewestBits = fewest;
  pricing->roundingError = settings_.roundingError;
  state.pricing = std::move(pricing);
  state.previousDc = 0;
}

void TrellisQuantiser::QuantiseRow(ComponentBlocks& comp, int component, int row, const float* coefficients) {
  if (component < 0 || component >= static_cast<int>(components_.size())) return;
  Component& state = components_[static_cast<std::size_t>(component)];
  if (row == 0 || !state.pricing) Prepare(comp, component);
  const TrellisAcPricing& pricing = *state.pricing;
  const std::size_t width = static_cast<std::size_t>(comp.widthInBlocks);
  JCOEF* out = comp.quantised.data() + static_cast<std::size_t>(row) * width * 64;
  for (std::size_t b = 0; b < width; ++b) TrellisBlockAc(coefficients + b * 64, pricing, out + b * 64);
  if (settings_.dc) {
    TrellisRowDc(comp, row, coefficients, *pricing.rates, settings_.lambda * settings_.dcWeight, state.previousDc);
    return;
  }
  for (std::size_t b = 0; b < width; ++b) {
    const float x = coefficients[b * 64] * pricing.inverseStep[0];
    const int magnitude = std::min(static_cast<int>(std::fabs(x) + 0.5f), kMaxDcMagnitude);
    out[b * 64] = static_cast<JCOEF>(x < 0 ? -magnitude : magnitude);
  }
}
