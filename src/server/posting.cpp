// Posting intake: POST and IHAVE bodies read into memory (a temporary file
// once they grow large), checked, completed and handed to the article base,
// which files them in every listed group that exists here. Whatever way a
// post ends, its temporary file goes with it; refusals say what is wrong.
#include <strings.h>

#include <cerrno>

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
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "upstream/sharing.h"

using namespace reader;

// ---------------------------------------------------------------------------
// Posting.

int post_in_progress = 0;
size_t post_max_bytes = 64u << 20;

namespace {

// RFC 5322 2.1.1: a line of a message holds at most 998 octets.
constexpr size_t kMaxHeaderLine = 998;
// RFC 5536 3.1.3: a Message-ID holds at most 250 octets.
constexpr size_t kMaxMessageId = 250;

// Numbers of posting files are drawn from memory in blocks; the counter file
// is written once per block, so that no post waits for the disk, and the
// files are created exclusively, so that a number is never used twice.
constexpr long kPostNumberBlock = 1000;
long g_post_next = 0, g_post_last = -1;

long NextPostNumber() {
  if (g_post_next > g_post_last) {
    long base = CreateNumber(datadir, "!postctr.txt", 1);
    if (base < 0) return -1;
    if (CreateNumber(datadir, "!postctr.txt", 2, base + kPostNumberBlock) < 0) return -1;
    g_post_next = base + 1;
    g_post_last = base + kPostNumberBlock;
  }
  return g_post_next++;
}

// Why the post being received on a slot failed, when it did.
std::string g_post_reason[kSlotCount];
// A post is kept in memory while it is small: most are, and a file per
// post costs more than the rest of its filing. A larger one goes on in its
// posting file.
constexpr size_t kPostInMemory = 1u << 20;
std::string g_post_text[kSlotCount];

// Moves what came of a post so far into a new posting file; false (errno
// set) when none can be made.
bool SpillPost(int slot) {
  Slot& k = S(slot);
  FILE* f = nullptr;
  std::string path;
  for (int tries = 0; tries < 100 && !f; ++tries) {
    long n = NextPostNumber();
    if (n < 0) {
      eprint("Cannot write the new posting counter !\r\n");
      return false;
    }
    char b[32];
    snprintf(b, sizeof b, "post%04ld.txt", n);
    path = PathJoin(tempdir, b);
    f = copen(path.c_str(), "wbx");
    if (!f && errno != EEXIST) break;
  }
  if (!f) {
    eprint("Cannot create Posting File (%s) [code:%d]\r\n", path.c_str(), errno);
    return false;
  }
  k.sFile = f;
  k.as_filename = path;
  std::string& text = g_post_text[slot];
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  std::string().swap(text);
  return ok;
}

bool ValidMessageId(const std::string& id) {
  if (id.size() < 3 || id.size() > kMaxMessageId || id.front() != '<' || id.back() != '>') return false;
  size_t at = id.find('@');
  if (at == std::string::npos || at < 2 || at > id.size() - 3) return false;
  for (char c : id)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127) return false;
  // The index holds shorter keys than the RFC allows.
  int saved = tree_nr;
  tree_nr = 1;
  int max = TreeMaxKey();
  tree_nr = saved;
  return max <= 0 || id.size() <= static_cast<size_t>(max);
}

}  // namespace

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
  // A post that ends, whatever way, leaves no file behind.
  if (!k.as_filename.empty() && !RemoveFile(k.as_filename) && errno != ENOENT)
    eprint("! Removing original posted message failed (%s)!\r\n", k.as_filename.c_str());
  k.as_filename.clear();
  k.as_newsgroup.clear();
  k.sBuffer.clear();
  if (slot > 0 && slot < kSlotCount) {
    g_post_reason[slot].clear();
    std::string().swap(g_post_text[slot]);
  }
}

void PostStartupClean() {
  int n = 0;
  for (const std::string& name : ListDir(tempdir, "post*.txt"))
    if (RemoveFile(PathJoin(tempdir, name))) ++n;
  if (n) print("%d unfinished posting file(s) removed.\r\n", n);
}

void PostShutdown() {
  for (int i = 1; i < kSlotCount; ++i) {
    Slot& k = S(i);
    if (k.sUse == kSlotInUse && k.sMode == MODE_POST) {
      PostRelease(i);
      k.sMode = MODE_COMMAND;
      PostCounter(-1);
    }
  }
}

int NewArticle(const std::string& file, int ihave) {
  std::string reason;
  return NewArticle(file, ihave, &reason);
}

int NewArticle(const std::string& file, int ihave, std::string* reason) {
  std::string text;
  if (!ReadWholeFile(file, text)) {
    eprint("! Posting failed: Cant open src-file(%s) !\r\n", file.c_str());
    *reason = "Internal error";
    return 1;
  }
  int r = NewArticleText(text, ihave, file, reason);
  if (r == 0 && !RemoveFile(file)) print("! Removing original posted message failed (%s)!\r\n", file.c_str());
  return r;
}

int NewArticleText(const std::string& text, int ihave, const std::string& file, std::string* reason) {
  if (ihave && aDsp) print("NewArticle - via ihave.\r\n");
  auto refuse = [&](const std::string& why) {
    *reason = why;
    if (aDsp) print("Post refused: %s\r\n", why.c_str());
    return 1;
  };
  std::string newsgroups, msgid, path, out;
  bool has_date = false, has_lines = false, has_reader = false, approved = false, in_head = true;
  bool has_groups = false, has_msgid = false, dropping = false, in_groups = false;
  long body_lines = 0;
  size_t pos = 0;
  out.reserve(text.size() + 256);
  auto end_head = [&]() -> int {
    if (newsgroups.find("!mod!") != std::string::npos && !approved) {
      print("! Incoming message is not approved !\r\n");
      *reason = "article not approved";
      return -1;
    }
    if (has_msgid && !ValidMessageId(msgid)) return refuse("Message-ID too long or malformed");
    if (has_msgid) {
      std::string og;
      long on;
      int where = Locate(msgid, &og, &on);
      if (where == 2 || where == 128) {
        *reason = "duplicate Message-ID";
        return -3;
      }
    }
    if (!has_date) out += "Date: " + CreateNetDate() + "\r\n";
    if (!has_msgid) {
      msgid = CreateOwnMessageId();
      out += "Message-ID: " + msgid + "\r\n";
    }
    out += path.empty() ? "Path: " + MyName + "." + MyDomain + "!not-for-mail\r\n"
                        : "Path: " + MyName + "." + MyDomain + "!" + path + "\r\n";
    in_head = false;
    // Lines needs the body count: filled in after the copy.
    out += "\x01LINES\x01";
    if (!has_reader) out += "X-Newsreader: Brisel\r\n";
    out += "\r\n";
    return 0;
  };
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view l(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (in_head && l.empty()) {
      int r = end_head();
      if (r) return r;
      continue;
    }
    if (in_head) {
      if (l.size() > kMaxHeaderLine) return refuse("header line too long");
      bool cont = l[0] == ' ' || l[0] == '\t';
      if (cont) {
        if (dropping) continue;
        // A folded Newsgroups header goes on.
        if (in_groups) newsgroups += Trim(std::string(l));
      } else {
        dropping = false;
        in_groups = false;
        std::string low = Lower(std::string(l.substr(0, 16)));
        if (low.rfind("newsgroups:", 0) == 0) {
          newsgroups = Trim(std::string(l.substr(11)));
          has_groups = true;
          in_groups = true;
        } else if (low.rfind("message-id:", 0) == 0) {
          msgid = Trim(std::string(l.substr(11)));
          has_msgid = true;
        } else if (low.rfind("path:", 0) == 0) {
          path = Trim(std::string(l.substr(5)));
          dropping = true;
          continue;
        } else if (low.rfind("xref:", 0) == 0) {
          // The Xref of this server is added when the article is filed.
          dropping = true;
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
      }
    } else {
      ++body_lines;
    }
    out.append(l);
    out += "\r\n";
  }
  // An article may end with its header (RFC 5322: the body is optional).
  if (in_head) {
    int r = end_head();
    if (r) return r;
  }
  size_t mark = out.find("\x01LINES\x01");
  out.replace(mark, 7, has_lines ? std::string() : "Lines: " + std::to_string(body_lines) + "\r\n");
  if (!has_groups || Trim(newsgroups).empty()) return refuse("no Newsgroups header");
  // Every listed group that exists here files the article; the others are
  // passed over.
  std::vector<int> groups;
  for (size_t p = 0; p <= newsgroups.size();) {
    size_t comma = std::min(newsgroups.find(',', p), newsgroups.size());
    std::string name = Trim(newsgroups.substr(p, comma - p));
    int g = name.empty() ? 0 : GroupOf(name);
    if (g > 0) groups.push_back(g);
    p = comma + 1;
  }
  if (groups.empty()) {
    if (aDsp) print("Post to non exisiting newsgroup (%s)\r\n", newsgroups.c_str());
    *reason = "Newsgroup not found (" + newsgroups + ")";
    return 1;
  }
  int r = StorePosting(groups, out, msgid, file);
  if (r == kPostDuplicate) {
    *reason = "duplicate Message-ID";
    return -3;
  }
  if (r != 0) {
    eprint("Post: Error in XManAddArticle(%s)[%s]\r\n", newsgroups.c_str(), msgid.c_str());
    *reason = "Internal error";
    return -1;
  }
  if (aDsp) print("Posting ok.\r\n");
  return 0;
}

namespace reader {


bool PostAllowed(int slot) {
  const Slot& k = S(slot);
  if (k.sPermission & PERM_NOPOST) return false;
  if (access_posting > 0 && !IsLocalIp(slot) && !(k.sPermission & PERM_POST)) return false;
  return true;
}

void StartPost(int slot, SOCKET, bool ihave, const std::string& arg) {
  Slot& k = S(slot);
  if (ihave) {
    if (aDsp) print("(%d) iHave(%s) sends an article\r\n", slot, k.asHostName.c_str());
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
      if (aDsp) print("     article already here (%s).\r\n", id.c_str());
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
    if (aDsp) print("(%d) Post(%s) sends an article\r\n", slot, k.asHostName.c_str());
  }
  k.sFile = nullptr;
  k.as_filename.clear();
  g_post_text[slot].clear();
  k.as_newsgroup = "p_newsgroup";
  k.sPostHead = 1;
  k.sLength = 0;
  k.as_min_age = 0;
  k.sMode = MODE_POST;
  k.sMode2 = ihave ? kIntakeIhave : kIntakeText;
  k.sTimerAct = to_incoming;
  g_post_reason[slot].clear();
  PostCounter(1);
  Reply(slot, ihave ? "335 send article to be transfered. End with <CR-LF>.<CR-LF>\r\n"
                    : "340 send article to be posted. End with <CR-LF>.<CR-LF>\r\n");
}

void EndPost(int slot, SOCKET s, bool failed) {
  Slot& k = S(slot);
  k.sPostFailed = false;
  bool ihave = k.sMode2 == kIntakeIhave;
  if (k.sFile) cclose(k.sFile);
  k.sFile = nullptr;
  k.sMode = MODE_COMMAND;
  k.sTimerAct = timer_inact;
  // POST refusals are 441; IHAVE tells a peer whether to offer it again
  // (436) or never (437).
  auto refuse = [&](const std::string& why, bool again) {
    Reply(slot, ihave ? (again ? "436 Transfer failed - " : "437 article rejected - ") + why + "\r\n"
                      : "441 posting failed: " + why + "\r\n");
  };
  if (failed) {
    const std::string& why = g_post_reason[slot];
    if (why.empty()) {
      eprint("441 posting failed: Fatal error in writing message to disk !\r\n");
      refuse("Fatal error in writing message to disk !", true);
    } else {
      refuse(why, false);
    }
  } else {
    int saved_feed = feed_default, saved_flag = feed_flag;
    if (ihave) feed_default = 0;
    // Local readers at full speed may feed the numbered targets too.
    if (feed_local && IsFullSpeed(slot)) feed_flag = 1;
    std::string why;
    int r = k.as_filename.empty() ? NewArticleText(g_post_text[slot], ihave, "post", &why)
                                  : NewArticle(k.as_filename, ihave, &why);
    feed_default = saved_feed;
    feed_flag = saved_flag;
    if (r == 0) {
      Reply(slot, ihave ? "235 article transferred ok\r\n" : "240 article posted ok\r\n");
    } else if (why == "Internal error" || why.empty()) {
      eprint("!! Critical: Posting could not be done !\r\n");
      if (ihave)
        refuse("Internal error, try again later", true);
      else
        Reply(slot, "441 Posting failed. Internal error !\r\n");
    } else if (!ihave && why.rfind("Newsgroup not found", 0) == 0) {
      Reply(slot, "441 posting failed! " + why + "!\r\n");
    } else {
      refuse(why, false);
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
  if (!out.empty() && !k.sPostFailed) {
    if (!k.sFile) {
      g_post_text[slot] += out;
      if (g_post_text[slot].size() > kPostInMemory && !SpillPost(slot)) failed = true;
    } else if (fwrite(out.data(), 1, out.size(), k.sFile) != out.size()) {
      print("! Writing to PostFile failed !\r\n");
      failed = true;
    }
  }
  if (static_cast<size_t>(k.sLength) > post_max_bytes && !k.sPostFailed) {
    g_post_reason[slot] = "article too large";
    failed = true;
  }
  if (failed && !k.sPostFailed) {
    // The rest of the article is still coming: read it to its end line so
    // that none of it is taken for a command, then answer. What came so far
    // is of no use any more.
    k.sPostFailed = true;
    if (k.sFile) cclose(k.sFile);
    k.sFile = nullptr;
    if (!k.as_filename.empty()) RemoveFile(k.as_filename);
    std::string().swap(g_post_text[slot]);
  }
  if (ended) EndPost(slot, s, k.sPostFailed);
  return i;
}

}  // namespace reader
