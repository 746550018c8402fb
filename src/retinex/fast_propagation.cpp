#include "retinex/fast_propagation.h"

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "retinex/fast_row_kernels.h"
#include "retinex/fast_update_formula.h"
#include "retinex/plane_row_lookup.h"

namespace retinex::fast {
namespace {

// A sweep keeps per level about five rows of floats in flight (three ring rows of estimates, and a
// plane row widened to double or two rows of differences); this budget keeps them in a core's
// second-level cache.
constexpr std::size_t kSweepBudgetBytes = 768 * 1024;
// At most 8 pairs of passes a sweep: comparing from differences in single precision needs the
// estimates' grid to leave room for all the passes of a sweep (fast_update_formula.h), which for
// photographs holds up to about 9 to 11 pairs. Longer sweeps read the picture less often but lose
// it: 32 repetitions at 597x388 took 28.2 ms in sweeps of 16 pairs and 20.8 ms in sweeps of 8.
constexpr std::int32_t kMaxLevels = 8;

// Rows at most this wide are swept row by row, all levels of a row at once; wider ones step by
// step, one row of each level per step (see PieceSweep::Run). Measured on two cores with 8
// levels: row by row was 7-9 % faster for rows of 1200 and 4-9 % for 2000, and 5-7 % slower for
// 3000 and 4000 (two plane rows of doubles then no longer fit the first-level cache beside the
// rows being written).
constexpr std::int32_t kWidestRowSweptRowByRow = 2048;

bool SweptRowByRow(std::int64_t width) { return width <= kWidestRowSweptRowByRow; }

std::int32_t LevelsForWidth(std::int32_t width) {
  const std::size_t rowBytes = static_cast<std::size_t>(std::max(width, 1)) * sizeof(float);
  const std::size_t levels = kSweepBudgetBytes / (5 * rowBytes);
  return static_cast<std::int32_t>(std::clamp<std::size_t>(levels, 2, kMaxLevels));
}

// Whether every entry of the table is a finite multiple of 2^-26, the grid on which the fast
// halving's exactness rests (fast_update_formula.h). The logarithm tables always are; anything
// else is propagated with the exact halving throughout.
TableRange RangeOf(const LookupTable& table) {
  const auto [low, high] = std::minmax_element(table.begin(), table.end());
  return TableRange{static_cast<double>(*high) - static_cast<double>(*low),
                    std::max(std::fabs(static_cast<double>(*low)), std::fabs(static_cast<double>(*high)))};
}

bool TableOnGrid(const LookupTable& table) {
  for (const float v : table) {
    if (!std::isfinite(v)) return false;
    const double scaled = std::ldexp(static_cast<double>(v), 26);
    if (scaled != std::trunc(scaled)) return false;
  }
  return true;
}

std::int32_t Magnitude(std::int32_t shift) { return shift < 0 ? -shift : shift; }

// The rows of one class in chain order: chain row k is picture row first + k * step. The vertical
// partner of chain row k is chain row k - 1, for either sign of the shift.
struct Chain {
  std::int64_t first = 0;
  std::int64_t step = 0;
  std::int64_t length = 0;
};

Chain ChainOfClass(std::int32_t shift, std::int32_t height, std::int32_t rowClass) {
  const std::int64_t distance = Magnitude(shift);
  Chain chain;
  chain.length = (std::int64_t{height} - 1 - rowClass) / distance + 1;
  if (shift > 0) {  // partner above: top row first
    chain.first = rowClass;
    chain.step = distance;
  } else {  // partner below: bottom row first
    chain.first = rowClass + (chain.length - 1) * distance;
    chain.step = -distance;
  }
  return chain;
}

// The number of pairs of passes in sweep `sweep` of a scale: the scale's pairs shared out as evenly
// as possible over the fewest sweeps of at most `levelsCap` pairs.
std::int32_t SweepCount(std::int32_t iteration, std::int32_t levelsCap) {
  return iteration <= 0 ? 0 : (iteration - 1) / levelsCap + 1;
}
std::int32_t LevelsOfSweep(std::int32_t iteration, std::int32_t sweeps, std::int32_t sweep) {
  return iteration / sweeps + (sweep < iteration % sweeps ? 1 : 0);
}

// Where piece `piece` of `pieces` starts in a chain of `length` rows swept `levels` pairs at a time.
// Every piece but the first also recomputes its halo, about (levels - 1) / 2 rows' worth of work,
// so it is given that many rows fewer, and the threads finish together.
std::int64_t PieceStart(std::int64_t piece, std::int64_t pieces, std::int64_t length,
                        std::int32_t levels) {
  if (piece <= 0) return 0;
  if (piece >= pieces) return length;
  const double halo = (levels - 1) / 2.0;
  const double first = (static_cast<double>(length) + static_cast<double>(pieces - 1) * halo) / pieces;
  const auto start = static_cast<std::int64_t>(piece * first - static_cast<double>(piece - 1) * halo + 0.5);
  return std::clamp<std::int64_t>(start, 0, length);
}

// The first failing value of a channel so far: the one with the smallest pixel index.
void RecordFailure(ChannelBytes& outcome, std::mutex& lock, std::size_t index, float value) {
  const std::lock_guard<std::mutex> guard(lock);
  if (index < outcome.firstFailing) {
    outcome.firstFailing = index;
    outcome.failingValue = value;
  }
}

// In the channel's first sweep, plane rows come from the bytes; in its last, results go to bytes.
// Without a plane array, every sweep makes its plane rows from the bytes.
struct SweepEnds {
  const ChannelTransforms* forward = nullptr;  // make the plane rows from the bytes
  const PlaneRowLookup* lookup = nullptr;      // the lookup table widened to double (no plane array)
  const ChannelTransforms* back = nullptr;     // last sweep: back-transform the results
  std::mutex* failureLock = nullptr;
  bool exactHalving = false;                   // the average's form (fast_update_formula.h)
  bool fromDifferences = false;                // compare from differences (fast_update_formula.h)
  // Where the sweep records the smallest nonzero and the largest magnitude of the estimates it
  // leaves (as bits), or null when there is no sweep after it.
  std::atomic<std::uint32_t>* smallestLeft = nullptr;
  std::atomic<std::uint32_t>* largestLeft = nullptr;
};

// Folds `bits` into the smallest nonzero magnitude recorded so far (0 means none yet).
void RecordSmallest(std::atomic<std::uint32_t>& smallest, std::uint32_t bits) {
  if (bits == 0) return;
  std::uint32_t seen = smallest.load();
  while ((seen == 0 || bits < seen) && !smallest.compare_exchange_weak(seen, bits)) {
  }
}

// Folds `bits` into the largest magnitude recorded so far.
void RecordLargest(std::atomic<std::uint32_t>& largest, std::uint32_t bits) {
  std::uint32_t seen = largest.load();
  while (bits > seen && !largest.compare_exchange_weak(seen, bits)) {
  }
}

// One piece [a, b) of one chain through `levels` pairs of passes at once.
class PieceSweep {
 public:
  PieceSweep(const PropagationPlan& plan, std::int32_t shift, std::int32_t levels, Chain chain,
             std::int64_t a, std::int64_t b, float* plane, float* estimates,
             const float* halo, const std::uint8_t* haloBytes, const float* twos, float* scratch,
             double* planeRows, float* planeValues, float* differences, const SweepEnds& ends)
      : width_(plan.width),
        pitch_(plan.pitch),
        shift_(shift),
        levels_(levels),
        chain_(chain),
        a_(a),
        b_(b),
        haloRows_(std::min<std::int64_t>(levels, a)),
        plane_(plane),
        estimates_(estimates),
        halo_(halo),
        haloBytes_(haloBytes),
        twos_(twos),
        afterVertical_(scratch),
        finalRow_(scratch + pitch_),
        rings_(scratch + 2 * pitch_),
        planeRows_(planeRows),
        planeValues_(planeValues),
        differences_(differences),
        rowByRow_(SweptRowByRow(plan.width)),
        ends_(ends) {}

  // Level i (the estimates after i pairs) is computed for chain rows [FirstRow(i), b): it needs
  // level i - 1 of rows k and k - 1. In the last sweep the results are not stored but
  // back-transformed row by row.
  void Run() {
    if (rowByRow_ && ends_.fromDifferences && RowLevelsGoTogether(shift_)) {
      RunInPlace();
    } else if (rowByRow_) {
      RunRowByRow();
    } else {
      RunStepByStep();
    }
    if (ends_.smallestLeft != nullptr) {
      RecordSmallest(*ends_.smallestLeft, left_.smallestNonzero);
      RecordLargest(*ends_.largestLeft, left_.largest);
    }
  }

 private:
  // The rows go in order, and row k gets all its levels at once, 2 to the top, after level 1 of
  // row k + 1: every level then reads one row it has just written and one from the row before,
  // and the two plane rows it needs are the same for every level, so they stay in the
  // first-level cache. Level 1 runs a row ahead so that the top level may overwrite row k of the
  // estimates (level 0) once level 1 of rows k and k + 1 has read it. With a single level, that
  // level is the top one: its rows go through the ring and land in the estimates one row later.
  // The plane rows are widened to double when they enter, a row ahead, into a ring of three.
  void RunRowByRow() {
    const std::int64_t first = FirstRow(1);
    if (first >= 1) MakePlaneRow(first - 1);
    EnterRow(first);
    Compute(1, first);
    for (std::int64_t k = first; k < b_; ++k) {
      if (k + 1 < b_) {
        EnterRow(k + 1);
        Compute(1, k + 1);
      }
      if (levels_ == 1) {
        if (ends_.back == nullptr) CopyRow(EstimatesRow(k), RingRow(1, k));
        continue;
      }
      for (std::int32_t level = 2; level <= levels_; ++level) {
        if (k >= FirstRow(level)) Compute(level, k);
      }
    }
  }

  // Row by row, each level keeping only its row before the one being worked on, when the row
  // kernel takes a row's levels together (comparing from differences, RowLevelsGoTogether). Row k
  // gets all the levels it is due at once: level l reads its vertical partner, row k - 1 of level
  // l - 1, from ring row l - 1 and leaves its own input there, row k of level l - 1, for row k + 1.
  // At the piece's first row level 1's partner comes from the estimates before the sweep (the
  // halo, or the twos). The top level's results go to the estimates, which only level 1 of the
  // same row reads, earlier (or to the back transform); at a row of the halo, where the higher
  // levels have not begun, the highest begun level's results go to its ring row, where the next
  // level finds its partner at the next row.
  void RunInPlace() {
    const std::int64_t first = FirstRow(1);
    if (first >= 1) MakePlaneRow(first - 1);
    std::array<LevelRows, kMaxLevels> rows;
    for (std::int64_t k = first; k < b_; ++k) {
      EnterRow(k);
      std::int32_t top = 1;
      while (top < levels_ && k >= FirstRow(top + 1)) ++top;
      for (std::int32_t level = 1; level <= top; ++level) {
        const float* partner = k >= 1 ? InPlaceRing(level - 1) : nullptr;
        if (level == 1 && k == first && k >= 1) partner = Level(0, k - 1);
        rows[static_cast<std::size_t>(level - 1)] = LevelRows{partner, InPlaceRing(level - 1)};
      }
      float* const results = top < levels_ ? InPlaceRing(top) : ends_.back != nullptr ? finalRow_ : EstimatesRow(k);
      UpdateRowLevelsInPlace(Level(0, k), rows.data(), static_cast<std::size_t>(top), results,
                             DifferencesOf(k), InPlaceRing(levels_), width_, shift_, ends_.exactHalving);
      if (top == levels_) Finish(results, k);
    }
  }

  // Row k of level i is computed at step k + i - 1, after level i - 1 of rows k and k - 1 at the
  // two steps before. Levels go in increasing order within a step, so each ring of three rows is
  // read for the last time before it is overwritten, and the top level overwrites a row of the
  // estimates only after level 1 has read it for the last time (with two levels or more). The
  // plane rows are widened when they enter (row k at step k) and kept in a ring of levels + 1
  // rows: row k is used last at step k + levels, as the partner of row k + 1.
  void RunStepByStep() {
    const std::int64_t lastStep = b_ + levels_ - 1;
    if (FirstRow(1) >= 1) MakePlaneRow(FirstRow(1) - 1);
    for (std::int64_t step = FirstRow(1); step < lastStep; ++step) {
      if (step < b_) EnterRow(step);
      for (std::int32_t level = 1; level <= levels_; ++level) {
        const std::int64_t k = step - (level - 1);
        if (k >= FirstRow(level) && k < b_) Compute(level, k);
      }
      // With a single level the result goes through the ring and lands one step later, once the
      // next row has read the old estimates of this one as its partner.
      if (levels_ == 1 && ends_.back == nullptr && step - 1 >= a_) {
        CopyRow(EstimatesRow(step - 1), RingRow(1, step - 1));
      }
    }
    if (levels_ == 1 && ends_.back == nullptr && b_ - 1 >= a_) {
      CopyRow(EstimatesRow(b_ - 1), RingRow(1, b_ - 1));
    }
  }

  std::int64_t FirstRow(std::int32_t level) const {
    return std::max<std::int64_t>(0, a_ - levels_ + level);
  }
  std::int64_t PictureRow(std::int64_t k) const { return chain_.first + k * chain_.step; }
  float* EstimatesRow(std::int64_t k) const { return estimates_ + PictureRow(k) * pitch_; }
  std::int64_t PlaneSlot(std::int64_t k) const { return rowByRow_ ? k % 3 : k % (levels_ + 1); }
  const double* PlaneRow(std::int64_t k) const { return planeRows_ + PlaneSlot(k) * pitch_; }
  // The vertical and horizontal differences of chain row k, while it is in flight: row by row, rows
  // k and k + 1 are; step by step, the `levels` rows up to the step's.
  std::int64_t DifferenceSlot(std::int64_t k) const { return rowByRow_ ? k % 2 : k % levels_; }
  // The plane row as floats, for the differences: only those of a row entering and of the row
  // before it are needed.
  float* PlaneValues(std::int64_t k) const { return planeValues_ + (k % 2) * pitch_; }
  // Four rows for each: vertical high and low, horizontal high and low (RowDifferences).
  float* DifferenceRow(std::int64_t k, int which) const {
    return differences_ + (4 * DifferenceSlot(k) + which) * pitch_;
  }
  RowDifferences DifferencesOf(std::int64_t k) const {
    const std::uint8_t floats = floatDifferences_[DifferenceSlot(k)];
    return RowDifferences{DifferenceRow(k, 0), (floats & 1) ? nullptr : DifferenceRow(k, 1),
                          DifferenceRow(k, 2), (floats & 2) ? nullptr : DifferenceRow(k, 3)};
  }
  // One pair of passes: level `level` of chain row k from level - 1 of rows k and k - 1. The top
  // level goes into the estimates (or, in the last sweep, to the back transform); the others,
  // and a single level, into their rings.
  void Compute(std::int32_t level, std::int64_t k) {
    const bool hasPartner = k >= 1;
    float* out = RingRow(level, k);
    if (level == levels_ && levels_ >= 2) out = ends_.back != nullptr ? finalRow_ : EstimatesRow(k);
    if (ends_.fromDifferences) {
      UpdateRowPairFromDifferences(out, hasPartner ? Level(level - 1, k - 1) : nullptr,
                                   Level(level - 1, k), DifferencesOf(k), afterVertical_, width_,
                                   shift_, ends_.exactHalving);
    } else {
      UpdateRowPair(out, hasPartner ? Level(level - 1, k - 1) : nullptr, Level(level - 1, k),
                    PlaneRow(k), hasPartner ? PlaneRow(k - 1) : nullptr, afterVertical_, width_,
                    shift_, ends_.exactHalving);
    }
    if (level == levels_) Finish(out, k);
  }
  // The top level's results of chain row k: back-transformed in the last sweep, measured otherwise.
  void Finish(const float* out, std::int64_t k) {
    if (ends_.back != nullptr) {
      BackTransformRow(k, out);
    } else if (ends_.smallestLeft != nullptr) {
      Leave(out);
    }
  }
  // Chain row k enters the sweep: its plane row, and, when the sweep compares from differences, its
  // differences with its vertical partner (the chain row before, whose plane row is still in the
  // ring) and within the row, formed once for all the sweep's levels.
  void EnterRow(std::int64_t k) {
    MakePlaneRow(k);
    if (!ends_.fromDifferences) return;
    const unsigned lows = SplitRowDifferences(
        DifferenceRows{DifferenceRow(k, 0), DifferenceRow(k, 1), DifferenceRow(k, 2), DifferenceRow(k, 3)},
        PlaneValues(k), k >= 1 ? PlaneValues(k - 1) : nullptr, static_cast<std::size_t>(width_), shift_);
    const auto floats = static_cast<std::uint8_t>(~lows & 3u);  // bit 0: vertical, bit 1: horizontal
    floatDifferences_[DifferenceSlot(k)] = floats;
  }
  // Plane row k into the ring: widened to double, or, when the sweep compares from differences,
  // as floats. In the first sweep, from the bytes (kept in the plane when it is one of the piece's
  // own rows); without a plane array, from the bytes in every sweep.
  void MakePlaneRow(std::int64_t k) const {
    if (ends_.fromDifferences) {
      MakePlaneValues(k);
      return;
    }
    if (plane_ == nullptr) {
      double* wide = planeRows_ + PlaneSlot(k) * pitch_;
      if (ends_.forward->separateBytes != nullptr) {
        ends_.lookup->Widen(wide, SeparateBytesOfRow(k), static_cast<std::size_t>(width_));
      } else {
        ends_.lookup->WidenPixels(wide, ends_.forward->buffer.Row(PictureRow(k)) + ends_.forward->channel,
                                  static_cast<std::size_t>(width_));
      }
      return;
    }
    float* row = plane_ + PictureRow(k) * pitch_;
    if (ends_.forward != nullptr) {
      if (k < a_) row = afterVertical_;  // a halo row: another piece keeps it
      const std::uint8_t* bytes = ends_.forward->buffer.Row(PictureRow(k)) + ends_.forward->channel;
      const LookupTable& table = *ends_.forward->table;
      for (std::int64_t x = 0; x < width_; ++x) row[x] = table[bytes[3 * x]];
    }
    WidenRow(planeRows_ + PlaneSlot(k) * pitch_, row, static_cast<std::size_t>(width_));
  }
  // The channel's own bytes of row k; a halo row's come from their copy when the piece above may
  // replace them.
  const std::uint8_t* SeparateBytesOfRow(std::int64_t k) const {
    return k < a_ && haloBytes_ != nullptr ? haloBytes_ + (k - (a_ - haloRows_)) * width_
                                           : ends_.forward->separateBytes + PictureRow(k) * width_;
  }
  void MakePlaneValues(std::int64_t k) const {
    float* const values = PlaneValues(k);
    if (plane_ != nullptr && ends_.forward == nullptr) {
      CopyRow(values, plane_ + PictureRow(k) * pitch_);
    } else if (ends_.forward->separateBytes != nullptr) {
      ends_.lookup->LookUp(values, SeparateBytesOfRow(k), static_cast<std::size_t>(width_));
    } else {
      ends_.lookup->LookUpPixels(values, ends_.forward->buffer.Row(PictureRow(k)) + ends_.forward->channel,
                                 static_cast<std::size_t>(width_));
    }
    if (plane_ != nullptr && ends_.forward != nullptr && k >= a_) {
      CopyRow(plane_ + PictureRow(k) * pitch_, values);
    }
  }
  // A row of estimates this sweep leaves: its smallest nonzero and largest magnitudes count.
  void Leave(const float* row) {
    const MagnitudeRange range = MagnitudeRangeBits(row, static_cast<std::size_t>(width_));
    if (range.smallestNonzero != 0 &&
        (left_.smallestNonzero == 0 || range.smallestNonzero < left_.smallestNonzero)) {
      left_.smallestNonzero = range.smallestNonzero;
    }
    left_.largest = std::max(left_.largest, range.largest);
  }
  // Back-transforms the doubled estimates of row k, halved first (exactly) into the scratch row.
  void BackTransformRow(std::int64_t k, const float* doubled) const {
    if (k < a_) return;  // a halo row
    float* const results = afterVertical_;
    HalveRow(results, doubled, static_cast<std::size_t>(width_));
    ChannelBytes& outcome = *ends_.back->outcome;
    const std::size_t start = static_cast<std::size_t>(PictureRow(k) * width_);
    if (ends_.back->finalEstimates != nullptr) {
      std::memcpy(ends_.back->finalEstimates + start, results,
                  static_cast<std::size_t>(width_) * sizeof(float));
    }
    const std::size_t failing = BytesOfEstimates(results, static_cast<std::size_t>(width_),
                                                 outcome.bytes + start, BackTransformThresholds());
    if (failing < static_cast<std::size_t>(width_)) {
      RecordFailure(outcome, *ends_.failureLock, start + failing, results[failing]);
    }
  }
  // Row by row, level 1 keeps rows k + 1, k and k - 1 while row k is worked on, and the levels
  // above it rows k and k - 1; step by step, every level keeps three rows.
  float* RingRow(std::int32_t level, std::int64_t k) const {
    if (!rowByRow_) return rings_ + ((std::int64_t{level} - 1) * 3 + k % 3) * pitch_;
    if (level == 1) return rings_ + (k % 3) * pitch_;
    return rings_ + (3 + (std::int64_t{level} - 2) * 2 + k % 2) * pitch_;
  }
  // Running in place: ring row l holds a row of level l; the rows after the top level's are the row
  // kernel's scratch.
  float* InPlaceRing(std::int32_t level) const { return rings_ + std::int64_t{level} * pitch_; }
  // Chain row k after `level` pairs, doubled; level 0 is the estimates before the sweep, from the
  // halo for rows above the piece, or all 1 (doubled: 2) in the channel's first sweep.
  const float* Level(std::int32_t level, std::int64_t k) const {
    if (level > 0) return RingRow(level, k);
    if (twos_ != nullptr) return twos_;
    if (k >= a_) return EstimatesRow(k);
    return halo_ + (k - (a_ - haloRows_)) * pitch_;
  }
  void CopyRow(float* to, const float* from) const {
    std::memcpy(to, from, static_cast<std::size_t>(width_) * sizeof(float));
  }

  std::int64_t width_;
  std::int64_t pitch_;
  std::int32_t shift_;
  std::int32_t levels_;
  Chain chain_;
  std::int64_t a_, b_;
  std::int64_t haloRows_;
  float* plane_;
  float* estimates_;
  const float* halo_;
  const std::uint8_t* haloBytes_;
  const float* twos_;
  MagnitudeRange left_;
  float* afterVertical_;
  float* finalRow_;
  float* rings_;
  double* planeRows_;
  float* planeValues_;
  float* differences_;
  // For each slot of differences, whether they are all floats (EnterRow).
  std::array<std::uint8_t, kMaxLevels + 1> floatDifferences_{};
  bool rowByRow_;
  const SweepEnds& ends_;
};

}  // namespace

PropagationPlan PlanPropagation(std::int32_t width, std::int32_t height, std::int32_t iteration,
                                std::int32_t startingShift, int threads) {
  PropagationPlan plan;
  plan.width = width;
  plan.pitch = (std::max(width, 0) + 15) / 16 * 16;
  plan.height = height;
  plan.iteration = iteration;
  if (width <= 0 || height <= 0) return plan;
  const std::int32_t widthLevels = LevelsForWidth(width);
  std::int32_t mostLevels = 1;
  for (std::int32_t shift = startingShift; shift != 0; shift = -(shift / 2)) {
    PropagationScale scale;
    scale.shift = shift;
    scale.classes = std::min(Magnitude(shift), height);
    const std::int32_t chainLength = (height - 1) / Magnitude(shift) + 1;
    scale.levelsCap = widthLevels;
    // The cores exchange data slowly, so each thread keeps to its own rows as far as it can. A
    // scale whose chains are long is cut into one band of rows per thread: every chain is cut at
    // the same picture rows, and the pieces below the first recompute a short halo (a sweep then
    // takes fewer levels at a time, so that the halo costs little beside the piece). A scale of
    // short chains gives each thread a block of neighbouring classes instead.
    if (threads > 1 && chainLength >= 16 * threads) {
      scale.piecesPerChain = threads;
      scale.levelsCap = std::clamp(1 + chainLength / (4 * threads), 2, widthLevels);
    }
    const std::int32_t levels = std::min(scale.levelsCap, std::max(iteration, 1));
    mostLevels = std::max(mostLevels, levels);
    if (scale.piecesPerChain > 1) {
      // A halo for every piece but the first of each chain.
      const std::size_t halos = static_cast<std::size_t>(scale.classes) * (scale.piecesPerChain - 1);
      plan.haloFloats = std::max(plan.haloFloats,
                                 halos * static_cast<std::size_t>(levels) * plan.pitch);
      plan.haloBytes = std::max(plan.haloBytes,
                                halos * static_cast<std::size_t>(levels) * static_cast<std::size_t>(width));
    }
    plan.scales.push_back(scale);
  }
  // Each thread's share starts on its own cache lines (rounded up to 256 bytes): those rows are
  // written all the time, and a line shared by two cores would bounce between them.
  const auto roundUp = [](std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; };
  // Rows of floats: the estimates of 1 (doubled) for a first sweep, the vertical pass's output and
  // the top level's row for the back transform, then the rings: row by row, three rows for
  // level 1 and two for each level between it and the top, or, in place, one for each level below
  // the top and the row kernel's scratch; step by step, three for each level below the
  // top (and for a single level). Then, for sweeps that compare from differences, two
  // plane rows (from planeValuesAt) and the differences of the rows in flight, four rows each
  // (from differencesAt): `levels` rows are in flight step by step, two row by row. Rows of
  // doubles: the ring of plane rows for the other sweeps, three row by row, levels + 1 step by
  // step.
  const auto levels = static_cast<std::size_t>(mostLevels);
  const bool rowByRow = SweptRowByRow(width);
  const std::size_t floatRows =
      rowByRow ? std::max(6 + 2 * (std::max<std::size_t>(levels, 2) - 2), 3 + levels + kRowLevelsScratchRows)
               : 3 + 3 * std::max<std::size_t>(levels - 1, 1);
  const std::size_t planeRows = rowByRow ? 3 : levels + 1;
  const std::size_t differenceRows = 4 * (rowByRow ? 2 : levels);
  const auto pitch = static_cast<std::size_t>(plan.pitch);
  plan.planeValuesAt = pitch * floatRows;
  plan.differencesAt = pitch * (floatRows + 2);
  plan.scratchFloatsPerThread = roundUp(pitch * (floatRows + 2 + differenceRows), 64);
  plan.scratchDoublesPerThread = roundUp(pitch * planeRows, 32);
  return plan;
}

struct ChannelPropagation::State {
  State(const PropagationPlan& plan, const ChannelTransforms& transforms, float* plane,
        float* estimates, float* halos, std::uint8_t* haloBytes, float* scratch, double* planeRows)
      : plan(plan),
        transforms(transforms),
        plane(plane),
        estimates(estimates),
        halos(halos),
        haloBytes(haloBytes),
        scratch(scratch),
        planeRows(planeRows),
        lookup(*transforms.table),
        planeOnGrid(TableOnGrid(*transforms.table)),
        tableRange(RangeOf(*transforms.table)) {
    // The sweeps in order, as (scale, pairs of passes), to know ahead which need the exact halving.
    for (const PropagationScale& scale : plan.scales) {
      const std::int32_t sweeps = SweepCount(plan.iteration, scale.levelsCap);
      for (std::int32_t sweep = 0; sweep < sweeps; ++sweep) {
        order.emplace_back(&scale, LevelsOfSweep(plan.iteration, sweeps, sweep));
      }
    }
  }

  // The scratch of the thread running a task: its index in the arena picks its share.
  std::pair<float*, double*> ThreadScratch() const {
    const auto thread = static_cast<std::size_t>(std::max(tbb::this_task_arena::current_thread_index(), 0));
    return std::pair{scratch + thread * plan.scratchFloatsPerThread,
                     planeRows + thread * plan.scratchDoublesPerThread};
  }

  void WithoutSweeps();
  std::int64_t Sweep(std::size_t s);

  const PropagationPlan& plan;
  const ChannelTransforms& transforms;
  float* const plane;
  float* const estimates;
  float* const halos;
  std::uint8_t* const haloBytes;
  float* const scratch;
  double* const planeRows;
  const PlaneRowLookup lookup;
  const bool planeOnGrid;
  const TableRange tableRange;
  std::vector<std::pair<const PropagationScale*, std::int32_t>> order;
  std::mutex failureLock;
  std::int64_t passesBefore = 0;
  // The smallest nonzero and the largest magnitude of the estimates the sweep before left.
  std::atomic<std::uint32_t> smallest{0};
  std::atomic<std::uint32_t> largest{0};
};

// No sweep at all: every estimate stays 1.
void ChannelPropagation::State::WithoutSweeps() {
  const std::int64_t width = plan.width;
  tbb::parallel_for(std::int64_t{0}, std::int64_t{plan.height}, [&](std::int64_t y) {
    float* const ones = ThreadScratch().first;
    std::fill_n(ones, width, 1.0f);
    const std::size_t start = static_cast<std::size_t>(y * width);
    if (transforms.finalEstimates != nullptr) std::fill_n(transforms.finalEstimates + start, width, 1.0f);
    const std::size_t failing = BytesOfEstimates(ones, static_cast<std::size_t>(width),
                                                 transforms.outcome->bytes + start,
                                                 BackTransformThresholds());
    if (failing < static_cast<std::size_t>(width)) {
      RecordFailure(*transforms.outcome, failureLock, start + failing, ones[failing]);
    }
  });
}

std::int64_t ChannelPropagation::State::Sweep(std::size_t s) {
  const std::int64_t width = plan.width;
  const std::int64_t pitch = plan.pitch;
  const PropagationScale& scale = *order[s].first;
  const std::int32_t levels = order[s].second;
  const std::int64_t pieces = std::int64_t{scale.classes} * scale.piecesPerChain;
  const bool first = s == 0;  // the channel's first sweep starts from estimates that are all 1
  const bool last = s + 1 == order.size();
  // How this sweep may compute (fast_update_formula.h) follows from the magnitudes of the
  // estimates it starts from, which the sweep before measured (all 1 in the first sweep):
  //  * the fast halving is exact when its passes all come within the first ones of the channel,
  //    or when no estimate is small enough to matter;
  //  * comparing from differences is exact when the estimates' grid and size leave room for all
  //    its passes.
  const std::int64_t passes = 2 * std::int64_t{levels};
  const std::uint32_t twoBits = std::bit_cast<std::uint32_t>(2.0f);
  const std::uint32_t smallestBefore = first ? twoBits : smallest.load();
  const std::uint32_t largestBefore = first ? twoBits : largest.load();
  const bool fastHalving =
      planeOnGrid &&
      (passesBefore + passes <= kPassesWithFastHalving || smallestBefore == 0 ||
       smallestBefore >= SmallestDoubledEstimateBitsForFastHalving(passes));
  const bool fromDifferences =
      planeOnGrid && DifferencesExactForSweep(smallestBefore, largestBefore, passes, tableRange);
  smallest = 0;
  largest = 0;
  passesBefore += passes;
  SweepEnds ends;
  ends.forward = (first || plane == nullptr) ? &transforms : nullptr;
  ends.lookup = &lookup;
  ends.back = last ? &transforms : nullptr;
  ends.failureLock = &failureLock;
  ends.exactHalving = !fastHalving;
  ends.fromDifferences = fromDifferences;
  ends.smallestLeft = last ? nullptr : &smallest;
  ends.largestLeft = last ? nullptr : &largest;
  // Piece-major: neighbouring units are neighbouring classes of one band of picture rows, the
  // bands from the top of the picture down whichever way the chains run (a chain of a negative
  // shift starts at the bottom), so that a thread keeps the same band of rows from one scale to
  // the next instead of taking over the other thread's.
  const auto pieceOfUnit = [&](std::int64_t unit) {
    const std::int64_t band = unit / scale.classes;
    return scale.shift > 0 ? band : scale.piecesPerChain - 1 - band;
  };
  const auto pieceOf = [&](std::int64_t unit, Chain& chain, std::int64_t& a, std::int64_t& b) {
    const std::int64_t piece = pieceOfUnit(unit);
    chain = ChainOfClass(scale.shift, plan.height, static_cast<std::int32_t>(unit % scale.classes));
    a = PieceStart(piece, scale.piecesPerChain, chain.length, levels);
    b = PieceStart(piece + 1, scale.piecesPerChain, chain.length, levels);
  };
  // Pieces that start a chain need no halo; a whole chain per unit, none at all; nor does the
  // first sweep, whose halo is ones. The halo rows' bytes are copied only where the last sweep
  // replaces them with results.
  float* const sweepHalos = (scale.piecesPerChain > 1 && !first) ? halos : nullptr;
  std::uint8_t* const sweepHaloBytes =
      (scale.piecesPerChain > 1 && last && transforms.bytesReplacedByResults) ? haloBytes : nullptr;
  // The halo of a unit that does not start its chain: the pieces after the first, chain by chain.
  const auto haloIndex = [&](std::int64_t unit) {
    return (unit % scale.classes) * (scale.piecesPerChain - 1) + pieceOfUnit(unit) - 1;
  };
  const auto haloOf = [&](std::int64_t unit) -> float* {
    if (sweepHalos == nullptr || pieceOfUnit(unit) == 0) return nullptr;
    return sweepHalos + haloIndex(unit) * levels * pitch;
  };
  const auto haloBytesOf = [&](std::int64_t unit) -> std::uint8_t* {
    if (sweepHaloBytes == nullptr || pieceOfUnit(unit) == 0) return nullptr;
    return sweepHaloBytes + haloIndex(unit) * levels * width;
  };
  if (sweepHalos != nullptr || sweepHaloBytes != nullptr) {
    // Every halo is copied before any piece writes estimates (or result bytes).
    tbb::parallel_for(std::int64_t{0}, pieces, [&](std::int64_t unit) {
      Chain chain;
      std::int64_t a, b;
      pieceOf(unit, chain, a, b);
      const std::int64_t haloRows = std::min<std::int64_t>(levels, a);
      for (std::int64_t j = 0; j < haloRows; ++j) {
        const std::int64_t row = chain.first + (a - haloRows + j) * chain.step;
        if (sweepHalos != nullptr) {
          std::memcpy(haloOf(unit) + j * pitch, estimates + row * pitch,
                      static_cast<std::size_t>(width) * sizeof(float));
        }
        if (sweepHaloBytes != nullptr) {
          std::memcpy(haloBytesOf(unit) + j * width, transforms.separateBytes + row * width,
                      static_cast<std::size_t>(width));
        }
      }
    });
  }
  // Neighbouring units (a band of rows, or a block of classes) go to one thread as far as the
  // threads keep pace; a share whose thread is busy elsewhere goes to another.
  tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, pieces),
                    [&](const tbb::blocked_range<std::int64_t>& units) {
                      auto [rows, widened] = ThreadScratch();
                      float* const twos = rows;  // estimates of 1, doubled
                      if (first) std::fill_n(twos, width, 2.0f);
                      for (std::int64_t unit = units.begin(); unit != units.end(); ++unit) {
                        Chain chain;
                        std::int64_t a, b;
                        pieceOf(unit, chain, a, b);
                        if (a >= b) continue;
                        PieceSweep(plan, scale.shift, levels, chain, a, b, plane, estimates,
                                   haloOf(unit), haloBytesOf(unit), first ? twos : nullptr,
                                   rows + pitch, widened, rows + plan.planeValuesAt,
                                   rows + plan.differencesAt, ends)
                            .Run();
                      }
                    });
  return passes;
}

ChannelPropagation::ChannelPropagation(const PropagationPlan& plan,
                                       const ChannelTransforms& transforms, float* plane,
                                       float* estimates, float* halos, std::uint8_t* haloBytes,
                                       float* scratch, double* planeRows)
    : state_(std::make_unique<State>(plan, transforms, plane, estimates, halos, haloBytes, scratch,
                                     planeRows)) {}

ChannelPropagation::~ChannelPropagation() = default;

std::size_t ChannelPropagation::Steps() const { return std::max<std::size_t>(state_->order.size(), 1); }

std::int64_t ChannelPropagation::RunStep(std::size_t step) {
  if (state_->order.empty()) {
    state_->WithoutSweeps();
    return 0;
  }
  return state_->Sweep(step);
}

void RunAllSteps(ChannelPropagation& propagation,
                 const std::function<void(std::int64_t passes)>& sweepDone) {
  for (std::size_t step = 0; step < propagation.Steps(); ++step) {
    const std::int64_t passes = propagation.RunStep(step);
    // Back on the calling thread, every task of the sweep done: two passes per level.
    if (passes > 0 && sweepDone) sweepDone(passes);
  }
}

void PropagateChannel(const PropagationPlan& plan, const ChannelTransforms& transforms,
                      float* plane, float* estimates, float* halos, std::uint8_t* haloBytes,
                      float* scratch, double* planeRows,
                      const std::function<void(std::int64_t passes)>& sweepDone) {
  ChannelPropagation propagation(plan, transforms, plane, estimates, halos, haloBytes, scratch,
                                 planeRows);
  RunAllSteps(propagation, sweepDone);
}

}  // namespace retinex::fast
