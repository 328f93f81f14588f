// Until the overview index lands: no group has headers.
#include "store/xover.h"

#include "server/mainloop.h"

// XmanGetMsgId here always returns -1, so nothing sets these.
std::string res_msgid;
long res_lines = 0;

// Every group reads as an error, and no group is ever added.
int ReadGroupHeader(const std::string&) { return -1; }
int WriteGroupHeader() { return 0; }
int XmanAddNew(const std::string&, int) { return 1; }
int XmanAddAll(const std::string&) { return 1; }
// Sends only the terminating ".\r\n", an empty listing; 0 when SocketSendData reports 1, otherwise
// 2.
int XoverLocal(SOCKET s, int, const std::string&, long, long) { return SocketSendData(s, ".\r\n") == 1 ? 0 : 2; }
int XmanNonBlockXover(SOCKET, int) { return 1; }
int XmanGetMsgId(const std::string&, long) { return -1; }
int OrderByArticle(const std::string&, long) { return -1; }
int OrderDownload(const std::string&, const std::string&, long) { return -1; }
