// The overview index of each group: its header store ("x-head.dat",
// "x-idx.dat") and fresh overview files from upstream. Ranges of the store
// are read through ListCursor (store/index_lookup.h); sending them to
// readers is the reader service's business.
#pragma once

#include <string>

// Header counters of the group being worked on.
extern long gp_lastnr, gp_xov_first, gp_xov_last, gp_xov_ctr;

int ReadGroupHeader(const std::string& group);
int WriteGroupHeader();
int XmanAddNew(const std::string& file, int mode);
int XmanAddAll(const std::string& group);
// 0 and res_msgid/res_lines; 1 outside the header range; -1 error.
int XmanGetMsgId(const std::string& group, long number);
extern std::string res_msgid;
extern long res_lines;
int OrderByArticle(const std::string& group, long number);
int OrderDownload(const std::string& group, const std::string& msgid, long lines);
