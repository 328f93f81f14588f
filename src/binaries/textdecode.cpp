// uuencoded and base64 blocks: lines of four-character groups, three bytes
// a group.
#include <span>
#include <vector>

#include "binaries/crc32.h"
#include "binaries/decode_internal.h"
#include "foundation/settings.h"

namespace {

uint8_t Sextet(uint8_t c) { return static_cast<uint8_t>(dec_table[c]); }

void Group(const uint8_t c[4], uint8_t out[3]) {
  uint8_t d1 = Sextet(c[0]), d2 = Sextet(c[1]), d3 = Sextet(c[2]), d4 = Sextet(c[3]);
  out[0] = static_cast<uint8_t>((d1 << 2) | (d2 >> 4));
  out[1] = static_cast<uint8_t>((d2 << 4) | (d3 >> 2));
  out[2] = static_cast<uint8_t>((d3 << 6) | d4);
}

void Illegal(const char* tag, uint8_t c, int& illegal) {
  Ichar(tag, c);
  ++illegal;
  if (ad_cleanmode) ++ad_errflag;
}

// One uu line with the byte count n from its first character. Characters
// missing at the end count as blanks: encoders that strip trailing blanks
// leave such lines.
void UuLine(std::string_view line, int n, std::vector<uint8_t>& out, int& illegal) {
  static const char* const kTags[4] = {"UU1", "UU2", "UU3", "UU4"};
  const int groups = (n - 1) / 3 + 1;
  if (aDsp) print("Bytes: %d, Triplets: %d\n", n, groups);
  for (int g = 0; g < groups; ++g) {
    uint8_t c[4], b[3];
    for (int k = 0; k < 4; ++k) {
      size_t at = 1 + 4 * static_cast<size_t>(g) + static_cast<size_t>(k);
      c[k] = at < line.size() ? static_cast<uint8_t>(line[at]) : ' ';
    }
    const int remain = n - 3 * g;
    if (illegal <= 64)
      for (int k = 0; k < 4; ++k)
        if ((k < 2 || remain >= k) && Sextet(c[k]) == 127) Illegal(kTags[k], c[k], illegal);
    Group(c, b);
    out.insert(out.end(), b, b + std::min(3, remain));
  }
}

// Base64 groups run on across lines: a group that a line break splits is
// completed by the next line. Blanks and tabs carry nothing and are passed
// over; other characters outside the alphabet are reported and decoded as
// they stand. True when a group with "=" ended the data.
struct Base64 {
  uint8_t c[4];
  int n = 0;

  bool Flush(std::vector<uint8_t>& out, int& illegal) {
    static const char* const kTags[4] = {"MM1", "MM2", "MM3", "MM4"};
    const int have = n;
    n = 0;
    if (illegal <= 64)
      for (int k = 0; k < have && c[k] != '='; ++k)
        if (Sextet(c[k]) == 127) Illegal(kTags[k], c[k], illegal);
    int data = have;
    for (int k = 0; k < have; ++k)
      if (c[k] == '=') {
        data = k;
        break;
      }
    for (int k = data; k < 4; ++k) c[k] = 'A';
    uint8_t b[3];
    Group(c, b);
    out.insert(out.end(), b, b + std::max(0, data - 1));
    return data < have;
  }

  bool Line(std::string_view line, std::vector<uint8_t>& out, int& illegal) {
    for (char ch : line) {
      if (ch == ' ' || ch == '\t' || ch == '\r') continue;
      c[n++] = static_cast<uint8_t>(ch);
      if (n == 4 && Flush(out, illegal)) return true;
    }
    return false;
  }
};

}  // namespace

int DecodeTextBlock(AdStream& in, TextMode mode) {
  const bool uu = mode == TextMode::kUu;
  TempOut out;
  if (!BeginBlock(attname, ".jpeg", out)) return -1;
  const bool with_crc = ad_crcmode || ad_cleanmode;
  int64_t length = 0;
  int illegal = 0;
  Base64 b64;
  std::vector<uint8_t> bytes;
  std::string_view line;
  auto put = [&]() {
    if (bytes.empty()) return true;
    if (with_crc) CrcAddBlock(bytes);
    if (!out.Write(bytes.data(), bytes.size())) {
      eprint("Could not write to output-file (%s)\r\n", out.path().c_str());
      ++rb_picerr;
      ++ad_errflag;
      LeaveCleanBlock();
      return false;
    }
    length += static_cast<int64_t>(bytes.size());
    bytes.clear();
    return true;
  };
  // The last two or three characters of unpadded base64 still hold bytes.
  auto finish = [&](Closing closing) {
    if (!uu && b64.n >= 2) b64.Flush(bytes, illegal);
    if (!put()) return -1;
    return FinishAttachment(out, length, illegal, closing);
  };
  for (;;) {
    if (!ad_fgetscr(line, kAdLine, in)) {
      if (!uu) return finish({"", true});
      print("Decoder: Premature EOF encountered!\r\n");
      ++rb_picerr;
      ++ad_errflag;
      LeaveCleanBlock();
      return kEndScan;
    }
    if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
    if (!uu) {
      if (!line.empty() && line[0] == '-') {
        if (aDsp) print("AutoDecode: 'mime-end' found, file ok.\r\n");
        return finish({std::string(line) + "\r\n", false});
      }
      bool term = b64.Line(line, bytes, illegal);
      if (!put()) return -1;
      if (term) {
        if (aDsp) print("MIME-TermChar(=) detected\r\n");
        return finish({"", false});
      }
      continue;
    }
    if (line.rfind("end", 0) == 0) {
      if (aDsp) print("AutoDecode: 'end' found, file ok.\r\n");
      return finish({"#!e " + std::string(line) + "\r\n", false});
    }
    // A lone blank line often loses its blank on the way.
    if (line.empty()) continue;
    if (line[0] == '`') {
      if (line.size() > 1) {
        print("Decoder: Terminating line found - but length not one !\r\n");
        ++rb_picerr;
      }
      continue;
    }
    if (line[0] == ' ') {
      wprint("UUdecoder: Space in first column detected (line ignored) file: [%s%s]\r\n", attname.c_str(),
             attext.c_str());
      continue;
    }
    const uint8_t first = static_cast<uint8_t>(line[0]);
    if (aDsp && first != 'M') print("UUdecoder: Seperator = %c (%d)\r\n", first, first);
    const int n = Sextet(first);
    if (n >= 64) {
      print("Decoder: Illegal char in 1st column (counter expected!) (c=%d) \r\n", first);
      print("Decoder: Possibly multipart message (file: %s%s)\r\n", attname.c_str(), attext.c_str());
      ++rb_picerr;
      ++ad_errflag;
      LeaveCleanBlock();
      return kResume;
    }
    UuLine(line, n, bytes, illegal);
    if (!put()) return -1;
  }
}
