// Posting intake: POST and IHAVE bodies read into a temporary file, checked,
// completed and handed to the article base.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "server/access.h"
#include "server/nntp.h"
#include "server/mainloop.h"
#include "server/netdate.h"
#include "server/reader_internal.h"
#include "server/slots.h"
#include "store/base.h"
#include "store/article.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/xover.h"
#include "upstream/hosts.h"
#include "upstream/session.h"

using namespace reader;

// ---------------------------------------------------------------------------
// Posting.

void PostCounter(int delta) {
  post_in_progress += delta;
  if (aDsp) print("post_in_progress: %d\r\n", post_in_progress);
  if (post_in_progress < 0) {
    eprint("post_in_progress got negative (%d)- internal bug.\r\n", post_in_progress);
    post_in_progress = 0;
  }
}

void PostRelease(int slot) {
  Slot& k = S(slot);
  if (k.sFile) cclose(k.sFile);
  k.sFile = nullptr;
  k.as_filename.clear();
  k.as_newsgroup.clear();
  k.sBuffer.clear();
}

int NewArticle(const std::string& file, int ihave) {
  if (ihave && aDsp) print("NewArticle - via ihave.\r\n");
  std::string text;
  if (!ReadWholeFile(file, text)) {
    print("! Posting failed: Cant open src-file(%s) !\r\n", file.c_str());
    return 1;
  }
  std::string group, msgid, path, out;
  bool has_date = false, has_lines = false, has_reader = false, approved = false, in_head = true;
  long body_lines = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (in_head && l.empty()) {
      if (group.find("!mod!") != std::string::npos && !approved) {
        print("! Incoming message is not approved !\r\n");
        return -1;
      }
      if (!msgid.empty()) {
        std::string og;
        long on;
        int where = Locate(msgid, &og, &on);
        if (where == 2 || where == 128) return -3;
      }
      if (!has_date) out += "Date: " + CreateNetDate() + "\r\n";
      if (msgid.empty()) {
        msgid = CreateOwnMessageId();
        out += "Message-ID: " + msgid + "\r\n";
      }
      out += path.empty() ? "Path: " + MyName + "." + MyDomain + "!not-for-mail\r\n"
                          : "Path: " + MyName + "." + MyDomain + "!" + path + "\r\n";
      in_head = false;
      // Lines and X-Newsreader need the body count: added after the copy.
      out += "\x01LINES\x01";
      if (!has_reader) out += "X-Newsreader: Brisel\r\n";
      out += "\r\n";
      continue;
    }
    if (in_head) {
      std::string low = Lower(l.substr(0, 16));
      if (low.rfind("newsgroups:", 0) == 0) {
        group = Trim(l.substr(11));
        group = group.substr(0, group.find(','));
        group = group.substr(0, group.find(' '));
      } else if (low.rfind("message-id:", 0) == 0) {
        msgid = Trim(l.substr(11));
      } else if (low.rfind("path:", 0) == 0) {
        path = Trim(l.substr(5));
        continue;
      } else if (low.rfind("lines:", 0) == 0) {
        has_lines = true;
      } else if (low.rfind("date:", 0) == 0) {
        has_date = true;
      } else if (low.rfind("x-newsreader:", 0) == 0) {
        has_reader = true;
      } else if (low.rfind("approved:", 0) == 0) {
        approved = true;
      }
    } else {
      ++body_lines;
    }
    out += l + "\r\n";
  }
  if (in_head) return 1;
  size_t mark = out.find("\x01LINES\x01");
  out.replace(mark, 7, has_lines ? std::string() : "Lines: " + std::to_string(body_lines) + "\r\n");
  int g = GroupOf(group);
  if (g <= 0) {
    print("Post to non exisiting newsgroup (%s)\r\n", group.c_str());
    return 1;
  }
  std::string des = PathJoin(serverdir, "!postok.txt");
  if (aDsp) print("Write new desfile: (%s)\r\n", des.c_str());
  if (!WriteFileAtomic(des, out)) {
    print("! Error in writing Msg-Des-File !\r\n");
    return -1;
  }
  if (!RemoveFile(file)) print("! Removing original posted message failed (%s)!\r\n", file.c_str());
  if (XmanPostArticle(group, des, msgid) != 0) {
    print("Post: Error in XManAddArticle(%s)[%s]\r\n", group.c_str(), msgid.c_str());
    return -1;
  }
  if (aDsp) print("Posting ok.\r\n");
  return 0;
}

namespace reader {

namespace {
constexpr size_t kMaxPostSize = 64u << 20;  // a larger post is refused
}  // namespace

bool PostAllowed(int slot) {
  const Slot& k = S(slot);
  if (k.sPermission & PERM_NOPOST) return false;
  if (access_posting > 0 && !IsLocalIp(slot) && !(k.sPermission & PERM_POST)) return false;
  return true;
}

void StartPost(int slot, SOCKET, bool ihave, const std::string& arg) {
  Slot& k = S(slot);
  if (ihave) {
    print("(%d) iHave(%s) sends an article\r\n", slot, k.asHostName.c_str());
    if (access_ihave > 0 && !IsLocalIp(slot) && !(k.sPermission & PERM_IHAVE)) {
      Reply(slot, "440 Error: No ihave access.\r\n");
      return;
    }
    size_t lt = arg.find('<');
    if (lt == std::string::npos) {
      Reply(slot, "437 article not wanted - do not send it. (Syntax-Error)\r\n");
      return;
    }
    std::string id = Trim(arg.substr(lt));
    int saved = tree_nr;
    tree_nr = 1;
    long r = TreeFind(id);
    uint32_t flags = r > 0 ? TreeFlags() : 0;
    tree_nr = saved;
    if (flags & (kMsgGroupFile | kMsgCancelled | kMsgExpired | kMsgDataFile)) {
      print("     article already here (%s).\r\n", id.c_str());
      Reply(slot, "435 article not wanted - do not send it. (Already here)\r\n");
      return;
    }
  } else {
    if (!PostAllowed(slot)) {
      print("(%d) Access(POST) rejected for (%s) [%s]\r\n", slot, k.asHostName.empty() ? "???" : k.asHostName.c_str(),
            IpToIps(k.sIP).c_str());
      Reply(slot, "440 Error: No posting allowed.\r\n");
      return;
    }
    print("(%d) Post(%s) sends an article\r\n", slot, k.asHostName.c_str());
  }
  long n = CreateNumber(datadir, "!postctr.txt", 0);
  if (n < 0) {
    eprint("Cannot write the new posting counter !\r\n");
    Reply(slot, "440 Error: Posting not possible - Internal error 1.\r\n");
    return;
  }
  char name[32];
  snprintf(name, sizeof name, "post%04ld.txt", n);
  std::string path = PathJoin(tempdir, name);
  FILE* f = copen(path.c_str(), "wb");
  if (!f) {
    Reply(slot, std::string(ihave ? "436 Error: Cannot create Posting File (" : "440 Error: Cannot create Posting File (") +
                    name + (ihave ? "). TRy later.\r\n" : "). Try later.\r\n"));
    return;
  }
  k.sFile = f;
  k.as_filename = path;
  k.as_newsgroup = "p_newsgroup";
  k.sPostHead = 1;
  k.sLength = 0;
  k.as_min_age = 0;
  k.sMode = MODE_POST;
  k.sMode2 = ihave ? 2 : 1;
  k.sTimerAct = to_incoming;
  PostCounter(1);
  Reply(slot, ihave ? "335 send article to be transfered. End with <CR-LF>.<CR-LF>\r\n"
                    : "340 send article to be posted. End with <CR-LF>.<CR-LF>\r\n");
}

void EndPost(int slot, SOCKET s, bool failed) {
  Slot& k = S(slot);
  k.sPostFailed = false;
  bool ihave = k.sMode2 == 2;
  if (k.sFile) cclose(k.sFile);
  k.sFile = nullptr;
  k.sMode = MODE_COMMAND;
  k.sTimerAct = timer_inact;
  if (failed) {
    eprint("441 posting failed: Fatal error in writing message to disk !\r\n");
    Reply(slot, "441 posting failed: Fatal error in writing message to disk !\r\n");
  } else if (GroupOf(k.as_newsgroup) <= 0) {
    print("441 posting failed! Newsgroup not found (%s)!\r\n", k.as_newsgroup.c_str());
    Reply(slot, "441 posting failed! Newsgroup not found (" + k.as_newsgroup + ")!\r\n");
  } else {
    int saved_feed = feed_default;
    if (ihave) feed_default = 0;
    int r = NewArticle(k.as_filename, ihave);
    feed_default = saved_feed;
    if (r == -3)
      Reply(slot, ihave ? "437 article rejected - duplicate Message-ID\r\n" : "441 posting failed: duplicate Message-ID\r\n");
    else if (r != 0) {
      eprint("!! Critical: Posting could not be done !\r\n");
      Reply(slot, ihave ? "437 Posting failed. Internal error !\r\n" : "441 Posting failed. Internal error !\r\n");
    } else {
      Reply(slot, ihave ? "235 article transferred ok\r\n" : "240 article posted ok\r\n");
    }
  }
  PostCounter(-1);
  Status(slot, "Post: ", "Article received.");
  PostRelease(slot);
  (void)s;
}

// Feeds received bytes of a post; returns the bytes consumed (the rest, after
// the end line, belongs to the next command).
size_t PostBytes(int slot, SOCKET s, const std::string& data) {
  Slot& k = S(slot);
  size_t i = 0;
  std::string out;
  bool ended = false, failed = false;
  for (; i < data.size() && !ended; ++i) {
    char c = data[i];
    if (c == '\r' || c == '\0') continue;
    if (c != '\n') {
      // A failed post keeps only enough of each line to see the end line.
      if (!k.sPostFailed || k.sBuffer.size() < 2) k.sBuffer += c;
      continue;
    }
    std::string& line = k.sBuffer;
    if (line == ".") {
      line.clear();
      ended = true;
      continue;
    }
    if (k.sPostHead) {
      if (line.empty()) {
        k.sPostHead = 0;
      } else if (strncasecmp(line.c_str(), "Newsgroups: ", 12) == 0) {
        std::string g = Trim(line.substr(12));
        k.as_newsgroup = g.substr(0, std::min(g.find(','), g.find(' ')));
      }
    } else {
      ++k.as_min_age;
    }
    out += line;
    out += "\r\n";
    line.clear();
  }
  k.sLength += static_cast<long>(i);
  if (!out.empty() && k.sFile && fwrite(out.data(), 1, out.size(), k.sFile) != out.size()) {
    print("! Writing to PostFile failed !\r\n");
    failed = true;
  }
  if (static_cast<size_t>(k.sLength) > kMaxPostSize) failed = true;
  if (failed && !k.sPostFailed) {
    // The rest of the article is still coming: read it to its end line so
    // that none of it is taken for a command, then answer.
    k.sPostFailed = true;
    if (k.sFile) cclose(k.sFile);
    k.sFile = nullptr;
  }
  if (ended) EndPost(slot, s, k.sPostFailed);
  return i;
}

}  // namespace reader
