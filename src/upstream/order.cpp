/*
 * Queues an article for download by Message-ID and then starts the download manager.
 */
#include "foundation/log.h"
#include "store/xover.h"
#include "upstream/queue.h"

int OrderByArticle(const std::string& group, long number) {
  if (aDsp) print("OrderByArticle(%s)[%ld]\r\n", group.c_str(), number);
  int r = XmanGetMsgId(group, number);
  // Any nonzero lookup result is returned as is; otherwise the looked-up res_msgid and res_lines
  // are used.
  if (r) return r;
  return OrderDownload(group, res_msgid, res_lines);
}

int OrderDownload(const std::string& group, const std::string& msgid, long lines) {
  int r = MarkForDownload(group, msgid, lines, 1);
  if (r != 0) return r;
  return DownloadManager(1);
}
