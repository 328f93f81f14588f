// Encoders for building test articles, written from the format documents
// (yEnc 1.3, uuencode, base64 of RFC 2045) independently of the decoder,
// with a bit-by-bit CRC-32 of their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

namespace brisel_test {

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 255);
  return s;
}

// Every byte value, so that every yEnc escape occurs at line starts, inside
// lines and at line ends.
inline std::string AllBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 255);
  return s;
}

inline uint32_t BitCrc(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

inline std::string Hex8(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

// yEnc data lines with CR LF. Escapes NUL, LF, CR and "=", TAB and blank at
// line starts and ends, and "." at line starts; without escape_dots a
// leading "." is doubled instead, as the article transfer does.
inline std::string YencLines(std::string_view data, size_t line, bool escape_dots = true) {
  std::string out, cur;
  auto end_line = [&] {
    if (!escape_dots && !cur.empty() && cur[0] == '.') cur.insert(0, ".");
    out += cur + "\r\n";
    cur.clear();
  };
  for (size_t i = 0; i < data.size(); ++i) {
    unsigned char e = static_cast<unsigned char>(static_cast<unsigned char>(data[i]) + 42);
    const bool first = cur.empty(), last = cur.size() + 1 >= line || i + 1 == data.size();
    bool esc = e == 0 || e == '\n' || e == '\r' || e == '=' || ((e == '\t' || e == ' ') && (first || last)) ||
               (e == '.' && first && escape_dots);
    if (esc) {
      cur += '=';
      cur += static_cast<char>(e + 64);
    } else {
      cur += static_cast<char>(e);
    }
    if (cur.size() >= line) end_line();
  }
  if (!cur.empty()) end_line();
  return out;
}

inline std::string YencSingle(const std::string& name, std::string_view data, size_t line = 128,
                              bool with_crc = true) {
  std::string s = "=ybegin line=" + std::to_string(line) + " size=" + std::to_string(data.size()) + " name=" +
                  name + "\r\n" + YencLines(data, line) + "=yend size=" + std::to_string(data.size());
  if (with_crc) s += " crc32=" + Hex8(BitCrc(data));
  return s + "\r\n";
}

// One part of a multi-part posting; parts count from 1. The last one also
// carries the whole file's CRC.
inline std::string YencPart(const std::string& name, std::string_view data, size_t part, size_t parts,
                            size_t part_size, size_t line = 128) {
  size_t begin = (part - 1) * part_size;
  std::string_view piece = data.substr(begin, part_size);
  return "=ybegin part=" + std::to_string(part) + " total=" + std::to_string(parts) + " line=" +
         std::to_string(line) + " size=" + std::to_string(data.size()) + " name=" + name + "\r\n" +
         "=ypart begin=" + std::to_string(begin + 1) + " end=" + std::to_string(begin + piece.size()) + "\r\n" +
         YencLines(piece, line) + "=yend size=" + std::to_string(piece.size()) + " part=" + std::to_string(part) +
         " pcrc32=" + Hex8(BitCrc(piece)) + (part == parts ? " crc32=" + Hex8(BitCrc(data)) : "") + "\r\n";
}

// A joined posting: every part in order, with text between them.
inline std::string YencJoined(const std::string& name, std::string_view data, size_t part_size, size_t line = 128) {
  size_t parts = (data.size() + part_size - 1) / part_size;
  std::string s;
  for (size_t p = 1; p <= parts; ++p) {
    s += "Subject: " + name + " (" + std::to_string(p) + "/" + std::to_string(parts) + ")\r\n\r\n";
    s += YencPart(name, data, p, parts, part_size, line);
  }
  return s;
}

// uuencode; with blanks, zero sextets are blanks and trailing blanks are
// stripped as some transports do, else they are grave accents.
inline std::string Uuencode(const std::string& begin_line, std::string_view data, bool blanks = false) {
  auto ch = [&](unsigned v) { return static_cast<char>(v == 0 ? (blanks ? ' ' : '`') : 32 + v); };
  std::string out = begin_line + "\r\n";
  for (size_t i = 0; i < data.size(); i += 45) {
    std::string_view chunk = data.substr(i, 45);
    std::string l(1, ch(static_cast<unsigned>(chunk.size())));
    for (size_t j = 0; j < chunk.size(); j += 3) {
      unsigned b[3] = {0, 0, 0};
      for (size_t k = 0; k < 3 && j + k < chunk.size(); ++k) b[k] = static_cast<unsigned char>(chunk[j + k]);
      l += ch(b[0] >> 2);
      l += ch(((b[0] & 3) << 4) | (b[1] >> 4));
      l += ch(((b[1] & 15) << 2) | (b[2] >> 6));
      l += ch(b[2] & 63);
    }
    if (blanks)
      while (l.size() > 1 && l.back() == ' ') l.pop_back();
    out += l + "\r\n";
  }
  return out + (blanks ? "\r\n" : "`\r\n") + "end\r\n";
}

inline std::string Base64(std::string_view data, size_t line = 76, bool pad = true) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  for (size_t i = 0; i < data.size(); i += 3) {
    unsigned b[3] = {0, 0, 0};
    size_t n = std::min<size_t>(3, data.size() - i);
    for (size_t k = 0; k < n; ++k) b[k] = static_cast<unsigned char>(data[i + k]);
    unsigned v = b[0] << 16 | b[1] << 8 | b[2];
    for (size_t k = 0; k < 4; ++k) {
      if (k <= n)
        flat += kAlpha[(v >> (18 - 6 * k)) & 63];
      else if (pad)
        flat += '=';
    }
  }
  std::string out;
  for (size_t i = 0; i < flat.size(); i += line) out += flat.substr(i, line) + "\r\n";
  return out;
}

}  // namespace brisel_test
