// The overview index of each group: its header store ("x-head.dat",
// "x-idx.dat") and fresh overview files from upstream. Ranges of the store
// are read through ListCursor (store/index_lookup.h); sending them to
// readers is the reader service's business.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Header counters of the group being worked on.
extern long gp_lastnr, gp_xov_first, gp_xov_last, gp_xov_ctr;

int ReadGroupHeader(const std::string& group);
int WriteGroupHeader();
int XmanAddNew(const std::string& file, int mode);
int XmanAddAll(const std::string& group);
// Appends one header line ("\t" and the overview fields from the subject
// on, without CR LF) to group n's header store and counts it in memory; the
// group record is written later (GroupDataLater). The message-ID index is
// not touched: the caller records the article once everything else is on
// disk. `undo` receives each file with its length before the append.
// 0, or XmanAddNew's codes (2 unknown group, 3 cannot open, -1/-2 write).
int XmanAppendHeader(int n, std::string_view fields, std::vector<std::pair<std::string, long long>>* undo);
// 0 and res_msgid/res_lines; 1 outside the header range; -1 error.
int XmanGetMsgId(const std::string& group, long number);
extern std::string res_msgid;
extern long res_lines;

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
