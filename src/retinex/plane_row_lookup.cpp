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

// The last count % 64 bytes go through the same steps with masked loads and stores.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void WidenByPermutes(
    double* to, const std::uint8_t* bytes, std::size_t count, const std::uint8_t* planes) {
  const __m512i reorder = _mm512_loadu_si512(kOrder.data());
  __m512i low[4], high[4];  // entries 0-127 and 128-255 of each byte plane, in two registers each
  __m512i lowB[4], highB[4];
  for (int j = 0; j < 4; ++j) {
    low[j] = _mm512_load_si512(planes + 256 * j);
    lowB[j] = _mm512_load_si512(planes + 256 * j + 64);
    high[j] = _mm512_load_si512(planes + 256 * j + 128);
    highB[j] = _mm512_load_si512(planes + 256 * j + 192);
  }
  for (std::size_t i = 0; i < count; i += 64) {
    const std::size_t left = count - i;
    const bool whole = left >= 64;
    const __mmask64 present = whole ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i index =
        _mm512_permutexvar_epi8(reorder, _mm512_maskz_loadu_epi8(present, bytes + i));
    const __mmask64 upper = _mm512_movepi8_mask(index);  // entries 128-255
    __m512i plane[4];
    for (int j = 0; j < 4; ++j) {
      const __m512i fromLow = _mm512_permutex2var_epi8(low[j], index, lowB[j]);
      const __m512i fromHigh = _mm512_permutex2var_epi8(high[j], index, highB[j]);
      plane[j] = _mm512_mask_blend_epi8(upper, fromLow, fromHigh);
    }
    const __m512i pairs01Low = _mm512_unpacklo_epi8(plane[0], plane[1]);
    const __m512i pairs01High = _mm512_unpackhi_epi8(plane[0], plane[1]);
    const __m512i pairs23Low = _mm512_unpacklo_epi8(plane[2], plane[3]);
    const __m512i pairs23High = _mm512_unpackhi_epi8(plane[2], plane[3]);
    const __m512i floats[4] = {_mm512_unpacklo_epi16(pairs01Low, pairs23Low),
                               _mm512_unpackhi_epi16(pairs01Low, pairs23Low),
                               _mm512_unpacklo_epi16(pairs01High, pairs23High),
                               _mm512_unpackhi_epi16(pairs01High, pairs23High)};
    for (int m = 0; m < 4; ++m) {
      const __m512 values = _mm512_castsi512_ps(floats[m]);
      const __m512d first = _mm512_cvtps_pd(_mm512_castps512_ps256(values));
      const __m512d second =
          _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(values), 1)));
      if (whole) {
        _mm512_storeu_pd(to + i + 16 * m, first);
        _mm512_storeu_pd(to + i + 16 * m + 8, second);
        continue;
      }
      // Of a part of 64, the doubles 16m .. 16m + 15 that are there.
      const auto stored = [&](std::size_t from) -> __mmask8 {
        if (left <= from) return 0;
        return left - from >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << (left - from)) - 1);
      };
      _mm512_mask_storeu_pd(to + i + 16 * m, stored(16 * m), first);
      _mm512_mask_storeu_pd(to + i + 16 * m + 8, stored(16 * m + 8), second);
    }
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

PlaneRowLookup::PlaneRowLookup(const LookupTable& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    wide_[i] = table[i];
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

void PlaneRowLookup::Widen(double* to, const std::uint8_t* bytes, std::size_t count) const {
#if RETINEX_BYTE_PERMUTES
  if (UsesBytePermutes()) {
    WidenByPermutes(to, bytes, count, planes_.data());
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i) to[i] = wide_[bytes[i]];
}

void PlaneRowLookup::WidenPixels(double* to, const std::uint8_t* bytes, std::size_t count) const {
  for (std::size_t i = 0; i < count; ++i) to[i] = wide_[bytes[3 * i]];
}

}  // namespace retinex::fast
