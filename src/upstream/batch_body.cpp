// The body download of the batch engine: the articles of a download list,
// one after the other as "ARTICLE <id>" (heads only in cancel groups), over
// the run's connection, into the article base.
//
// A reply is trusted only when it starts an article for the Message-ID just
// asked for. After a time-out the rest of an earlier article may still
// arrive; such lines are read and dropped up to their "." and never stored
// under the next Message-ID.
#include "upstream/batch_body.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "binaries/decode.h"
#include "binaries/filenames.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "upstream/batch.h"
#include "upstream/batch_internal.h"
#include "upstream/cancels.h"
#include "upstream/queue.h"

int suck_result_incomplete = 0;

using namespace batch_internal;

namespace {

constexpr size_t kMaxEntry = 8192;
constexpr size_t kLongPath = 2000;
constexpr size_t kMaxNewsgroups = 1000;


std::string Cut200(std::string_view s) { return std::string(s.substr(0, 200)); }

void StripEnd(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

// The counters of one body download.
struct Counts {
  long stored = 0, skipped = 0, errors = 0, missing = 0;
  long long bytes = 0;
};

enum class Reply { kArticle, kMissing, kLost, kFail };

// Reads the reply to the request for `msgid`. Only a line that starts with
// the wanted code and names the Message-ID starts the article; anything
// else is the remains of an earlier transfer or a stranger's reply: it is
// read and dropped up to its "." (or a time-out), and the entry is lost for
// this run.
Reply ReadReply(const std::string& msgid, bool cancel_group, int* err) {
  const std::string want = cancel_group ? "221 " : "220 ";
  for (;;) {
    int r = InLineSkip();
    if (r) {
      *err = r;
      return r < 0 ? Reply::kFail : Reply::kLost;
    }
    if (line == ".") continue;  // left over from an earlier transfer
    break;
  }
  if (line.rfind(want, 0) == 0 && line.find(msgid) != std::string::npos) return Reply::kArticle;
  int code = ReplyCode();
  if (code == 430 && line.size() > 3 && line[3] == ' ') {
    print("... 430 no such article\r\n");
    return Reply::kMissing;
  }
  if (code == 412 && line.size() > 3 && line[3] == ' ') {
    print("... 412 no batGroup selected.\r\n");
    return Reply::kMissing;
  }
  if (code >= 400 && code < 600 && line.size() > 3 && line[3] == ' ') {
    // A refusal is one line: nothing follows to be dropped.
    print("! Article refused: %s\r\n", Cut200(line).c_str());
    return Reply::kLost;
  }
  print("! '%s' for %s not found - resynchronising !\r\n", want.c_str(), msgid.c_str());
  print("(Line: %s)\r\n", Cut200(line).c_str());
  long dropped = 0;
  for (;;) {
    int r = InLine();
    if (r) {
      *err = r;
      if (r < 0) return Reply::kFail;
      break;
    }
    StripEnd(line);
    if (line == ".") break;
    ++dropped;
  }
  print("! %ld stale lines dropped.\r\n", dropped);
  return Reply::kLost;
}

enum class Body { kComplete, kLost, kFail, kCancelFail, kOversize };

// Receives one article into `work`; the receive rules keep the stored
// article within bounds and mark this system in its Path.
Body Receive(FILE* work, const std::string& msgid, bool cancel_group, Counts& c, int* err) {
  long expect = 9999, got = 0;
  bool head = true;
  std::string last, from, control;
  const int64_t begun = LoopNowMs();
  int64_t shown = begun;
  // Past max_article_bytes nothing more is written; the rest is read off
  // so that the connection can go on with the next article.
  long long stored = 0;
  bool oversize = false;
  auto put = [&](std::string_view text) {
    stored += static_cast<long long>(text.size()) + 2;
    if (max_article_bytes > 0 && stored > max_article_bytes) oversize = true;
    if (oversize) return;
    fwrite(text.data(), 1, text.size(), work);
    fwrite("\r\n", 1, 2, work);
  };
  for (;;) {
    int r = InLine();
    if (r == 1) {
      print("! TimeOut. Lines remaining: %ld!\r\n", expect - got);
      print("! Last line was: [%s]!\r\n", Cut200(last).c_str());
      print("! This line is : [%s]!\r\n", Cut200(line).c_str());
      if (!head && got >= expect) {
        print("\r\n!Timeout --> Zero Lines remaining, terminate now\r\n");
        break;
      }
      return Body::kLost;
    }
    if (r) {
      *err = r;
      return Body::kFail;
    }
    c.bytes += static_cast<long long>(line.size());
    StripEnd(line);
    if (head) {
      if (line.empty()) {
        head = false;
        put(line);
      } else if (line == ".") {
        if (cancel_group) break;
        print("\r\n! ignored a '.' in the header !\r\n");
      } else if (StartsNoCase(line, "Supersedes:")) {
        // Another server's decision to replace an article is not ours.
      } else if (StartsNoCase(line, "Path: ") && line.size() < kLongPath) {
        put("Path: " + MyName + "-brisel!" + line.substr(6));
      } else {
        if (StartsNoCase(line, "Lines:")) {
          expect = atol(line.c_str() + 6);
          if (expect <= 0) expect = 1;
        } else if (StartsNoCase(line, "From:")) {
          from = Trim(std::string_view(line).substr(5));
        } else if (StartsNoCase(line, "Control:")) {
          control = line;
        } else if (StartsNoCase(line, "Newsgroups:") && line.size() > kMaxNewsgroups) {
          eprint("\r\n<MassiveCrossPost>\r\n");
          line.resize(kMaxNewsgroups);
        }
        put(line);
      }
    } else {
      ++got;
      if (line == ".") {
        if (aDsp && got <= expect) print("Article ended at line %ld of the %ld announced.\r\n", got, expect);
        if (oversize) return Body::kOversize;
        break;
      }
      put(line);
    }
    last = line;
    if (int64_t now = LoopNowMs(); now - shown >= 1000) {
      shown = now;
      char text[96];
      double ms = static_cast<double>(now - begun);
      snprintf(text, sizeof text, "Download: %5ld lines (%6.0f bps)", expect - got,
               ms > 0 ? static_cast<double>(c.bytes) * 1000.0 / ms : 0.0);
      batch_status = text;
    }
  }
  if (oversize) return Body::kOversize;
  if (!control.empty() && CancelMessage(control, msgid, from, batGroup) < 0) return Body::kCancelFail;
  return Body::kComplete;
}

// Decodes a complete article into the group's files directory and adds the
// names found to the group's known files.
void Decode(const std::string& work) {
  int decode = autodecodeflag, add = autoaddfileflag;
  if (int n = GetGroupNumber(batGroup); n > 0 && grp_tab[static_cast<size_t>(n)].grp_downopt) {
    decode = grp_tab[static_cast<size_t>(n)].grp_autodecode;
    add = grp_tab[static_cast<size_t>(n)].grp_autoadd;
  }
  if (!decode) return;
  std::string files = filedir.empty() ? PathJoin(startdir, DirName("files")) : filedir;
  if (!FileExists(files)) {
    print("Autodecode --> %s\r\n", files.c_str());
    MakeDir(files);
  }
  std::string group = batGroup;
  for (char& ch : group)
    if (ch == '/' || ch == '\\') ch = '_';
  const std::string saved = ad_despath;
  const int saved_automatic = ad_automatic;
  ad_despath = PathJoin(files, group);
  MakeDir(ad_despath);
  ad_desname.clear();
  ad_automatic = 1;
  AutoDecodeFile(work, nullptr);
  ad_automatic = saved_automatic;
  ad_despath = saved;
  if (ad_desname.empty()) return;
  print("(attachment: %s)\r\n", ad_desname.c_str());
  if (!add) return;
  size_t slash = ad_desname.find_last_of('/');
  if (slash == std::string::npos) {
    print("AutoAddFile: No backslash in filename (%s) skipped.\r\n", ad_desname.c_str());
    return;
  }
  std::string name = ad_desname.substr(slash + 1);
  if (name.empty()) {
    print("AutoAddFile: illegal filename len=0 (%s) skipped.\r\n", ad_desname.c_str());
    return;
  }
  AddFileName(batGroup, name);
}

// A read that timed out inside a reply leaves the rest of that reply on
// its way: whatever came next on this connection would be taken for the
// answer to the next request, so the run ends here and the connection is
// closed (the entries wait for the next run).
bool TimedOut() {
  if (!conn.out_of_step) return false;
  print("The server stalled inside a reply: the connection is closed, the rest of the list waits for the next run.\r\n");
  return true;
}

bool AppendFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "ab");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// What an entry's fetch asks of the walk over the list.
enum class Step {
  kNext,       // on to the next entry
  kStopHere,   // stop; this entry stays in the list for the next run
  kStopAfter,  // stop; this entry is dealt with (stored, or kept already)
};

struct EntryOutcome {
  Step step;
  int result = 0;         // the run's result when it stops
  bool received = false;  // the article is in run.work, to be stored
};

// One walk over a download list.
struct ListRun {
  int mode = 0;
  std::string work;     // the article file being received
  Counts c;
  std::string keep;     // entries for the next run
  std::string missing;  // entries the server does not have
};

// Whether the index holds the article already (or its cancel): true skips
// it. *fatal when the index failed.
bool KnownAlready(ListRun& run, const std::string& msgid, bool cancel_group, bool* fatal) {
  tree_nr = 1;
  long found = TreeFind(msgid);
  if (found < 0) {
    print("! Fatal error in TreeFind for MsgId !\r\n");
    *fatal = true;
    return true;
  }
  const uint32_t flags = found > 0 ? TreeFlags() : 0;
  if (flags & kMsgCancelled) {
    if (cancel_group) {
      print("Download a cancelled message... this is a cancel group!\r\n");
    } else {
      print("Already Cancelled: %s\r\n", msgid.c_str());
      ++run.c.skipped;
      return true;
    }
  }
  if (flags & kMsgGroupFile) {
    if (debug_header) print("Already received: %s\r\n", msgid.c_str());
    ++run.c.skipped;
    return true;
  }
  return false;
}

// The received article file into the bag, the decoder and the base.
EntryOutcome StoreArticle(ListRun& run, const std::string& msgid) {
  if (flag_keep_bags && CopyToBag(run.work, batGroup) != 0) {
    RemoveFile(run.work);
    return {Step::kStopHere, -1};
  }
  Decode(run.work);
  if (int a = XmanAddArticle(batGroup, run.work, msgid); a != 0) {
    print("Download: Error in XmanAddArticle [%ld]\r\n", static_cast<long>(a));
    RemoveFile(run.work);
    return {Step::kStopHere, -1};
  }
  ++run.c.stored;
  // Complete by its line count, but its final dot may still come.
  if (TimedOut()) return {Step::kStopAfter, 1};
  if (max_messages > 0 && run.c.stored >= max_messages) {
    print("! Stopped because maximum messages are received (%ld)!\r\n", static_cast<long>(max_messages));
    return {Step::kStopAfter, 0};
  }
  if (max_kbytes > 0 && run.c.bytes > static_cast<long long>(max_kbytes) * 1024) {
    print("! Stopped because maximum kBytes are received (%ld kB)!\r\n", static_cast<long>(max_kbytes));
    return {Step::kStopAfter, 0};
  }
  return {Step::kNext};
}

// Asks for the article and receives it into run.work.
EntryOutcome FetchToFile(ListRun& run, std::string_view entry, const std::string& msgid, bool cancel_group) {
  print("---------- Download: [%s]\r\n", msgid.c_str());
  if (mdelay > 0) SleepWin(mdelay);
  FILE* f = fopen(run.work.c_str(), "wb");
  if (!f) {
    print("! Cannot create the message-file: %s \r\n", run.work.c_str());
    return {Step::kStopHere, -1};
  }
  // Articles run to megabytes: a few large writes, not one per page.
  setvbuf(f, nullptr, _IOFBF, 256 * 1024);
  batch_status = "Download: Message(" + msgid + ")";
  if (out((cancel_group ? "HEAD " : "ARTICLE ") + msgid + "\r\n")) {
    fclose(f);
    return {Step::kStopHere, 1};
  }
  int err = 0;
  Reply rep = ReadReply(msgid, cancel_group, &err);
  if (rep != Reply::kArticle) {
    fclose(f);
    RemoveFile(run.work);
    if (rep == Reply::kMissing) {
      ++run.c.missing;
      (run.mode == kBatchGetFile ? run.keep : run.missing).append(entry).append("\r\n");
      return {Step::kNext};
    }
    if (rep == Reply::kLost) {
      ++run.c.errors;
      run.keep.append(entry).append("\r\n");
      if (conn.closed || TimedOut()) return {Step::kStopAfter, 1};
      return {Step::kNext};
    }
    return {Step::kStopHere, stop_sucking == 1 ? -10 : err};
  }
  Body b = Receive(f, msgid, cancel_group, run.c, &err);
  bool written = !ferror(f);
  if (fclose(f) != 0) written = false;
  if (b == Body::kLost) {
    ++run.c.errors;
    RemoveFile(run.work);
    run.keep.append(entry).append("\r\n");
    if (TimedOut()) return {Step::kStopAfter, 1};
    return {Step::kNext};
  }
  if (b == Body::kOversize) {
    // Given up for good: neither kept for the next run nor listed missing,
    // whose next run would fetch it again.
    eprint("Article %s is larger than max_article_bytes (%ld bytes): not stored, given up.\r\n", msgid.c_str(),
           max_article_bytes);
    ++run.c.errors;
    RemoveFile(run.work);
    return {Step::kNext};
  }
  if (b != Body::kComplete) {
    RemoveFile(run.work);
    return {Step::kStopHere, b == Body::kCancelFail ? -1 : (stop_sucking == 1 ? -10 : err)};
  }
  if (!written) {
    print("! Cannot write the message-file: %s \r\n", run.work.c_str());
    RemoveFile(run.work);
    return {Step::kStopHere, -1};
  }
  return {Step::kNext, 0, true};
}

// One entry of the list: skipped, missing, kept or stored.
EntryOutcome FetchEntry(ListRun& run, std::string_view entry) {
  if (entry.empty() || entry.size() > kMaxEntry) return {Step::kNext};
  XoverFields fx;
  if (ScanXover(entry, &fx) != 0 || fx.sx_deleted) return {Step::kNext};
  const std::string msgid(Trim(fx.msgid));
  if (msgid.empty()) return {Step::kNext};
  batGroup = std::string(Trim(fx.sx_ext2));
  const bool cancel_group = IsCancelGroup(batGroup);
  bool fatal = false;
  if (KnownAlready(run, msgid, cancel_group, &fatal)) return {fatal ? Step::kStopHere : Step::kNext, fatal ? 2 : 0};
  EntryOutcome got = FetchToFile(run, entry, msgid, cancel_group);
  return got.received ? StoreArticle(run, msgid) : got;
}

// The list after the run: the entries not done stay for the next run, with
// those added meanwhile; the missing ones go to the missing list.
void RewriteList(const ListRun& run, const std::string& list, const std::string& read) {
  if (!run.missing.empty() && !AppendFile(MissingFilePath(), run.missing))
    print("! Cannot extend the missing list (%s)!\r\n", MissingFilePath().c_str());
  std::string keep = run.keep;
  // Lines added to the list while this run waited belong to the next one.
  std::string now;
  if (ReadWholeFile(list, now) && now.size() > read.size() && now.compare(0, read.size(), read) == 0)
    keep.append(now, read.size(), std::string::npos);
  if (keep.empty()) {
    suck_result_incomplete = 0;
    if (!RemoveFile(list) && FileExists(list)) print("! Cannot remove the list (%s)!\r\n", list.c_str());
  } else {
    suck_result_incomplete = 1;
    if (!WriteFileAtomic(list, keep)) print("! Cannot rewrite the list (%s)!\r\n", list.c_str());
  }
}

}  // namespace

int FetchListedBodies(int mode) {
  const std::string list = mode == kBatchGetFile ? PathJoin(tempdir, "GetFile.txt") : DownFile();
  std::string text;
  if (!ReadWholeFile(list, text)) {
    // Only a list the user named is missed; a run that chose no bodies has
    // none, and that is no fault.
    if (mode == kBatchGetFile)
      eprint("Download Messages: GetFile: (%s) not found - nothing todo \r\n", list.c_str());
    else
      print("Download Messages: no bodies to fetch (%s). \r\n", list.c_str());
    return 0;
  }
  std::vector<std::string_view> entries = SplitLines(text);
  print("Downloading messages (list: %s) (%ld lines)\r\n", list.c_str(), static_cast<long>(entries.size()));
  ListRun run;
  run.mode = mode;
  run.work = PathJoin(msgdir, "temp.ntx");
  int result = 0;
  bool stopped = false;
  size_t i = 0;
  for (; i < entries.size(); ++i) {
    if (stop_sucking) {
      print("Download terminated by User's request\r\n");
      result = -10;
      stopped = true;
      break;
    }
    EntryOutcome o = FetchEntry(run, entries[i]);
    if (o.step == Step::kNext) continue;
    result = o.result;
    stopped = true;
    if (o.step == Step::kStopAfter) ++i;
    break;
  }
  if (!stopped) print("End of GetFile reached. Nothing more todo.\r\n");
  // Entries not reached stay for the next run, whatever ended this one.
  for (; i < entries.size(); ++i) {
    if (entries[i].empty()) continue;
    run.keep.append(entries[i]).append("\r\n");
  }
  print("=====> Stats: Received: %ld, kBytes: %ld, Skipped: %ld [%d-%d-%d] \r\n", run.c.stored,
        static_cast<long>(run.c.bytes / 1024), run.c.skipped, static_cast<int>(run.c.errors),
        static_cast<int>(run.c.missing), mode);
  RewriteList(run, list, text);
  batch_status.clear();
  return result;
}
