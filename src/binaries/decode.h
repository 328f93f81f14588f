// The attachment decoder: finds uuencoded blocks, yEnc blocks (single-part,
// and multi-part when the parts follow one another in one input, as in a
// joined posting) and base64 MIME attachments in an article, and writes each
// as a file in the target directory ad_despath.
//
// Every block is decoded into a temporary file in the target directory and
// then moved to its final name, which is never an existing file: an
// identical earlier file is recognised and the new copy dropped; a
// different one makes the name "name_001.ext" up to "_099". Names come from
// the attachment and are cleaned (CleanFilename) so a file never lands
// outside the target directory. Corruption is kept visible: a yEnc file
// whose size or CRC-32 disagrees is saved with "(size=N)", "(crc=$xxxxxxxx)"
// or "(len=N)" before its extension, a uu or base64 file with illegal
// characters with "(iChar)".
//
// The state is global because callers set and read it around a call; one
// call at a time, on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

// ad_despath (the target directory) is a setting of the server section and
// is declared with the other settings; callers may point it elsewhere.
extern std::string ad_desname;      // out: path of the last file written or recognised
extern std::string attname;         // attachment name without extension, plus marks
extern std::string attext;          // its extension, with the dot
extern std::string ad_filename;     // fallback from the Subject line or a top-level "name="
extern std::string found_filename;  // out of CheckForFilenames
extern int64_t ad_length;           // bytes of the input still to be decoded
extern int ad_errflag;              // defects that make the result unusable; callers reset it
extern int ad_warning;              // 1 after illegal characters
extern std::string ad_warntext;
extern int ad_crcmode;              // compute the CRC tag outputs for every file
extern std::string ad_crcname;      // out in CRC mode: name + tag + extension
extern std::string ad_crcorig;      // out in CRC mode: name + extension
extern uint32_t ad_rescrc;          // out: CRC-32 of the last decoded file
extern int64_t ad_reslen;           // out: its length
extern int ad_cleanmode;            // 0 normal, 1 cleaning, 2 inside an attachment while cleaning
extern int ad_automatic;            // failures go to the main log instead of the event log
extern int ad_manual;               // 1 joined file, 2 one article from the header list
extern long rb_picdup;              // identical attachments skipped
extern long rb_picerr;              // failed attachments
extern std::array<int8_t, 256> dec_table;  // 127 marks an illegal character

// 0 the input was worked through (defects: ad_errflag, the counters, the
// log); 1 it cannot be opened, or a uuencode "begin" line has a bad second or
// third mode digit; -1 the temporary file cannot be created or written, or a
// yEnc block failed. With fptr null the file fname is read whole; with a
// stream, ad_length bytes from its current position are decoded and fname
// only names the job. The stream is closed (cclose) in every case.
int AutoDecodeFile(const std::string& fname, FILE* fptr = nullptr);

// The directory decoder: every file of ad_srcpath is decoded into ad_despath
// and moved to ad_donpath, or to "<ad_donpath>-error" when it failed or had
// defects. 0 when every file decoded, else the first failure's result.
int AutoDecode();

void UuTable();
void MimeTable();

// Makes an attachment name safe for the file system, in place: no
// directories, no characters that are special to shells or file systems, no
// name made of dots alone (it becomes empty).
void CleanFilename(std::string& name);

// 0 identical, 1 different sizes, 2 different content; -1/-2 file 1/2 cannot
// be opened, -3/-4 cannot be read.
int FileCompare(const std::string& fname1, const std::string& fname2);

// Hex digits (either case) up to the first other character; null gives
// 0xFFFFFFFF.
unsigned long hex_to_ulong(const char* text);

// Reports one illegal character to the event log.
void Ichar(const char* tag, unsigned char c);

// 1 when the subject names a file with a wanted extension: the name (lower
// case) goes to found_filename, its place in the subject to chkfile_offset
// and chkfile_length. The name is cleaned (CleanFilename) first. A nonzero
// slot asks whether the name is in the known-file tree open in that tree
// slot (see filenames.h); a closed slot knows nothing.
int CheckForFilenames(int slot, std::string_view subject);
extern size_t chkfile_offset, chkfile_length;

// The decoder's input: up to ad_length bytes of a stream, read in large
// blocks so that lines can be handed out without copying.
class AdStream {
 public:
  explicit AdStream(FILE* f);
  bool cut = false;  // the last line was longer than asked and comes in pieces

 private:
  friend bool ad_fgetscr(std::string_view& line, size_t length, AdStream& in);
  bool Fill();
  FILE* f_;
  int64_t unread_;  // bytes of the range not yet read from the stream
  std::unique_ptr<char[]> buf_;  // not cleared: only what was read is looked at
  size_t pos_ = 0, end_ = 0;
};

// The decoders' line reader: one line of at most length - 1 characters
// without its LF and the CR before it; false at the end of the range. The
// line stays valid until the next call. It counts ad_length down by the bytes
// read and, while ad_cleanmode is 1, adds the line as read to the cleaned
// text.
bool ad_fgetscr(std::string_view& line, size_t length, AdStream& in);
constexpr size_t kAdLine = 256 * 1024;  // longest line handed out whole

// The cleaned text of an article (bag reading's cleaning): the lines read
// while cleaning, with marker lines in place of each attachment. Pieces that
// would take it to ad_cleanmax or beyond are dropped and counted.
extern std::string ad_cleanbuf;
extern size_t ad_cleanmax;
extern size_t ad_cleanlastlen;  // length of the last piece added, 0 when dropped
extern long ad_cleanoverflow;
void CleanAdd(std::string_view piece);
