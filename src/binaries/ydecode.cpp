// yEnc data of one block: the parts of a single-part or joined multi-part
// posting, with their line, size and CRC checks.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "binaries/crc32.h"
#include "binaries/decode_internal.h"
#include "binaries/yenc.h"
#include "foundation/settings.h"

// Returns everything after the key, not just its value, and takes a match only at the line start
// or after a space or tab. So in "=yend size=5 pcrc32=ab crc32=cd", the search for "crc32=" skips
// the hit inside "pcrc32=" because it follows 'p'.
std::optional<std::string_view> YKeyword(std::string_view line, std::string_view key) {
  for (size_t p = line.find(key); p != std::string_view::npos; p = line.find(key, p + 1))
    if (p == 0 || line[p - 1] == ' ' || line[p - 1] == '\t') return line.substr(p + key.size());
  return std::nullopt;
}

// Copies at most 32 characters so strtoll sees a terminator. Parsing stops at the first non-digit,
// so "384000 pcrc32=..." gives 384000, and text with no leading digits gives 0.
int64_t YNumber(std::string_view value) { return std::strtoll(std::string(value.substr(0, 32)).c_str(), nullptr, 10); }

namespace {

// Decoded bytes wait here; a part's CRC is taken as they are written. They
// go out in pieces small enough to stay in the cache between decoding,
// CRC and writing.
class YOut {
 public:
  // The buffer is left uninitialised because only the first fill_ bytes are ever read. Room
  // flushes first when n more bytes would pass kSize, so n must not exceed kSize.
  explicit YOut(TempOut& f) : f_(f), buf_(std::make_unique_for_overwrite<uint8_t[]>(kSize)) {}
  uint8_t* Room(size_t n) {
    if (fill_ + n > kSize && !Flush()) return nullptr;
    return buf_.get() + fill_;
  }
  // n is what the decoder really wrote, which can be less than the room asked for, since an escape
  // pair yields one byte. A flush happens once 64 KiB have gathered.
  bool Commit(size_t n) {
    fill_ += n;
    return fill_ < kFlushAt || Flush();
  }
  // The CRC takes the bytes before they are written, and fill_ is reset even when the write fails,
  // so the CRC and the output stay in step.
  bool Flush() {
    CrcAddBlock(std::span<const uint8_t>(buf_.get(), fill_));
    bool ok = f_.Write(buf_.get(), fill_);
    fill_ = 0;
    return ok;
  }

 private:
  static constexpr size_t kSize = 2 * kAdLine, kFlushAt = 64 * 1024;
  TempOut& f_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t fill_ = 0;
};

// errors counts from 1, so only the first ten bad lines of a part are printed.
void LineError(bool too_short, size_t len, long y_line, std::string_view line, int errors) {
  if (errors > 10) return;
  eprint("yDecoder: Line size error (%s). Length=%zu (>%ld)\r\n", too_short ? "too short" : "too long", len, y_line);
  if (too_short) eprint("Following line:\r\n");
  eprint("%.*s\r\n", static_cast<int>(line.size()), line.data());
}

// Prints only in multipart mode (y_part non-zero).
void CorruptPart(int y_part, int part) {
  if (y_part) eprint("Corrupt yEnc partial message part#%d\r\n", part);
}

// One yEnc block, part after part. The parts so far are summed in `sum_`
// and `whole_`; a step returns 0 to go on, else the block's result.
class YDecoder {
 public:
  YDecoder(TempOut& out, AdStream& in, long y_line, int64_t y_size, int y_part)
      : buf_(out), in_(in), y_line_(y_line), y_size_(y_size), y_part_(y_part) {}

  // Each pass handles one part: CrcInit restarts the part's CRC, and a single-part block has no
  // "=ypart" line. EndLine either ends the block or lets NextPart find the next "=ybegin".
  // Non-zero results: 1 for a bad or missing line, 2 for missing fields or a dangling escape, 3 or
  // 4 for write errors, 6 for a part size mismatch, 7 for too much data, and 101 for an end of
  // input between parts.
  int Run() {
    if (aDsp) print("yDecoder started...\r\n");
    for (;;) {
      CrcInit();
      int64_t count = 0, begin = 0, end = 0;
      if (int r = y_part_ ? PartLine(&begin, &end) : 0) return r;
      if (int r = Lines(&count)) return r;
      if (std::optional<int> r = EndLine(count, begin, end)) return *r;
      if (int r = NextPart()) return r;
    }
  }

 private:
  // Whatever the result, ad_reslen and crc_val describe all the bytes
  // written.
  int Done(int64_t count, int result) {
    // Earlier parts are folded in by combining their CRC with this part's CRC over count bytes, so
    // the result equals one CRC over the whole output. The bytes of a corrupt part are counted
    // too.
    ad_reslen = sum_ + count;
    whole_ = sum_ ? Crc32Combine(whole_, CrcFinal(), static_cast<uint64_t>(count)) : CrcFinal();
    ad_rescrc = whole_;
    crc_val = whole_ ^ 0xFFFFFFFFu;
    crc_anz = ad_reslen;
    return result;
  }

  // The "=ypart" line with the part's range.
  int PartLine(int64_t* begin, int64_t* end) {
    if (!ad_fgetscr(line_, kAdLine, in_)) {
      eprint("Unexpected eof in yEncoded file\r\n");
      return 1;
    }
    // rfind(prefix, 0) == 0 is a prefix test.
    if (line_.rfind("=ypart ", 0) != 0) {
      eprint("Missing =ypart line in yEncoded multipart message\r\n");
      return 2;
    }
    auto e = YKeyword(line_, "end="), b = YKeyword(line_, "begin=");
    if (!e || !b) {
      eprint(!e ? "Missing end= in yEncoded multipart message\r\n" : "Missing begin= in yEncoded multipart message\r\n");
      return 2;
    }
    *begin = YNumber(*b);
    *end = YNumber(*e);
    if (aDsp) {
      print("=ypart-line:  %.*s\r\n", static_cast<int>(line_.size()), line_.data());
      print("part-begin: %ld\r\npart-end  : %ld\r\n", static_cast<long>(*begin), static_cast<long>(*end));
    }
    return 0;
  }

  // The encoded lines up to "=yend", which is left in `line_`.
  int Lines(int64_t* count) {
    // A short, non-empty line may only be a part's last line. Every data line that follows it
    // reports it, printed together with that following line.
    size_t short_len = 0;  // an earlier line of this part that was short
    // Carries a "=" that ended one piece of input into the next, so the escaped byte is decoded
    // there.
    bool escape = false;
    line_errors_ = 0;
    for (;;) {
      if (!ad_fgetscr(line_, kAdLine, in_)) {
        eprint("Unexpected eof in yEncoded file\r\n");
        return 1;
      }
      // Control lines count only when no escape is pending. Any other "=y..." line is decoded as
      // data.
      if (line_.size() >= 2 && line_[0] == '=' && line_[1] == 'y' && !escape) {
        if (line_.rfind("=yend ", 0) == 0) return 0;
        if (line_.rfind("=ybegin ", 0) == 0) {
          eprint("Unexpected =ybegin in yEncoded file\r\n");
          return 1;
        }
      }
      if (short_len) LineError(true, short_len, y_line_, line_, ++line_errors_);
      // Undoes NNTP dot-stuffing: a leading ".." becomes ".".
      if (line_.size() >= 2 && line_[0] == '.' && line_[1] == '.' && !escape) line_.remove_prefix(1);
      size_t len = line_.size();
      if (static_cast<long>(len) < y_line_) {
        if (len) short_len = len;
        if (aDsp) print("Last line.\r\n");
      } else if (static_cast<long>(len) > y_line_ && !(static_cast<long>(len) == y_line_ + 1 && y_line_ > 0 &&
                                                       line_[static_cast<size_t>(y_line_) - 1] == '=')) {
        LineError(false, len, y_line_, line_, ++line_errors_);
      }
      // Decoding never yields more bytes than the line holds, so len bytes of room always suffice.
      uint8_t* dst = buf_.Room(len);
      if (!dst) {
        eprint("Error in writing decoded file (code=%d)\r\n", errno);
        return 3;
      }
      size_t n = YencDecode(line_, dst, escape);
      *count += static_cast<int64_t>(n);
      if (!buf_.Commit(n)) {
        eprint("Error in writing decoded file (code=%d)\r\n", errno);
        return 3;
      }
      // A "=" whose partner would be the line end; a cut line goes on.
      if (escape && !in_.cut) return 2;
    }
  }

  // The checks of the "=yend" line: the block's result, or none when
  // another part follows.
  std::optional<int> EndLine(int64_t count, int64_t begin, int64_t end) {
    if (aDsp) print("Endline (%ld bytes): %.*s\r\n", static_cast<long>(count), static_cast<int>(line_.size()), line_.data());
    // Keeps its own copy of the "=yend" text, which the checks below read after the flush.
    const std::string endline(line_);
    if (ad_cleanmode) CleanAdd("#!y " + endline + "\r\n");
    if (line_errors_) eprint("yDec: Lines with incorrect line-length: %d\r\n", line_errors_);
    // The flush must come before CrcFinal so the part's CRC covers its last bytes.
    if (!buf_.Flush()) {
      eprint("Error in writing decoded file (code=%d)\r\n", errno);
      return 4;
    }
    const uint32_t crc = CrcFinal();
    // The size is checked against this part's own byte count, and a missing size= is not checked.
    // On a mismatch the attachment is marked, but the block still ends with result 0 and its
    // totals.
    if (auto s = YKeyword(endline, "size="); s && YNumber(*s) != count) {
      MarkAttachment("(size=" + std::to_string(count) + ")");
      CorruptPart(y_part_, part_);
      eprint("Corrupt yEnc binary - endsize mismatch (%s%s)\r\n", attname.c_str(), attext.c_str());
      return Done(count, 0);
    }
    // yEnc makes the CRC optional: a missing one is not checked.
    if (auto c = YKeyword(endline, y_part_ ? "pcrc32=" : "crc32=")) {
      unsigned long want = hex_to_ulong(std::string(c->substr(0, 32)).c_str());
      if (aDsp) print("Included CRC: $%08lx - calculated CRC: $%08lx\r\n", want, static_cast<unsigned long>(crc));
      if (want != crc) {
        if (!y_part_ && want == 1) {
          if (aDsp) print("CRC32=0x000001 ignored (usually old encoder)\r\n");
        } else {
          char mark[32];
          snprintf(mark, sizeof mark, "(crc=$%08lx)", static_cast<unsigned long>(crc));
          MarkAttachment(mark);
          CorruptPart(y_part_, part_);
          eprint("Corrupt yEnc binary - CRC mismatch (%s%s)\r\n", attname.c_str(), attext.c_str());
          return Done(count, 0);
        }
      }
    }
    // For a single-part block the result is 0 either way; a size that differs from the header only
    // marks the attachment.
    if (!y_part_) {
      if (count == y_size_) {
        if (aDsp) print("yDecoder: Job done. %ld bytes written. CRC: $%08lx \r\n", static_cast<long>(count),
                        static_cast<unsigned long>(crc));
        return Done(count, 0);
      }
      MarkAttachment("(len=" + std::to_string(count) + ")");
      eprint("Corrupt yEnc binary - size mismatch (%s%s)\r\n", attname.c_str(), attext.c_str());
      return Done(count, 0);
    }
    if (count != end - begin + 1) {
      CorruptPart(y_part_, part_);
      eprint("yDecoder: Part size mismatch - file corrupt.\r\n");
      return 6;
    }
    if (sum_ + count == y_size_) {
      if (aDsp) print("yDecoder: Multpart Job done. %ld bytes written\r\n", static_cast<long>(sum_ + count));
      return Done(count, 0);
    }
    // More bytes than y_size_ (for example 1000000 + 5) is an error: the data no longer fits the
    // file.
    if (sum_ + count > y_size_) {
      CorruptPart(y_part_, part_);
      eprint("yDecoder: More data than expected. File corrupt.\r\n");
      return 7;
    }
    // The part is good and more follows. After parts of 384000 and 384000 bytes of a 1000000-byte
    // file, sum_ is 768000 and Run reads the next part.
    whole_ = sum_ ? Crc32Combine(whole_, crc, static_cast<uint64_t>(count)) : crc;
    sum_ += count;
    return std::nullopt;
  }

  // On to the next part's "=ybegin" line, which must name it.
  int NextPart() {
    // Skips any lines before the next "=ybegin ". At end of input the message is printed unless
    // ad_manual is 2: as an error when ad_automatic is off, otherwise only with iDsp.
    for (;;) {
      if (!ad_fgetscr(line_, kAdLine, in_)) {
        if (ad_manual != 2) {
          if (!ad_automatic)
            eprint("Unexpected eof in multipart yEncoded file\r\n");
          else if (iDsp)
            print("Unexpected eof in multipart yEncoded file\r\n");
        }
        return 101;
      }
      if (line_.rfind("=ybegin ", 0) == 0) break;
      if (aDsp) print("yEnc skipped: %.*s\r\n", static_cast<int>(line_.size()), line_.data());
    }
    // Parts must come in order: after part 1 the next "=ybegin" must say part=2.
    ++part_;
    auto p = YKeyword(line_, "part=");
    if (!p) {
      eprint("No part in next ybegin found - in multipart yEncoded file\r\n");
      return 1;
    }
    if (YNumber(*p) != part_) {
      eprint("Unexpected part (%ld) found in yEncoded message. Expected was (%d)\r\n", static_cast<long>(YNumber(*p)), part_);
      return 1;
    }
    if (aDsp) print("Found part # %d\r\n", part_);
    return 0;
  }

  YOut buf_;
  AdStream& in_;
  const long y_line_;
  const int64_t y_size_;
  const int y_part_;
  int part_ = 1;
  // Bytes of the finished parts, which Done adds to the current part's count.
  int64_t sum_ = 0;
  uint32_t whole_ = 0;  // finished CRC of the parts so far
  // View of the last line read, which each step reads where the previous step left it.
  std::string_view line_;
  int line_errors_ = 0;
};

}  // namespace

// Builds a fresh decoder, so no part count, sum or CRC outlives the block.
int DecodeYencBlock(TempOut& out, AdStream& in, long y_line, int64_t y_size, int y_part) {
  return YDecoder(out, in, y_line, y_size, y_part).Run();
}
