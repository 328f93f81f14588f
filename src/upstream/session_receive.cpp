// The receive path of the session engine: reply lines, and the data of a
// transfer split into lines where they lie, written to the transfer file and
// relayed to a waiting reader; the throttle that keeps a configured speed.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "upstream/header_fetch.h"
#include "upstream/session.h"
#include "upstream/session_internal.h"

namespace upstream_session {

namespace {

// Writes one line of an article or a list (without its line end) and
// applies the header rules of an article.
void WriteLine(int slot, std::string_view line, bool ends, std::string& relay) {
  Slot& k = S(slot);
  bool continuation = k.as_midline;
  k.as_midline = !ends;
  if (k.as_fullmode == kUpArticleArriving && k.asHead && !continuation) {
    if (line.empty()) {
      k.asHead = 0;
    } else if (StartsNoCase(line, "Path: ")) {
      std::string p = "Path: " + MyName + "-brisel!" + std::string(line.substr(6));
      if (k.asFile) fwrite(p.data(), 1, p.size(), k.asFile);
      if (k.asFile && ends) fwrite("\r\n", 1, 2, k.asFile);
      if (k.as_proxy) {
        relay.append(line);
        if (ends) relay += "\r\n";
      }
      return;
    } else if (StartsNoCase(line, "Message-ID:")) {
      std::string v = Trim(std::string(line.substr(11)));
      std::string want = Trim(k.as_msgid);
      if (v != want) {
        k.as_problem |= 1;
        print("(%d) Server (%s) delivered wrong message: (%s) --> (%s)\r\n", slot, HostLabel(k), want.c_str(),
              CutCr(v).c_str());
      }
    } else if (StartsNoCase(line, "Newsgroups:")) {
      std::string v = Lower(std::string(line.substr(11)));
      if (!k.as_newsgroup.empty() && v.find(Lower(k.as_newsgroup)) == std::string::npos)
        wprint("(%d) Server (%s) delivered wrong group: (%s) --> (%s) (xpost?)\r\n", slot, HostLabel(k),
               k.as_newsgroup.c_str(), CutCr(Trim(v)).c_str());
    }
  }
  if (k.asFile) {
    fwrite(line.data(), 1, line.size(), k.asFile);
    if (ends) fwrite("\r\n", 1, 2, k.asFile);
  }
  if (k.as_proxy) {
    relay.append(line);
    if (ends) relay += "\r\n";
  }
}

void TransferDone(int slot, SOCKET s) {
  Slot& k = S(slot);
  CancelThrottle(k);
  if (k.asFile && k.as_fullmode != kUpRangeXoverSent) {
    cclose(k.asFile);
    k.asFile = nullptr;
  }
  k.sBuffer.clear();
  k.as_midline = false;
  switch (k.as_fullmode) {
    case kUpArticleArriving:
      Status(slot, "Article:", " complete");
      ++k.ssMessages;
      EndRelay(slot, !(k.as_problem & kOversize));
      UpstreamEvent(slot, s, EV_RECEIVED);
      return;
    case kUpListSent:
      k.asMode = kUpIdle;
      Status(slot, "List: done", "");
      StartXover(slot);
      return;
    case kUpXoverSent:
      k.asMode = kUpIdle;
      Status(slot, "AxXover: done", "");
      if (k.asModeHdr != kHeadersByXover) {
        NextXoverDone(slot, 1);
        NextXover(slot);
      } else {
        NextXoverDone(slot, 0);
        NextXoverHDR(slot, GroupEnd::kXoverDone);
      }
      return;
    case kUpXhdrSent:
      k.asMode = kUpIdle;
      Status(slot, "AxXhdr: done", "");
      NextXoverHDR(slot, GroupEnd::kXhdrDone);
      return;
    case kUpRangeXoverSent:
      k.asMode = kUpIdle;
      Status(slot, "Range: done", "");
      NextRangeFetch(slot);
      return;
    default:
      k.asMode = kUpIdle;
      return;
  }
}

// Splits received data into lines; true when the terminating "." came. The
// data are handled where they lie: only an unfinished line from the last
// read is joined (a read of a quarter megabyte is never copied).
bool ProcessData(int slot, SOCKET s, std::string_view data) {
  Slot& k = S(slot);
  std::string relay;
  size_t pos = 0;
  bool done = false;
  if (!k.sBuffer.empty()) {
    const void* hit = memchr(data.data(), '\n', data.size());
    if (!hit) {
      if (k.sBuffer.size() + data.size() <= kLongLine) {
        k.sBuffer.append(data);
        return false;
      }
      std::string piece;
      piece.swap(k.sBuffer);
      piece.append(data);
      if (aDsp) print("(%d) Download: Long line (>1024 chars: Save & Forget it)\r\n", slot);
      WriteLine(slot, piece, false, relay);
      if (!relay.empty()) Relay(slot, relay);
      return false;
    }
    size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    std::string line;
    line.swap(k.sBuffer);
    line.append(data.substr(0, lf));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = lf + 1;
    if (!k.as_midline && line == ".")
      done = true;
    else
      WriteLine(slot, line, true, relay);
  }
  while (!done && pos < data.size()) {
    const void* hit = memchr(data.data() + pos, '\n', data.size() - pos);
    if (!hit) break;
    size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    size_t end = lf;
    if (end > pos && data[end - 1] == '\r') --end;
    std::string_view line = data.substr(pos, end - pos);
    pos = lf + 1;
    // The end of the transfer is a "." line of its own; the tail of an
    // over-long line is never one.
    if (!k.as_midline && line == ".") {
      done = true;
      break;
    }
    WriteLine(slot, line, true, relay);
  }
  if (!done && pos < data.size()) {
    std::string_view rest = data.substr(pos);
    if (rest.size() <= kLongLine) {
      k.sBuffer.assign(rest);
    } else {
      // Written without a line end and joined with what follows: the line
      // stays whole and the stream in step.
      if (aDsp) print("(%d) Download: Long line (>1024 chars: Save & Forget it)\r\n", slot);
      WriteLine(slot, rest, false, relay);
    }
  }
  if (!relay.empty()) Relay(slot, relay);
  if (done) {
    if (pos < data.size() && aDsp)
      print("(%d) %ld bytes after the end of the transfer dropped\r\n", slot, static_cast<long>(data.size() - pos));
    TransferDone(slot, s);
  }
  return done;
}

// Counts data of a transfer and replaces NUL bytes, which no article may
// hold, by '@'.
void CountData(int slot, char* buf, size_t n) {
  Slot& k = S(slot);
  k.ssBytes += static_cast<long>(n);
  k.sDownload += static_cast<int>(std::min<size_t>(n, INT32_MAX / 2));
  if (k.as_fullmode == kUpArticleArriving) {
    k.as_lines -= static_cast<long>(n);
    k.as_bytes += static_cast<long long>(n);
    if (max_article_bytes > 0 && k.as_bytes > max_article_bytes && !(k.as_problem & kOversize)) {
      // Nothing more of it is kept: the rest is read off to its end, so
      // the connection stays in step for the next article.
      k.as_problem |= kOversize;
      print("(%d) Server (%s) sends %s larger than max_article_bytes (%ld bytes): not stored.\r\n", slot,
            HostLabel(k), k.as_msgid.c_str(), max_article_bytes);
      if (k.asFile) {
        cclose(k.asFile);
        k.asFile = nullptr;
      }
      if (!k.as_filename.empty()) RemoveFile(k.as_filename);
      EndRelay(slot, false);
    }
  } else {
    k.as_lines += static_cast<long>(n);
  }
  char* p = buf;
  char* e = buf + n;
  while ((p = static_cast<char*>(memchr(p, '\0', static_cast<size_t>(e - p)))) != nullptr) {
    *p++ = '@';
    if (!(k.as_problem & 4)) {
      k.as_problem |= 4;
      print("(%d) Illegal Zero in article %s - Replaced by @.\r\n", slot, k.as_msgid.c_str());
    }
  }
}

}  // namespace

void BulkReceive(int slot, SOCKET s) {
  Slot& k = S(slot);
  k.sTimerAct = to_receive_article;
  if (k.as_timer) return;  // throttled: the data wait in the socket
  long speed = SpeedOf(k);
  long share = speed / std::max(1, down_active_slots);
  size_t want;
  long period_ms = 0;
  if (flag_down_fullspeed || speed <= 0) {
    want = kFullSpeedRead;
  } else if (share <= 8192) {
    want = static_cast<size_t>(std::max<long>(share, 256));
    period_ms = 1000;
  } else {
    // Ten reads a second carry the configured speed, whatever it is.
    want = static_cast<size_t>(std::max<long>(2048, share / 10));
    period_ms = static_cast<long>(static_cast<int64_t>(want) * 1000 / share);
  }
  if (k.asChunk.size() < want) k.asChunk.resize(want);
  int n = ws_recv(s, k.asChunk.data(), static_cast<int>(want));
  if (n < 0) {
    int err = ws_last_error();
    if (err == EWOULDBLOCK) {
      if (aDsp) print("(%d) - rcv slow.\r\n", slot);
      return;
    }
    print("Upstream: reading from the server failed: %s !\r\n", SocketErrorText(err).c_str());
    UpstreamEvent(slot, s, EV_STOP);
    return;
  }
  if (n == 0) return;
  k.sTrafin += n;
  CountData(slot, k.asChunk.data(), static_cast<size_t>(n));
  bool done = ProcessData(slot, s, std::string_view(k.asChunk.data(), static_cast<size_t>(n)));
  if (done || S(slot).sUse != kSlotInUse) return;
  if (period_ms > 0 && static_cast<size_t>(n) == want) {
    const int id = k.sId;
    k.as_timer = SetCallbackTimer(static_cast<unsigned>(std::max<long>(1, period_ms)), [slot, id] {
      Slot& t = S(slot);
      if (t.sUse != kSlotInUse || t.sId != id) return;
      t.as_timer = 0;
      t.sTimerAct = down_idle_time;
      ws_post_event(static_cast<SOCKET>(id), FD_READ);
    });
  }
}

namespace {

void DirectReceive(int slot, SOCKET s) {
  char buf[4096];
  int n = ws_recv(s, buf, sizeof buf);
  if (n <= 0) return;
  S(slot).sTrafin += n;
  S(slot).sTimerAct = 10;
  size_t room = kDirectMax > req_buffer.size() ? kDirectMax - req_buffer.size() : 0;
  if (static_cast<size_t>(n) > room) print("DirectReceive: Overflow ! Rest ignored.\r\n");
  req_buffer.append(buf, std::min(room, static_cast<size_t>(n)));
}

}  // namespace

void Receive(int slot, SOCKET s) {
  Slot& k = S(slot);
  if (k.asMode == kUpDirectHttp) {
    DirectReceive(slot, s);
    return;
  }
  char buf[kReplyRead];
  int n = ws_recv(s, buf, static_cast<int>(sizeof buf));
  if (n < 0) {
    int err = ws_last_error();
    if (err == EWOULDBLOCK) {
      wprint("FD_READ without data ignored (perhaps from previous Xover) (%d - %d) [mode:%d]\r\n", slot, k.sId,
             k.asMode);
      return;
    }
    print("Upstream: reading from the server failed: %d-%d (%s) [mode was: %d]!\r\n", slot, k.sId,
          SocketErrorText(err).c_str(), k.asMode);
    UpstreamEvent(slot, s, EV_STOP);
    return;
  }
  if (n == 0) return;
  k.sTrafin += n;
  k.asBuf.append(buf, static_cast<size_t>(n));
  // One reply line at a time; what follows a 220 is the article.
  for (;;) {
    if (S(slot).sUse != kSlotInUse || static_cast<SOCKET>(S(slot).sId) != s) return;
    Slot& c = S(slot);
    if (IsBulkReceive(c.asMode)) {
      std::string rest;
      rest.swap(c.asBuf);
      if (!rest.empty()) {
        CountData(slot, rest.data(), rest.size());
        ProcessData(slot, s, rest);
      }
      return;
    }
    size_t lf = c.asBuf.find('\n');
    if (lf == std::string::npos) {
      if (c.asBuf.size() > kReplyRead) {
        // No reply is this long: take it as it is.
        std::string reply;
        reply.swap(c.asBuf);
        Status(slot, "Data:", std::to_string(reply.size()) + " bytes");
        HandleReply(slot, s, reply);
      }
      return;
    }
    std::string reply = c.asBuf.substr(0, lf + 1);
    c.asBuf.erase(0, lf + 1);
    for (char& ch : reply)
      if (ch == '\0') ch = '@';
    Status(slot, "Data:", reply.size() < 256 ? CutCr(reply) : std::to_string(reply.size()) + " bytes");
    HandleReply(slot, s, reply);
    if (S(slot).sUse != kSlotInUse || static_cast<SOCKET>(S(slot).sId) != s) return;
    // What came in the same read as a reply cannot answer the command sent
    // after it; only the data after a 220 (or a list's status) belongs on.
    Slot& a = S(slot);
    // A streaming feed has many commands on the way: every line answers one.
    if (a.asMode == kUpStreaming || ReadingCapabilities(slot)) continue;
    if (!IsBulkReceive(a.asMode)) {
      if (!a.asBuf.empty()) {
        print("(%d) [%s] Incoming data was: (%s)\r\n", slot, HostLabel(a), CutCr(a.asBuf).c_str());
        a.asBuf.clear();
      }
      return;
    }
  }
}

}  // namespace upstream_session
