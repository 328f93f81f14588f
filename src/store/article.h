// Article text shared by the store, the reader service, bag reading and the
// header list: finding header lines, the header scan of an article start,
// the overview line of an article file, the check of a received overview
// line, and the conversion of Date texts.
//
// Everything here reads outside input: values are copied into strings, never
// into fixed buffers, and a missing line end or field is reported, not
// assumed.
#pragma once

#include <string>
#include <string_view>

// The shared line buffer in which overview lines are built.
extern std::string sBuf;

// The value of header `name` in the header part of `text` (up to the first
// empty line). The name matches at the start of the text or of a line,
// without regard to case, followed by ":" and optional blanks. The value runs
// to the line end, a final CR dropped; `complete` tells whether a line end
// was found. false when there is no such header.
bool FindHeader(std::string_view text, std::string_view name, std::string* value, bool* complete = nullptr);

// Header fields of the last ScanHeader (at most 1,023 bytes each).
extern std::string sc_newsgroup, sc_subject, sc_from, sc_date, sc_lines, sc_ref, sc_msgid;
// Fills the sc_ fields from an article start; always 0.
int ScanHeader(std::string_view buf);

// Overview line of an article file for the reader service, in sBuf:
// number (from the file name), Subject, From, Date, Message-ID, References,
// size, Lines, Date again and two empty fields. Also sets xMsgGroup and
// xNonApproved. 0, or 1 when the file cannot be read or has no Message-ID.
long ReadHeader(const std::string& fileName);

// Overview line of an article file for the store, in sBuf: number (from
// the file name), Subject, From, Date, Message-ID, References, file length,
// Lines and the full Xref field ("Xref: ..." from the article, empty when it
// has none), separated by tabs, then CR LF. Lines of older stores carry an
// empty field and Newsgroups after Lines instead; readers take fields by
// position and never need more than the first eight.
// Sets xMsgId, xMsgLen, xMsgGroup and xNonApproved. 0 ok, 1 cannot open,
// 2 cannot read, 3 empty file.
int ReadMsgXover(const std::string& filename);
// The same for an article held in memory (`size` bytes in all, of which
// `text` holds at least the start) filed under `number`.
void ReadMsgXoverText(std::string_view text, long long size, long number);
extern std::string xMsgId, xMsgGroup;
extern long xMsgLen;
extern int xNonApproved;

// The digits that begin a path's last component (0 when none).
long FileNumber(std::string_view path);

// A received overview line taken apart. `stage` counts the tabs found in
// order (info block, number, subject, from, date, msgid, references, size,
// lines): 9 means the line is complete.
struct XoverFields {
  long flags = 0;
  bool sx_deleted = false;
  long number = 0;
  std::string_view subject, from, date, msgid, references;
  long size = 0, lines = 0;
  std::string_view sx_ext1, sx_ext2;
  long sx_creation = 0;
  int stage = 0;
};
constexpr size_t kXoverMaxLine = 8192;
// 0 for a complete line; otherwise the reason ("No tab behind ..." or
// "Line longer than 8192 chars") in *error, with the fields found so far.
// The views point into `line`.
int ScanXover(std::string_view line, XoverFields* out, std::string* error = nullptr);

// Date conversion: the six values and "dd.mm.yyyy hh:mm:ss". The local zone
// offset (hours and minutes to add to GMT) is set by whoever loads a list.
extern long cd_day, cd_mon, cd_year, cd_hour, cd_min, cd_sec;
extern long cd_zone_hours, cd_zone_minutes;
// The converted text, or `text` unchanged when it is no date.
std::string ConvertDate(std::string_view text);
// The same reading without the text: true when the date was read (the cd_
// fields set), false when ConvertDate would give the text back.
bool ConvertDateParts(std::string_view text);
