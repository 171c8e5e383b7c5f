#include "jpeg/trellis.h"

#include <cmath>
#include <limits>

#include "jpeg/annex_k_tables.h"
#include "jpeg/entropy_rates.h"

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr int kMaxCandidates = 11;  // one per magnitude category of a 10-bit AC value

// The AC values of one block. Candidates at a position are the rounded
// magnitude and the largest magnitude of each smaller category (1, 3, 7, ...):
// within one category the cost in bits is the same, so only the value nearest
// the coefficient can win there.
void TrellisBlockAc(const float* raw, const std::uint16_t* step, const float* weight, const EntropyRates& rates,
                    JCOEF* out) {
  float zeroError[64];  // cumulative error of zeroing positions 1..k
  float pathCost[64];   // best cost with position k the last nonzero value
  int pathFrom[64];
  int pathValue[64];
  int live[64];
  int liveCount = 0;
  zeroError[0] = 0;
  pathCost[0] = 0;
  live[liveCount++] = 0;
  const float eob = rates.acBits[0x00];
  const float zrl = rates.acBits[0xF0];

  for (int k = 1; k < 64; ++k) {
    const int n = AnnexK::kZigZagToNatural[k];
    const float x = std::fabs(raw[n]) / static_cast<float>(step[n]);  // in steps
    const float w = weight[n];
    zeroError[k] = zeroError[k - 1] + w * x * x;
    pathCost[k] = kInfinity;
    int rounded = static_cast<int>(x + 0.5f);
    if (rounded > 1023) rounded = 1023;
    if (rounded == 0) continue;

    int candidates[kMaxCandidates];
    int candidateCount = 0;
    const int category = MagnitudeCategory(rounded);
    for (int c = 1; c < category; ++c) candidates[candidateCount++] = (1 << c) - 1;
    candidates[candidateCount++] = rounded;

    for (int i = 0; i < candidateCount; ++i) {
      const int value = candidates[i];
      const float error = w * (x - static_cast<float>(value)) * (x - static_cast<float>(value));
      const int size = MagnitudeCategory(value);
      for (int l = 0; l < liveCount; ++l) {
        const int from = live[l];
        const int run = k - from - 1;
        const float bits = static_cast<float>(run >> 4) * zrl + rates.acBits[static_cast<std::size_t>((run & 15) << 4 | size)];
        const float cost = pathCost[from] + (zeroError[k - 1] - zeroError[from]) + bits + error;
        if (cost < pathCost[k]) {
          pathCost[k] = cost;
          pathFrom[k] = from;
          pathValue[k] = value;
        }
      }
    }
    live[liveCount++] = k;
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
  for (int k = 1; k < 64; ++k) out[AnnexK::kZigZagToNatural[k]] = 0;
  for (int k = last; k > 0; k = pathFrom[k]) {
    const int n = AnnexK::kZigZagToNatural[k];
    out[n] = static_cast<JCOEF>(raw[n] < 0 ? -pathValue[k] : pathValue[k]);
  }
}

// The DC values of one row of blocks: each block may take the value below or
// above its coefficient; a Viterbi search over the row prices the differences.
// Ties go to the rounded values, so flat areas keep their exact level.
void TrellisRowDc(ComponentBlocks& comp, int row, const EntropyRates& rates, float weight, int& previous) {
  const int width = comp.widthInBlocks;
  const float step = comp.step[0];
  struct State {
    int value;
    float cost;
  };
  std::vector<State> states(static_cast<std::size_t>(width) * 2);
  std::vector<int> from(static_cast<std::size_t>(width) * 2);
  for (int b = 0; b < width; ++b) {
    const std::size_t block = static_cast<std::size_t>(row) * width + b;
    const float x = comp.raw[block * 64] / step;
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

void TrellisPass(CoefficientImage& image, const std::array<EntropyRates, 4>& rates, const TrellisSettings& settings) {
  for (ComponentBlocks& comp : image.components) {
    const EntropyRates& rate = rates[static_cast<std::size_t>(comp.entropyGroup & 3)];
    // The error at a frequency counts per step and per the table's mean step
    // (geometric mean of the AC steps): frequencies the table quantises
    // coarsely tolerate more error, in proportion to their step.
    float weight[64];
    double logMean = 0;
    for (int n = 1; n < 64; ++n) logMean += std::log(static_cast<double>(comp.step[static_cast<std::size_t>(n)])) / 63.0;
    const double mean = std::exp(logMean);
    for (int n = 0; n < 64; ++n) {
      weight[n] = static_cast<float>(settings.lambda * comp.step[static_cast<std::size_t>(n)] / mean);
    }
    for (std::size_t b = 0; b < comp.blockCount(); ++b) {
      TrellisBlockAc(comp.raw.data() + b * 64, comp.step.data(), weight, rate, comp.quantised.data() + b * 64);
    }
    if (settings.dc) {
      int previous = 0;
      for (int row = 0; row < comp.heightInBlocks; ++row) TrellisRowDc(comp, row, rate, settings.lambda * settings.dcWeight, previous);
    }
  }
}

}  // namespace

void TrellisQuantise(CoefficientImage& image, const TrellisSettings& settings) {
  for (int pass = 0; pass < settings.passes; ++pass) {
    const std::array<EntropyRates, 4> rates = MeasureEntropyRates(image);
    TrellisPass(image, rates, settings);
  }
}
