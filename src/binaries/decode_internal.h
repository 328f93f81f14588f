// Pieces the decoder's source files share: the temporary output file, the
// yEnc part decoder, the uu/base64 block decoder and the finishing step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binaries/decode.h"
#include "foundation/log.h"

// A block's output: "decode.tmp" in the target directory (a numbered
// "decode.tmp.N" when that name is taken, so nothing is ever overwritten).
// Removed on destruction unless it was moved to its final name.
class TempOut {
 public:
  TempOut() = default;
  TempOut(const TempOut&) = delete;
  TempOut& operator=(const TempOut&) = delete;
  ~TempOut() { Discard(); }
  bool Create(const std::string& dir);
  bool Write(const void* data, size_t n);
  bool Close();  // flushes; false on a write error
  void Discard();
  void Published() { path_.clear(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<CFile> f_;
};

// Results of the block handlers besides the final results of AutoDecodeFile.
constexpr int kResume = 1000;  // go on scanning the input
constexpr int kEndScan = 0;    // the input ended: AutoDecodeFile returns 0

// The value of a keyword ("size=") of a yEnc line, found only at the start of
// a word, so that "crc32=" is not taken from "pcrc32=".
std::optional<std::string_view> YKeyword(std::string_view line, std::string_view key);
int64_t YNumber(std::string_view value);

// yEnc data after an "=ybegin " line: 0 decoded (possibly under a marked
// name), 1 unexpected end or "=ybegin" or a wrong part, 2 a missing "=ypart"
// line or keyword, or "=" ending a line, 3/4 write errors, 6 part length
// differs from its range, 7 more data than declared, 101 the input ended
// before the last part. Sets ad_reslen, ad_rescrc and leaves the whole
// file's CRC register in crc_val.
int DecodeYencBlock(TempOut& out, AdStream& in, long y_line, int64_t y_size, int y_part);

enum class TextMode { kUu, kBase64 };
// Decodes a uu or base64 block whose name is in attname; kResume, kEndScan
// or -1 (write error).
int DecodeTextBlock(AdStream& in, TextMode mode);

// Sets attname and attext from a cleaned name ("noname" when empty);
// default_ext is used when the name has no dot.
void SetAttachmentName(std::string name, std::string_view default_ext);
// The start of every block: the name cleaned and set, the CRC and the
// cleaning state begun, the temporary file created (false, reported, when it
// cannot be).
bool BeginBlock(std::string name, std::string_view default_ext, TempOut& out);
// Appends a mark ("(crc=$...)") to attname.
void MarkAttachment(const std::string& mark);

struct Closing {
  std::string marker;  // cleaned-text line that closed the block, "" none
  bool input_ended = false;
};
// Moves the decoded block to its final name. kResume or kEndScan.
int FinishAttachment(TempOut& out, int64_t length, int illegal_chars, const Closing& closing);

// Replaces the line just added to the cleaned text by a marker line.
void CleanReplaceLast(const std::string& marker);
void LeaveCleanBlock();
