// The overview index of each group: its header store ("x-head.dat",
// "x-idx.dat") and fresh overview files from upstream. Ranges of the store
// are read through ListCursor (store/index_lookup.h); sending them to
// readers is the reader service's business.
#pragma once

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
