// The overview index of each group: its header store ("x-head.dat",
// "x-idx.dat"), fresh overview files from upstream, and delivery of overview
// lines to readers.
#pragma once

#include <string>

#include "platform/wsock.h"

// Header counters of the group being worked on.
extern long gp_lastnr, gp_xov_first, gp_xov_last, gp_xov_ctr;

int ReadGroupHeader(const std::string& group);
int WriteGroupHeader();
int XmanAddNew(const std::string& file, int mode);
int XmanAddAll(const std::string& group);
// Sends overview lines first..last of the group, then ".\r\n"; when the
// socket cannot take more the slot goes to mode 31 and XmanNonBlockXover
// continues on the next write event.
int XoverLocal(SOCKET s, int slot, const std::string& group, long first, long last);
// 0 blocked again, 1 done, 2 send error.
int XmanNonBlockXover(SOCKET s, int slot);
// 0 and res_msgid/res_lines; 1 outside the header range; -1 error.
int XmanGetMsgId(const std::string& group, long number);
extern std::string res_msgid;
extern long res_lines;
int OrderByArticle(const std::string& group, long number);
int OrderDownload(const std::string& group, const std::string& msgid, long lines);
