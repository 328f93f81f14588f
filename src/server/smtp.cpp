#include "server/smtp.h"

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/resolver.h"
#include "platform/text.h"
#include "server/access.h"
#include "server/mainloop.h"
#include "server/netdate.h"
#include "server/nntp.h"
#include "server/slots.h"
#include "store/groups.h"

namespace {

// RFC 5321 4.5.3.1.4: a command line holds at most 512 octets; the older
// limit of the reader service is kept, it is the larger one.
constexpr size_t kMaxLine = kMaxCommandLine;
// A read event takes at most this much: a large message goes in pieces, and
// readers are served between them.
constexpr size_t kReadPiece = 64 * 1024;
// Numbers drawn from the counter file at once.
constexpr long kNumberBlock = 100;
constexpr int kQuitCloseSeconds = 5;


Slot& S(int slot) { return slots[static_cast<size_t>(slot)]; }
SOCKET Sock(int slot) { return static_cast<SOCKET>(S(slot).sId); }

// What a mail connection keeps beside its slot.
struct Mail {
  std::string final_path;  // the "%08ld.in" the message is renamed to
  std::string dir;         // its mailbox directory
  bool line_start = true;  // the next byte begins a line of the message
  bool held_dot = false;   // the line so far is a single "."
  bool too_big = false;    // over the size limit: the rest is read and dropped
  bool failed = false;     // a write failed: the rest is read and dropped
  bool after_crlf = true;  // the line that begins follows a CR LF (or the DATA line)
  bool dot_after_crlf = false;  // ... and so does the held "."
  bool pending_cr = false; // the last byte was a CR whose LF may follow
  long number = 0;         // the message's number, its id in the "Received:" line
  // Of the connection, kept across its transactions.
  std::string helo;        // the name the client gave in HELO
  int recipients = 0;      // recipients accepted on this connection
};
Mail g_mail[kSlotCount];

// Recipients one connection may name. Each used to cost a directory at once;
// now a mailbox is made only when a message is stored, but a client that
// names recipients by the thousand without sending anything is still told to
// stop (452, RFC 5321 4.5.3.1.10).
constexpr int kMaxRecipients = 100;

// Starts a new transaction on the connection: what belongs to the
// connection (its HELO name, its recipient count) stays.
void ResetMail(int slot) {
  Mail& m = g_mail[slot];
  Mail fresh;
  fresh.helo = std::move(m.helo);
  fresh.recipients = m.recipients;
  m = std::move(fresh);
}

// The block of numbers drawn, and the counter file it came from (a test or
// a re-read settings file may point `datadir` elsewhere).
long g_next = 0, g_last = -1;
std::string g_counter;

void Reply(int slot, const std::string& text) { cOut(slot, Sock(slot), text); }

// Answers a refusal and logs it as the error "(m%d) %s".
void Refusal(int slot, const std::string& text) {
  eprint("(m%d) %s", slot, text.c_str());
  Reply(slot, text);
}

std::string Printf(const char* fmt, const std::string& a, const std::string& b = std::string()) {
  char buf[2400];
  snprintf(buf, sizeof buf, fmt, a.c_str(), b.c_str());
  return buf;
}

// Ends the message being received, whatever way: its unfinished file goes.
void DropMessage(int slot) {
  Slot& k = S(slot);
  if (k.sFile) cclose(k.sFile);
  k.sFile = nullptr;
  if (!k.as_filename.empty() && !RemoveFile(k.as_filename) && errno != ENOENT)
    eprint("(m%d) Cannot remove the unfinished mail file (%s)\r\n", slot, k.as_filename.c_str());
  k.as_filename.clear();
  k.sBuffer.clear();
  k.sMode2 = kIntakeNone;
  ResetMail(slot);
}

void EndTransaction(int slot) {
  Slot& k = S(slot);
  k.as_newsgroup.clear();
  k.as_timeline.clear();
  k.as_filename.clear();
  ResetMail(slot);
}

void CloseConnection(int slot, bool error) {
  Slot& k = S(slot);
  if (error) print("! The socket(%d/%d) will been closed due to an error!\r\n", slot, k.sId);
  if (k.sMode == MODE_SMTP_DATA) {
    print("(%d) Closing the active PostFile !\r\n", slot);
    DropMessage(slot);
    PostCounter(-1);
  }
  if (!error) Status(slot, "FD_CLOSE:", "Socked closed.");
  if (ws_closesocket(Sock(slot)) != 0) {
    if (error)
      print("(M%d) Closing the connection failed: %s\r\n", slot, SocketErrorText(ws_last_error()).c_str());
    else
      print("(M%d) Closing connection %ld failed: %s\r\n", slot, static_cast<long>(k.sId), SocketErrorText(ws_last_error()).c_str());
  }
  if (error) print("Client Socket (%d-%ld) closed.\r\n", slot, static_cast<long>(k.sId));
  FreeSocket(slot);
}

// ---------------------------------------------------------------------------
// Choosing the mailbox.

struct Domains {
  bool exists = false;   // "!domains.txt" is there
  bool listed = false;   // the domain is on it (or, without the file, is this machine's)
  bool existing = false; // ... marked "!": only mailboxes that exist
};

// Without "!domains.txt" only this machine's own names are taken: the server
// name (MyName), the host name and "localhost". Taking every domain would
// make the server a drop box for mail to anybody.
bool OwnDomain(const std::string& domain) {
  if (domain.empty()) return false;
  return domain == "localhost" || domain == Lower(LocalHostName()) || (!MyName.empty() && domain == Lower(MyName));
}

Domains ReadDomains(const std::string& domain) {
  Domains d;
  CFile f(PathJoin(MailDir(), "!domains.txt"), "rb");
  if (!f) {
    d.listed = OwnDomain(domain);
    return d;
  }
  d.exists = true;
  std::string line;
  while (fgetscr(line, 257, f.get())) {
    std::string l = Lower(Trim(line));
    bool mark = !l.empty() && l[0] == '!';
    if (mark) l = Trim(l.substr(1));
    if (!l.empty() && l == domain) {
      d.listed = true;
      d.existing = mark;
      return d;
    }
  }
  return d;
}

// The hint of the "!killbox.txt" line that refuses the mailbox; false when
// none does.
bool Killed(const std::string& mailbox, std::string* hint) {
  CFile f(PathJoin(MailDir(), "!killbox.txt"), "rb");
  if (!f) return false;
  std::string line;
  while (fgetscr(line, 1024, f.get())) {
    std::string l = Trim(line);
    size_t blank = l.find_first_of(" \t");
    if (Lower(l.substr(0, blank)) != mailbox || l.empty()) continue;
    *hint = blank == std::string::npos ? std::string() : Trim(l.substr(blank));
    return true;
  }
  return false;
}

// Splits the argument of "rcpt to:" (lower-cased) into local part and domain:
// the address inside "<...>" (or the first word), a source route before ":"
// dropped (RFC 5321 4.1.1.3), split at its last "@". False without "@".
bool SplitRecipient(const std::string& arg, std::string* local, std::string* domain) {
  std::string a = Trim(arg);
  size_t lt = a.find('<');
  if (lt != std::string::npos) {
    size_t gt = a.find('>', lt);
    a = a.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
  } else {
    a = a.substr(0, a.find_first_of(" \t"));
  }
  if (!a.empty() && a[0] == '@' && a.find(':') != std::string::npos) a = a.substr(a.find(':') + 1);
  size_t at = a.rfind('@');
  if (at == std::string::npos) return false;
  *local = a.substr(0, at);
  *domain = a.substr(at + 1);
  return true;
}

void Recipient(int slot, const std::string& line) {
  Slot& k = S(slot);
  Mail& m = g_mail[slot];
  std::string text = line.substr(8);
  if (k.as_newsgroup.empty()) {
    Reply(slot, "503 Error: Sender undefined. Send MAIL first.\r\n");
    return;
  }
  if (!m.dir.empty()) {
    // One recipient a message; the client sends the others again later.
    Reply(slot, "452 Too many recipients: one a message (" + text + ")\r\n");
    return;
  }
  if (m.recipients >= kMaxRecipients) {
    eprint("(m%d) Mail caller (%s) named more than %d recipients: refused.\r\n", slot, k.asHostName.c_str(),
           kMaxRecipients);
    Reply(slot, "452 Too many recipients on this connection: come again later\r\n");
    return;
  }
  std::string local, domain, mailbox = "!error";
  bool has_at = SplitRecipient(Lower(text), &local, &domain);
  if (aDsp) print("(m%d)-> Domain (%s)\r\n", slot, domain.c_str());
  std::string invalid = Printf("550 recipient not valid (%s)\r\n", text);
  Domains d = ReadDomains(domain);
  // A recipient without a domain ("postmaster", RFC 5321 4.5.1) goes to
  // "!error" while no list is kept; with a list every domain must be on it.
  if ((d.exists || has_at) && !(has_at && d.listed)) {
    eprint("Mail: Illegal receiver-domain (%s) - rejected (%s).\r\n", domain.c_str(), text.c_str());
    Refusal(slot, invalid);
    return;
  }
  if (has_at && !local.empty() && !domain.empty()) mailbox = domain + "(" + local + ")";
  if (aDsp) print("(m%d)-> MailBox (%s)\r\n", slot, mailbox.c_str());
  // The mailbox becomes a directory name: it must be one plain name below
  // the mail directory ("x@../../outside" must not reach elsewhere).
  if (mailbox != "!error" && !GroupNameAllowed(mailbox)) {
    Refusal(slot, invalid);
    return;
  }
  std::string hint;
  if (Killed(mailbox, &hint)) {
    Refusal(slot, Printf("550 recipient not valid (%s) - Tip: %s\r\n", text, hint));
    return;
  }
  std::string dir = PathJoin(MailDir(), mailbox);
  // A domain marked "!" takes mail only for mailboxes that exist. Any other
  // mailbox is made when a message for it is stored, not here.
  if (d.existing && !DirExists(dir)) {
    Refusal(slot, invalid);
    return;
  }
  ++m.recipients;
  k.as_timeline = text;
  m.dir = dir;
  Reply(slot, "250 recipient ok\r\n");
}

// ---------------------------------------------------------------------------
// The message text.

// Creates the unfinished file of a message, "%08ld.tmp" beside the
// "%08ld.in" it becomes, and the mailbox directory with the first message for
// it. A name that is taken (a number used twice after a counter was reset)
// draws the next number.
FILE* CreateMessageFile(int slot, std::string* tmp) {
  Mail& m = g_mail[slot];
  if (!DirExists(m.dir) && !MakeDir(m.dir)) {
    eprint("(m%d) Cannot create directory (%s) (code:%d)\r\n", slot, m.dir.c_str(), errno);
    return nullptr;
  }
  for (int tries = 0; tries < 100; ++tries) {
    long n = NextMailNumber();
    if (n < 0) {
      eprint("(m%d) Cannot create a new number for the Email message (%s)!\r\n", slot, m.dir.c_str());
      return nullptr;
    }
    char stem[32];
    snprintf(stem, sizeof stem, "%08ld", n);
    *tmp = PathJoin(m.dir, std::string(stem) + ".tmp");
    m.final_path = PathJoin(m.dir, std::string(stem) + ".in");
    m.number = n;
    if (!FileExists(m.final_path)) {
      FILE* f = copen(tmp->c_str(), "wbx");
      if (f || errno != EEXIST) return f;
    }
  }
  return nullptr;
}

// The trace line of RFC 5321 4.4: "from" the name the client gave and its
// address as seen, "by" this server, the message number as its id, the
// recipient, and the time.
std::string ReceivedLine(int slot, long number) {
  const Slot& k = S(slot);
  const Mail& m = g_mail[slot];
  std::string addr = k.asHostName;
  // RFC 5321 4.1.3: an IPv6 address literal carries its tag.
  if (addr.find(':') != std::string::npos) addr = "IPv6:" + addr;
  std::string helo = m.helo.empty() ? std::string("unknown") : m.helo;
  std::string by = MyName.empty() ? LocalHostName() : MyName;
  char id[32];
  snprintf(id, sizeof id, "%08ld", number);
  std::string rcpt = Trim(k.as_timeline);
  if (rcpt.empty() || rcpt[0] != '<') rcpt = "<" + rcpt + ">";
  return "Received: from " + helo + " ([" + addr + "])\r\n\tby " + by + " (Brisel) with SMTP id " + id +
         "\r\n\tfor " + rcpt + "; " + CreateNetDate() + "\r\n";
}

void Data(int slot) {
  Slot& k = S(slot);
  if (aDsp) print("Data: Users sends Email\r\n");
  if (k.as_newsgroup.empty()) {
    Refusal(slot, "503 Error: Sender undefined. Dont try again.\r\n");
    return;
  }
  if (k.as_timeline.empty() || g_mail[slot].dir.empty()) {
    Refusal(slot, "503 Error: Receiver undefined. Dont try again.\r\n");
    return;
  }
  std::string tmp;
  FILE* f = CreateMessageFile(slot, &tmp);
  std::string head;
  if (f) head = "Return-Path: " + Trim(k.as_newsgroup) + "\r\n" + ReceivedLine(slot, g_mail[slot].number);
  if (!f || fwrite(head.data(), 1, head.size(), f) != head.size()) {
    eprint("(m%d) Cannot create the mail file (%s) [code:%d]\r\n", slot, tmp.c_str(), errno);
    if (f) {
      cclose(f);
      RemoveFile(tmp);
    }
    Reply(slot, "451 Error: Cannot create Posting File. Try later.\r\n");
    return;
  }
  Mail keep = g_mail[slot];
  k.as_newsgroup.clear();
  k.as_timeline.clear();
  // From here the unfinished file is what a closing path removes.
  k.as_filename = tmp;
  k.sFile = f;
  k.sBuffer.clear();
  k.sLength = 0;
  ResetMail(slot);
  g_mail[slot].dir = keep.dir;
  g_mail[slot].final_path = keep.final_path;
  k.sMode = MODE_SMTP_DATA;
  k.sMode2 = kIntakeText;
  k.sTimerAct = to_incoming;
  PostCounter(1);
  Reply(slot, "354 send mail. End with <CR-LF>.<CR-LF>\r\n");
}

// The end line was read: the message is filed under its final name, or
// refused with what went wrong.
void EndMessage(int slot) {
  Slot& k = S(slot);
  Mail& m = g_mail[slot];
  k.sMode = MODE_SMTP_COMMAND;
  k.sTimerAct = timer_inact;
  PostCounter(-1);
  if (m.too_big || m.failed) {
    bool big = m.too_big;
    DropMessage(slot);
    if (big) {
      Refusal(slot, "552 Message exceeds fixed maximum message size\r\n");
    } else {
      eprint("451 posting failed: ! Fatal error in writing message to disk !\r\n");
      Reply(slot, "451 posting failed: Fatal error in writing message to disk !\r\n");
    }
    return;
  }
  FILE* f = k.sFile;
  k.sFile = nullptr;
  bool ok = cclose(f) == 0;
  std::string final_path = m.final_path;
  for (int tries = 0; ok && tries < 100; ++tries) {
    if (MoveNoReplace(k.as_filename, final_path)) break;
    if (errno != EEXIST) {
      ok = false;
      break;
    }
    long n = NextMailNumber();
    char b[32];
    snprintf(b, sizeof b, "%08ld.in", n);
    if (n < 0) ok = false;
    final_path = PathJoin(m.dir, b);
  }
  if (!ok) {
    eprint("(m%d) Cannot file the mail (%s) -> (%s) [code:%d]\r\n", slot, k.as_filename.c_str(), final_path.c_str(),
           errno);
    DropMessage(slot);
    Reply(slot, "451 posting failed: Fatal error in writing message to disk !\r\n");
    return;
  }
  k.as_filename.clear();
  DropMessage(slot);
  Reply(slot, "250 Email received OK\r\n");
  Status(slot, "eMail:", "Message received.");
}

// Takes bytes of the message text; returns the bytes consumed (the rest,
// after the end line, belongs to the next command). NUL and a CR not before
// an LF are dropped, LF ends a line, which is stored with CR LF. Only a line
// holding "." between two CR LF ends the message (RFC 5321 4.1.1.4): a "."
// after or before a bare LF is text, stored stuffed as "..", so that what
// one program takes for the end is never the end for another. The text is
// written as it comes: no message is held whole.
size_t DataBytes(int slot, std::string_view data) {
  Slot& k = S(slot);
  Mail& m = g_mail[slot];
  std::string& out = k.sBuffer;
  out.clear();
  bool ended = false;
  bool keep = !m.too_big && !m.failed;
  size_t i = 0;
  while (i < data.size()) {
    char c = data[i++];
    if (c == '\r') {
      m.pending_cr = true;
      continue;
    }
    if (c == '\n') {
      bool crlf = m.pending_cr;
      m.pending_cr = false;
      if (m.held_dot) {
        m.held_dot = false;
        if (crlf && m.dot_after_crlf) {
          ended = true;
          break;
        }
        if (keep) out += "..";
      }
      if (keep) out += "\r\n";
      m.line_start = true;
      m.after_crlf = crlf;
      continue;
    }
    m.pending_cr = false;
    if (c == '\0') continue;
    if (m.line_start && c == '.' && !m.held_dot) {
      m.held_dot = true;
      m.dot_after_crlf = m.after_crlf;
      continue;
    }
    if (m.held_dot) {
      if (keep) out += '.';
      m.held_dot = false;
    }
    m.line_start = false;
    if (!keep) {
      // Dropped: only the next line start matters.
      const void* nl = memchr(data.data() + i, '\n', data.size() - i);
      size_t at = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data.data()) : data.size();
      m.pending_cr = at > i && data[at - 1] == '\r';
      i = at;
      continue;
    }
    // The run of plain bytes up to the next one that needs a look.
    size_t end = i;
    while (end < data.size() && data[end] != '\n' && data[end] != '\r' && data[end] != '\0') ++end;
    out += c;
    out.append(data.data() + i, end - i);
    i = end;
  }
  k.sLength += static_cast<long>(i);
  if (keep && smtp_max_bytes > 0 && k.sLength > smtp_max_bytes) {
    // RFC 5321 4.5.3.1.7 / RFC 1870: refused at the end of the data with 552;
    // what came so far is of no use.
    eprint("(m%d) Mail larger than %ld bytes: refused.\r\n", slot, smtp_max_bytes);
    m.too_big = true;
    keep = false;
    if (k.sFile) cclose(k.sFile);
    k.sFile = nullptr;
    RemoveFile(k.as_filename);
  }
  if (keep && !out.empty() && fwrite(out.data(), 1, out.size(), k.sFile) != out.size()) {
    print("! Writing to PostFile failed !\r\n");
    m.failed = true;
    cclose(k.sFile);
    k.sFile = nullptr;
    RemoveFile(k.as_filename);
  }
  out.clear();
  if (out.capacity() > kReadPiece * 4) std::string().swap(out);
  if (ended) EndMessage(slot);
  return i;
}

// ---------------------------------------------------------------------------
// Commands.

void Command(int slot, const std::string& line) {
  Slot& k = S(slot);
  if (server_closed >= 1 || !(server_open & 4)) {
    print("421 Server closed now - bye bye.\r\n");
    Reply(slot, "421 Server closed now - bye bye.\r\n");
    SoftClose(slot);
    return;
  }
  std::string low = Lower(line);
  if (aDsp) print("(m%d) %s\r\n", slot, low.c_str());
  if (low.rfind("helo ", 0) == 0) {
    // Kept for the "Received:" line: one word of name characters only.
    std::string name = Trim(line.substr(5));
    name = name.substr(0, name.find_first_of(" \t"));
    if (name.size() > 255 || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                    "0123456789.-_:[]") != std::string::npos)
      name = "invalid";
    g_mail[slot].helo = name;
    Reply(slot, "250 " + MyName + " Hello " + k.asHostName + "\r\n");
  } else if (low.rfind("quit", 0) == 0) {
    Reply(slot, "221 closing connection - goodbye !\r\n");
    if (aDsp) print("Quit: Client ends session\r\n");
    conprint("(m%d)---------------------------------------- quit\r\n", slot);
    k.sMode = MODE_CLOSE;
    k.sTimer = kQuitCloseSeconds;
  } else if (low.rfind("rset", 0) == 0) {
    // RFC 5321 4.1.1.5: the transaction is dropped.
    EndTransaction(slot);
    Reply(slot, "250 OK\r\n");
  } else if (low.rfind("noop", 0) == 0) {
    Reply(slot, "250 OK\r\n");
  } else if (low.rfind("mail from:", 0) == 0) {
    std::string sender = line.substr(10);
    if (Trim(sender).empty()) {
      Reply(slot, "501 Syntax: MAIL FROM:<address>\r\n");
      return;
    }
    // A new sender starts a new transaction.
    EndTransaction(slot);
    k.as_newsgroup = sender;
    if (aDsp) print("(m%d) Mail from: %s\r\n", slot, sender.c_str());
    Reply(slot, "250 sender ok\r\n");
  } else if (low.rfind("rcpt to:", 0) == 0) {
    Recipient(slot, line);
  } else if (low.rfind("data", 0) == 0) {
    Data(slot);
  } else {
    // The log gets the start of the line only: it cannot be flooded.
    eprint("500 Command not recognized (%.40s)\r\n", line.c_str());
    Reply(slot, "500 Command not recognized (" + line + ")\r\n");
  }
}

// Answers the complete commands waiting in the connection's buffer, and
// passes what follows a DATA to the message.
void Process(int slot, SOCKET s) {
  Slot& k = S(slot);
  while (k.sUse == kSlotInUse && Sock(slot) == s && !k.sLine.empty()) {
    if (k.sMode == MODE_SMTP_DATA) {
      size_t used = DataBytes(slot, k.sLine);
      k.sLine.erase(0, used);
      continue;
    }
    if (k.sMode != MODE_SMTP_COMMAND) {
      k.sLine.clear();  // after QUIT, or while the close is on its way
      return;
    }
    size_t nl = k.sLine.find('\n');
    if (nl == std::string::npos) {
      if (k.sDiscard) {
        k.sLine.clear();
      } else if (k.sLine.size() > kMaxLine + 2) {
        // One endless line: answered once, dropped up to its end.
        eprint("! Incoming NNTP-Commandline has more than 1000 chars:\r\n");
        eprint("Server answered 501 and ignored the command.\r\n");
        Reply(slot, "501 Your command was faaar too long !\r\n");
        k.sLine.clear();
        k.sDiscard = true;
      }
      return;
    }
    std::string line = k.sLine.substr(0, nl);
    k.sLine.erase(0, nl + 1);
    if (k.sDiscard) {
      k.sDiscard = false;
      continue;
    }
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.resize(cut);
    if (line.size() > kMaxLine) {
      eprint("! Incoming NNTP-Commandline has more than 1000 chars:\r\n");
      eprint("Server answered 501 and ignored the command.\r\n");
      Reply(slot, "501 Your command was faaar too long !\r\n");
      continue;
    }
    Status(slot, "FD_READ:", line);
    Command(slot, line);
  }
}

void Read(int slot, SOCKET s) {
  Slot& k = S(slot);
  static std::vector<char> buf(kReadPiece);
  int n = ws_recv(s, buf.data(), static_cast<int>(buf.size()));
  if (n < 0) {
    if (ws_last_error() != EWOULDBLOCK)
      print("(M%d) Reading from the mail program failed: %s\r\n", slot, SocketErrorText(ws_last_error()).c_str());
    return;
  }
  if (n == 0) return;
  k.sTrafin += n;
  if (ioDsp) {
    if (n >= 256)
      print("InS(%d): Large Input (%ld bytes)\r\n", slot, static_cast<long>(n));
    else
      print("InS(%d): [%.*s", slot, n, buf.data());
  }
  std::string_view piece(buf.data(), static_cast<size_t>(n));
  if (k.sMode == MODE_SMTP_DATA && k.sLine.empty()) {
    // The common case: the piece goes to the file without a copy.
    size_t used = DataBytes(slot, piece);
    piece.remove_prefix(used);
    if (piece.empty() || k.sUse != kSlotInUse || Sock(slot) != s) return;
  }
  if (k.sMode == MODE_SMTP_GREET || k.sMode == MODE_SMTP_COMMAND || k.sMode == MODE_SMTP_DATA) {
    k.sLine.append(piece);
    // A client that sends far more than it reads answers to.
    if (k.sMode != MODE_SMTP_DATA && k.sLine.size() > 4 * kReadPiece) {
      CloseConnection(slot, true);
      return;
    }
    if (k.sMode == MODE_SMTP_GREET) return;  // commands wait for the greeting
    Process(slot, s);
    return;
  }
  if (k.sMode == MODE_CLOSE) return;
  eprint("! Socket-Mode not defined for FD_READ: %ld !\r\n", static_cast<long>(k.sMode));
  CloseConnection(slot, true);
}

// ---------------------------------------------------------------------------
// Accepting.

// The reasons a caller is turned away; "" when it may stay.
std::string Refused(const NetAddr& addr, const std::string& ips) {
  bool local = CheckLocalIp(addr);
  if (no_multi > 0 && !IsThisMachine(addr) && ConnectionsFromHost(addr) > 0) {
    eprint("Attempt duplicate connection [%s]\r\n", ips.c_str());
    return "421 Brisel-SMTP-Server: Multiple connections not allowed.\r\n";
  }
  if (!local) {
    // As for readers: remote callers never take the last free slots, and one
    // host never takes more than its share.
    if (FreeSlotsForCaller() <= local_reserve) {
      eprint("Remote mail caller (%s) refused: the last %d slots are kept for local readers.\r\n", ips.c_str(),
             local_reserve);
      return "421 Brisel-SMTP-Server: Overload. Try later.\r\n";
    }
    int same = ConnectionsFromHost(addr);
    if (remote_per_ip > 0 && same >= remote_per_ip) {
      eprint("Remote mail caller (%s) refused: %d connections from this address.\r\n", ips.c_str(), same);
      return "421 Brisel-SMTP-Server: Too many connections from your address.\r\n";
    }
  }
  if (access_selective) {
    // Mail has no login: only an address the access file grants outright
    // may deliver.
    if (AccessCheckIp(ips) != 1) {
      print("Mail access rejected by IP (%s).\r\n", ips.c_str());
      return "554 Brisel-SMTP-Server: You have no permission to talk.\r\n";
    }
  }
  std::string mask;
  if (InNoAccess(ips, &mask)) {
    eprint("Access denied to IP: %s [mask:%s]\r\n", ips.c_str(), mask.c_str());
    return "554 Brisel-Mail-Server: You are locked out!\r\n";
  }
  return std::string();
}

// A mail program at the SMTP listener: checked before it takes a slot,
// then watched and counted; the greeting follows on the next write event.
void AcceptMailCaller(unsigned event, int error) {
  if (!AcceptEventOk(event, error)) return;
  int slot = 0;
  NetAddr addr;
  SOCKET s = TakeCaller(smtp_listener, "421 Brisel-SMTP-Server: Overload. Try later.\r\n", &slot, &addr, false,
                        [](const NetAddr& a) { return Refused(a, IpToIps(a)); });
  if (s == INVALID_SOCKET) return;
  std::string ips = IpToIps(addr);
  if (aDsp) print("Call from: %s [%s]\r\n", ips.c_str(), CreateNetDate().c_str());
  if (ws_watch(s, FD_READ | FD_WRITE | FD_CLOSE, SmtpSocketEvent) != 0) {
    print("Cannot watch the accepted connection: %s\r\n",
          SocketErrorText(ws_last_error()).c_str());
    ws_closesocket(s);
    return;
  }
  ResetSocket(slot);
  Slot& k = S(slot);
  Status(slot, "FD_ACCEPT:", "Incoming Connection (" + ips + ")");
  conprint("(M%d) SMTP-Connect from (%s) [%s]\r\n", slot, ips.c_str(), CreateNetDate().c_str());
  k.sId = static_cast<int>(s);
  k.sUse = kSlotInUse;
  k.sMode = MODE_SMTP_GREET;
  k.sGroup = "<>";
  k.sIP = addr;
  k.asHostName = ips;
  k.sTimerAct = timer_inact;
  k.sTrafin = k.sTrafout = 0;
  g_mail[slot] = Mail{};
  ++sAnz;
}

void ClientEvent(SOCKET s, unsigned ev) {
  int slot = SlotOfSocket(s);
  if (!slot) {
    if (ev != FD_WRITE)
      eprint("! Could not identify this client-socket ($%lx)(%ld)!\r\n", static_cast<unsigned long>(s),
             static_cast<long>(s));
    return;
  }
  Slot& k = S(slot);
  k.sTimerAct = k.sMode == MODE_SMTP_DATA ? to_incoming : timer_inact;
  switch (ev) {
    case FD_READ:
      Read(slot, s);
      return;
    case FD_WRITE:
      switch (k.sMode) {
        case MODE_SMTP_GREET:
          k.sMode = MODE_SMTP_COMMAND;
          Reply(slot, "220 Brisel <" + MyName + "> Welcome OK\r\n");
          // Commands that came before the greeting went out are answered now.
          Process(slot, s);
          return;
        case MODE_SMTP_COMMAND:
        case MODE_SMTP_DATA:
        case MODE_CLOSE:
          return;
        default:
          eprint("! FD_WRITE with unknown mode (#%ld: sock=%ld)!\r\n", static_cast<long>(slot), static_cast<long>(s));
          CloseConnection(slot, true);
          return;
      }
    case FD_CLOSE:
      CloseConnection(slot, false);
      return;
    default:
      eprint("^---! Unknown event from the mail connection (#%d) ! (event=%u)\r\n", slot, ev);
  }
}

}  // namespace

std::string MailDir() { return PathJoin(startdir, DirName("mail")); }

long NextMailNumber() {
  std::string counter = PathJoin(datadir, "!mailctr.txt");
  if (g_next > g_last || counter != g_counter) {
    g_counter = counter;
    long base = CreateNumber(datadir, "!mailctr.txt", 1);
    if (base < 0) return -1;
    if (CreateNumber(datadir, "!mailctr.txt", 2, base + kNumberBlock) < 0) return -1;
    g_next = base + 1;
    g_last = base + kNumberBlock;
  }
  return g_next++;
}

void SmtpStartupClean() {
  std::string root = MailDir();
  int n = 0;
  for (const std::string& box : ListDir(root, "*", true))
    for (const std::string& name : ListDir(PathJoin(root, box), "????????.tmp"))
      if (std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }) &&
          RemoveFile(PathJoin(PathJoin(root, box), name)))
        ++n;
  if (n) print("%d unfinished mail file(s) removed.\r\n", n);
}

void SmtpListenerEvent(uint32_t, unsigned event, int error, void*) { AcceptMailCaller(event, error); }

void SmtpSocketEvent(uint32_t s, unsigned event, int, void*) { ClientEvent(static_cast<SOCKET>(s), event); }
