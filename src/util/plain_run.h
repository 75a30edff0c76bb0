// The one scanner for plain runs of text: the escapers and the JSON reader
// copy such runs whole and stop at the first byte they must look at.
#pragma once

#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kilnyard {

// Which bytes end a run besides those listed: none, or every control byte
// (below 0x20) together with every byte of a multi-byte UTF-8 form (0x80 and
// up), which as signed bytes are one range.
enum class RunStops { Listed, ControlsAndHigh };

// Offset of the first byte in [p, end) that ends a plain run: one of
// `k_stops`, or one of the class `k_class`; end - p when there is none. Inline
// and specialised per caller, so that each keeps a tight loop of its own.
template <RunStops k_class, char... k_stops>
inline size_t PlainRun(const char* p, const char* end) {
  const char* q = p;
#ifdef __SSE2__
  // Sixteen bytes at a time.
  while (end - q >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i m = _mm_setzero_si128();
    if constexpr (k_class == RunStops::ControlsAndHigh) m = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    ((m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(k_stops)))), ...);
    const int mask = _mm_movemask_epi8(m);
    if (mask != 0) return size_t(q - p) + size_t(__builtin_ctz(unsigned(mask)));
    q += 16;
  }
#endif
  for (; q < end; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if constexpr (k_class == RunStops::ControlsAndHigh) {
      if (c < 0x20 || c >= 0x80) break;
    }
    if (((c == static_cast<unsigned char>(k_stops)) || ...)) break;
  }
  return size_t(q - p);
}

}  // namespace kilnyard
