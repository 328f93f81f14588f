// Small text and byte helpers every layer uses: ASCII case folding, trimming,
// splitting a line into words, and the little-endian 32-bit fields of the
// binary file formats. One home, so a fix lands everywhere.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ASCII lower case; other bytes unchanged (locale-independent on purpose:
// group names and protocol keywords are ASCII).
std::string Lower(std::string_view s);
// Whether text begins with prefix, ASCII case ignored (header names,
// protocol keywords).
bool StartsNoCase(std::string_view text, std::string_view prefix);
// Without leading and trailing blanks, tabs, CR and LF.
std::string Trim(std::string_view s);
// The words of a line, separated by runs of blanks and tabs (RFC 3977 allows
// both between arguments).
std::vector<std::string_view> SplitWords(std::string_view line);
// The lines of a text: split at LF, a CR before it dropped; a last line
// without LF is kept.
std::vector<std::string_view> SplitLines(std::string_view text);

// Little-endian 32-bit fields. REQUIRES: p.size() >= 4 (checked: a shorter
// span reads as 0 and writes nothing, so a bad length can never touch memory
// past the buffer).
inline uint32_t GetLe32(std::span<const uint8_t> p) {
  if (p.size() < 4) return 0;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline void PutLe32(std::span<uint8_t> p, uint32_t v) {
  if (p.size() < 4) return;
  for (int b = 0; b < 4; ++b) p[static_cast<size_t>(b)] = static_cast<uint8_t>(v >> (8 * b));
}
