// Shared by the fuzz targets: reading structured values out of the fuzzer's
// bytes, and failing loudly on a broken property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// A broken property is a crash, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      __builtin_trap();                                                                \
    }                                                                                  \
  } while (0)

namespace kilnyard::fuzz {

// The input, taken from the front piece by piece. Reading past the end gives
// zeros and empty strings, so that every input is a valid sequence of values.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_rest(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return m_rest.empty(); }

  uint8_t Byte() {
    if (m_rest.empty()) return 0;
    const auto b = static_cast<uint8_t>(m_rest.front());
    m_rest.remove_prefix(1);
    return b;
  }

  uint64_t Uint(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | Byte();
    return v;
  }

  // Bytes up to the next `separator` (or the end), which is skipped.
  std::string_view Field(char separator = '\0') {
    const size_t end = m_rest.find(separator);
    std::string_view field = m_rest.substr(0, end);
    m_rest.remove_prefix(end == std::string_view::npos ? m_rest.size() : end + 1);
    return field;
  }

  // At most `n` bytes.
  std::string_view Take(size_t n) {
    std::string_view part = m_rest.substr(0, n);
    m_rest.remove_prefix(part.size());
    return part;
  }

  std::string_view Rest() {
    std::string_view rest = m_rest;
    m_rest = {};
    return rest;
  }

 private:
  std::string_view m_rest;
};

}  // namespace kilnyard::fuzz
