#include "retinex/plane_row_lookup.h"

#include <array>
#include <cstring>

#include "base/vector_target.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define RETINEX_BYTE_PERMUTES 1
#endif

namespace retinex::fast {
namespace {

#if RETINEX_BYTE_PERMUTES
// AVX-512 VBMI (CPUID leaf 7, ECX bit 1); it uses the registers whose saving by the system the
// AVX-512 target's test covers.
bool HasVbmi() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 1)) != 0;
}

// GCC 12 takes the intrinsics' own undefined pass-through operands for uninitialised variables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// 64 bytes at a time. The byte planes are looked up in an order that the interleaving (which works
// within 128-bit blocks) turns back into the bytes' own order: position 16q + 4m + e of the
// permuted bytes is byte 16m + 4q + e, and after the two unpacking steps block q of result m holds
// the floats of bytes 16m + 4q .. 16m + 4q + 3.
constexpr std::array<std::uint8_t, 64> kOrder = [] {
  std::array<std::uint8_t, 64> order{};
  for (int m = 0; m < 4; ++m) {
    for (int q = 0; q < 4; ++q) {
      for (int e = 0; e < 4; ++e) order[16 * q + 4 * m + e] = static_cast<std::uint8_t>(16 * m + 4 * q + e);
    }
  }
  return order;
}();

// The table's four byte planes, each in two pairs of registers (entries 0-127 and 128-255).
struct BytePlanes {
  __m512i low0, lowB0, high0, highB0;
  __m512i low1, lowB1, high1, highB1;
  __m512i low2, lowB2, high2, highB2;
  __m512i low3, lowB3, high3, highB3;
};

// Byte j of the entries of the (reordered) indices: two 128-byte permutes and a blend.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i PlaneBytes(
    __m512i index, __mmask64 upper, __m512i low, __m512i lowB, __m512i high, __m512i highB) {
  const __m512i fromLow = _mm512_permutex2var_epi8(low, index, lowB);
  const __m512i fromHigh = _mm512_permutex2var_epi8(high, index, highB);
  return _mm512_mask_blend_epi8(upper, fromLow, fromHigh);
}

// 16 floats widened to double and stored, the first and second eight as the masks let through.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline void StoreWidened(
    double* to, __m512i floats, __mmask8 firstStored, __mmask8 secondStored) {
  const __m512 values = _mm512_castsi512_ps(floats);
  const __m512d first = _mm512_cvtps_pd(_mm512_castps512_ps256(values));
  const __m512d second =
      _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(values), 1)));
  _mm512_mask_storeu_pd(to, firstStored, first);
  _mm512_mask_storeu_pd(to + 8, secondStored, second);
}

// 64 bytes looked up: values[m] receives the floats of bytes 16m .. 16m + 15.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline void LookUpPart(
    __m512i bytes, __m512i reorder, const BytePlanes& t, __m512i (&values)[4]) {
  const __m512i index = _mm512_permutexvar_epi8(reorder, bytes);
  const __mmask64 upper = _mm512_movepi8_mask(index);  // entries 128-255
  const __m512i plane0 = PlaneBytes(index, upper, t.low0, t.lowB0, t.high0, t.highB0);
  const __m512i plane1 = PlaneBytes(index, upper, t.low1, t.lowB1, t.high1, t.highB1);
  const __m512i plane2 = PlaneBytes(index, upper, t.low2, t.lowB2, t.high2, t.highB2);
  const __m512i plane3 = PlaneBytes(index, upper, t.low3, t.lowB3, t.high3, t.highB3);
  const __m512i pairs01Low = _mm512_unpacklo_epi8(plane0, plane1);
  const __m512i pairs01High = _mm512_unpackhi_epi8(plane0, plane1);
  const __m512i pairs23Low = _mm512_unpacklo_epi8(plane2, plane3);
  const __m512i pairs23High = _mm512_unpackhi_epi8(plane2, plane3);
  values[0] = _mm512_unpacklo_epi16(pairs01Low, pairs23Low);
  values[1] = _mm512_unpackhi_epi16(pairs01Low, pairs23Low);
  values[2] = _mm512_unpacklo_epi16(pairs01High, pairs23High);
  values[3] = _mm512_unpackhi_epi16(pairs01High, pairs23High);
}

// 64 bytes looked up, the values that `stored(from)` lets through of each eight from `from` stored
// to to + from: widened to double, or as they are.
template <typename Mask>
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline void StorePart(
    double* to, __m512i bytes, __m512i reorder, const BytePlanes& t, Mask stored) {
  __m512i values[4];
  LookUpPart(bytes, reorder, t, values);
  for (int m = 0; m < 4; ++m) StoreWidened(to + 16 * m, values[m], stored(16 * m), stored(16 * m + 8));
}
template <typename Mask>
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline void StorePart(
    float* to, __m512i bytes, __m512i reorder, const BytePlanes& t, Mask stored) {
  __m512i values[4];
  LookUpPart(bytes, reorder, t, values);
  for (int m = 0; m < 4; ++m) {
    const auto mask = static_cast<__mmask16>(stored(16 * m) | (stored(16 * m + 8) << 8));
    _mm512_mask_storeu_ps(to + 16 * m, mask, _mm512_castsi512_ps(values[m]));
  }
}

// Whole parts of 64 bytes in the main loop; the last count % 64 bytes go through the same steps
// with a masked load and masked stores.
template <typename Value>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void LookUpByPermutes(
    Value* to, const std::uint8_t* bytes, std::size_t count, const std::uint8_t* planes) {
  const __m512i reorder = _mm512_loadu_si512(kOrder.data());
  BytePlanes t;
  __m512i* const registers[16] = {&t.low0, &t.lowB0, &t.high0, &t.highB0, &t.low1, &t.lowB1,
                                  &t.high1, &t.highB1, &t.low2, &t.lowB2, &t.high2, &t.highB2,
                                  &t.low3, &t.lowB3, &t.high3, &t.highB3};
  for (int r = 0; r < 16; ++r) *registers[r] = _mm512_load_si512(planes + 64 * r);
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    StorePart(to + i, _mm512_loadu_si512(bytes + i), reorder, t, [](int) { return __mmask8{0xFF}; });
  }
  const std::size_t left = count - i;
  if (left == 0) return;
  const __mmask64 present = (__mmask64{1} << left) - 1;
  // Of the part, the values from .. from + 7 that are there.
  const auto stored = [left](int from) -> __mmask8 {
    const auto f = static_cast<std::size_t>(from);
    if (left <= f) return 0;
    return left - f >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << (left - f)) - 1);
  };
  StorePart(to + i, _mm512_maskz_loadu_epi8(present, bytes + i), reorder, t, stored);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

PlaneRowLookup::PlaneRowLookup(const LookupTable& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    wide_[i] = table[i];
    table_[i] = table[i];
    std::uint32_t bits = 0;
    std::memcpy(&bits, &table[i], sizeof bits);
    for (std::size_t j = 0; j < 4; ++j) planes_[256 * j + i] = static_cast<std::uint8_t>(bits >> (8 * j));
  }
}

bool PlaneRowLookup::UsesBytePermutes() {
#if RETINEX_BYTE_PERMUTES
  static const bool vbmi = HasVbmi();
  return vbmi && ChosenVectorTarget() == VectorTarget::Avx3;
#else
  return false;
#endif
}

namespace {

// to[i] = values[bytes[i]] (or of every third byte, for the pixels of one channel), 64 bytes at a
// time with the byte permutes where they are used.
template <typename Value>
void LookUpRow(Value* to, const std::uint8_t* bytes, std::size_t count,
               const std::array<Value, 256>& values, [[maybe_unused]] const std::uint8_t* planes) {
#if RETINEX_BYTE_PERMUTES
  if (PlaneRowLookup::UsesBytePermutes()) {
    LookUpByPermutes(to, bytes, count, planes);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) to[i] = values[bytes[i]];
}

template <typename Value>
void LookUpPixelRow(Value* to, const std::uint8_t* bytes, std::size_t count,
                    const std::array<Value, 256>& values) {
  for (std::size_t i = 0; i < count; ++i) to[i] = values[bytes[3 * i]];
}

}  // namespace

void PlaneRowLookup::Widen(double* to, const std::uint8_t* bytes, std::size_t count) const {
  LookUpRow(to, bytes, count, wide_, planes_.data());
}

void PlaneRowLookup::WidenPixels(double* to, const std::uint8_t* bytes, std::size_t count) const {
  LookUpPixelRow(to, bytes, count, wide_);
}

void PlaneRowLookup::LookUp(float* to, const std::uint8_t* bytes, std::size_t count) const {
  LookUpRow(to, bytes, count, table_, planes_.data());
}

void PlaneRowLookup::LookUpPixels(float* to, const std::uint8_t* bytes, std::size_t count) const {
  LookUpPixelRow(to, bytes, count, table_);
}

}  // namespace retinex::fast
