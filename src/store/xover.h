// The overview index of each group: its header store ("x-head.dat",
// "x-idx.dat") and fresh overview files from upstream. Ranges of the store
// are read through ListCursor (store/index_lookup.h); sending them to
// readers is the reader service's business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Header counters of the group being worked on.
extern long gp_lastnr, gp_xov_first, gp_xov_last, gp_xov_ctr;

int ReadGroupHeader(const std::string& group);
int WriteGroupHeader();
// Files the overview lines of a fresh overview file ("Server: " and
// "Newsgroup: " lines, then one line per header) into its group's header
// store, in steps with the loop served between them, and removes the file
// (or moves it below "expired.xov" with flag_keep_headers). Mode 2: the one
// line in sBuf, for xm_group from xm_server; mode 4: a header moved here.
// 0, or non-zero when the file stays (logged).
int FileNewHeaders(const std::string& file, int mode);
int XmanAddAll(const std::string& group);
// Appends one header line ("\t" and the overview fields from the subject
// on, without CR LF) to group n's header store and counts it in memory; the
// group record is written later (GroupDataLater). The message-ID index is
// not touched: the caller records the article once everything else is on
// disk. `undo` receives each file with its length before the append.
// 0, or FileNewHeaders' codes (2 unknown group, 3 cannot open, -1/-2 write).
int XmanAppendHeader(int n, std::string_view fields, std::vector<std::pair<std::string, long long>>* undo);
// 0 and res_msgid/res_lines; 1 outside the header range; -1 error.
int XmanGetMsgId(const std::string& group, long number);
extern std::string res_msgid;
extern long res_lines;

// What the message-ID index holds for a Message-ID, as looked up (tree 1).
struct MsgLookup {
  long found = 0;  // 0 not there
  uint32_t flags = 0;
  int32_t where = 0;
  uint32_t servers = 0;
};

// The lines of a header run filed into one group's header store as they
// arrive, as FileNewHeaders files a file's. Pause before the loop runs
// other handlers; the next line takes the group's counters back.
class HeaderFiler {
 public:
  HeaderFiler();
  ~HeaderFiler();
  HeaderFiler(const HeaderFiler&) = delete;
  HeaderFiler& operator=(const HeaderFiler&) = delete;
  // 0, 2 unknown group, 3 cannot open (logged).
  int Open(const std::string& group, const std::string& server);
  bool IsOpen() const;
  // Files one overview line (from its number on, without the line end).
  // `known`: the Message-ID's record as the caller looked it up since the
  // last Pause, nothing written to it since; null to look it up here. 0
  // filed, 1 skipped (known here or defective, logged), or the failure
  // that ended the filing (every later line gets it too).
  int File(std::string_view line, const MsgLookup* known);
  // The lines so far to disk and the counters to the group record; 0, or
  // the failure.
  int Pause();
  // The rest to disk and the group record written; 0, or the first failure.
  int Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A long run of appends to one group's header store (the overview analysis):
// the files stay open and the writes are buffered. The group's counters in
// grp_tab (grp_headmin/max/anz, unread, new, dirty) follow every line, so a
// writer that runs in between (a pumped message) sees them; Flush before
// letting one run and Resync after.
class HeaderAppender {
 public:
  HeaderAppender();
  ~HeaderAppender();
  HeaderAppender(const HeaderAppender&) = delete;
  HeaderAppender& operator=(const HeaderAppender&) = delete;
  // 0, 2 unknown group, 3 cannot open (logged).
  int Open(int n);
  bool IsOpen() const;
  // Appends "+000000000", a tab, the next header number and `fields` (the
  // overview line from its first tab on) to group n; the number, or -1 when
  // the index cannot hold another position.
  long Append(int n, std::string_view fields);
  // 0, -2 header file, -1 index file (logged).
  int Flush();
  // The header file may have grown meanwhile: its end is read again.
  void Resync();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Moves a finished overview file into "expired.xov/<group>" of the start
// directory; 0, or non-zero when it could not be moved (logged).
int XoverExpireFile(const std::string& file, const std::string& group);
