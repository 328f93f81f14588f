/*
 * ASCII-only string helpers: case folding, case-blind prefix test, trimming, and splitting into
 * words or lines, where the splitters return views into the caller's text, valid only while that
 * text lives.
 */
#include "platform/text.h"

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  // Checked first so text[i] stays in range below; an empty prefix matches any text.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(text[i]) != lo(prefix[i])) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // A trailing run of blanks leaves b == i, so " a  b " gives just "a" and "b", never an empty
    // word.
    if (i > b) w.push_back(line.substr(b, i - b));
  }
  return w;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    size_t e = nl == std::string_view::npos ? text.size() : nl;
    std::string_view l = text.substr(p, e - p);
    // Only the one CR right before the LF goes: "x\r\r\n" gives "x\r".
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    // A final LF adds no empty last line ("a\nb\n" gives two lines); empty text gives none.
    p = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}
