/*
 * Decides who may connect and what each connection may do by reading the access file again at
 * every check and scanning its lines in order until one decides. The address, user and name checks
 * reset acc_permission and let AccessPermission fold the deciding line's permission letters into
 * it. Access, AccessGroupForbidden and IsLocalHeader read a slot's sPermission word, which has the
 * same bit layout. Separate one-name-per-line files hold friendly and killed servers. The rest
 * sorts an address into this machine, the LAN or remote, with the LAN prefix and this machine's
 * IPv6 addresses cached in function statics.
 */
#include "server/access.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/resolver.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "platform/text.h"

// The word the last AccessPermission call built: PERM_APPLIED, the granted bits and, for an S
// letter, a group-list number in bits 16 to 30. Each check sets it to 0 before scanning, so a
// refusal leaves it 0.
int acc_permission = 0;
// Set to 1 by any permission text that holds an L; nothing in this file sets it back.
int acc_nolog = 0;
// The communities both sides share, each followed by a comma, as the last CheckCommunity call
// built them; it is cleared at every call.
std::string community_ok;

namespace {

// Cleared before every read, so after a failed read ForEachLine finds no lines.
std::string g_access;  // the access file as last loaded
// A longer file is cut to this many bytes; since ForEachLine drops a last line without LF, a line
// cut in two is ignored whole rather than read short.
constexpr size_t kAccessMax = 65000;

// Lines of the loaded access file; a last line without LF is not a line.
template <typename F>
void ForEachLine(F f) {
  // f returns true to stop the scan and false to go on to the next line; each line is handed over
  // as a copy.
  size_t pos = 0;
  for (;;) {
    size_t nl = g_access.find('\n', pos);
    if (nl == std::string::npos) return;
    std::string line = g_access.substr(pos, nl - pos);
    pos = nl + 1;
    // A CRLF file gives the same lines as an LF one: "10.*,rp\r" becomes "10.*,rp".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (f(line)) return;
  }
}

// A line is skipped when it is empty or starts with a blank, ";" or "#", so an indented entry
// counts as a comment.
bool Comment(const std::string& l) { return l.empty() || l[0] == ' ' || l[0] == ';' || l[0] == '#'; }

// Zero-based field n between commas, untrimmed; with fewer than n commas the result is empty. For
// "10.*,bob,pw,rp", n 1 gives "bob" and n 5 gives "".
std::string Field(const std::string& l, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    size_t c = l.find(',', pos);
    if (c == std::string::npos) return {};
    pos = c + 1;
  }
  size_t c = l.find(',', pos);
  return l.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
}

// Everything after the given count of commas, later commas included: "10.*,bob,pw,rp" after 1
// comma is "bob,pw,rp" and after 3 is "rp"; too few commas give "".
std::string After(const std::string& l, int commas) {
  size_t pos = 0;
  for (int i = 0; i < commas; ++i) {
    size_t c = l.find(',', pos);
    if (c == std::string::npos) return {};
    pos = c + 1;
  }
  return l.substr(pos);
}

// The pattern of an access line is the text before its ",", blanks ignored.
bool PatternMatches(const std::string& line, const std::string& addr, bool* star) {
  // A line without a comma has no pattern and matches nothing. Blanks are dropped anywhere in the
  // pattern, so " 10.0. * ,rp" gives "10.0.*". *star reports whether the pattern holds a "*".
  size_t comma = line.find(',');
  if (comma == std::string::npos) return false;
  std::string pat;
  for (size_t i = 0; i < comma; ++i)
    if (line[i] != ' ') pat += line[i];
  *star = pat.find('*') != std::string::npos;
  return AddressPatternMatches(pat, addr);
}

// Lines come through fgetscr with a limit of 251 and are compared whole and case-sensitively with
// name. *missing is true only when the file cannot be opened; an empty file is present and lists
// nothing.
bool InList(const char* file, const std::string& name, bool* missing) {
  CFile f(PathJoin(datadir, file), "rb");
  *missing = !f;
  if (!f) return false;
  std::string line;
  while (fgetscr(line, 251, f.get()))
    if (line == name) return true;
  return false;
}

}  // namespace

// Text after the first ";" is ignored. Every result carries PERM_APPLIED, even for an empty text.
// A "*" anywhere stands for "rpixgw" and replaces the letters, so N, h and S beside it are not
// read, while L is still looked for in the whole text.
void AccessPermission(std::string_view text) {
  size_t semi = text.find(';');
  if (semi != std::string_view::npos) text = text.substr(0, semi);
  if (aDsp) print("AccessPermission: (%.*s)\r\n", static_cast<int>(text.size()), text.data());
  int p = PERM_APPLIED;
  if (text.find('L') != std::string_view::npos) {
    p |= PERM_NOLOG;
    acc_nolog = 1;
  }
  bool star = text.find('*') != std::string_view::npos;
  std::string_view letters = star ? std::string_view("rpixgw") : text;
  // Example: "rpS3;x" is cut to "rpS3" and gives 0x001|0x002|0x004|0x200 plus 3<<16, which is
  // 0x30207.
  for (size_t i = 0; i < letters.size(); ++i) {
    switch (letters[i]) {
      case 'r': p |= PERM_READ; break;
      case 'p': p |= PERM_POST; break;
      case 'i': p |= PERM_IHAVE; break;
      case 'x': p |= PERM_XOVER; break;
      case 'g': p |= PERM_GROUPLIST; break;
      case 'w': p |= PERM_WWW; break;
      case 'N': p |= PERM_NOPOST; break;
      case 'h': p |= PERM_ALLHEAD; break;
      case 'S': {
        p |= PERM_GROUPS;
        // The digits after S are the group-list number, masked to 15 bits and moved to bits 16 to
        // 30, where AccessGroupForbidden reads it back; an S without digits gives 0. The loop
        // index does not skip the digits, but digits match no case.
        long n = 0;
        size_t j = i + 1;
        while (j < letters.size() && letters[j] >= '0' && letters[j] <= '9') n = n * 10 + (letters[j++] - '0');
        p |= static_cast<int>((n & 0x7FFF) << 16);
        break;
      }
      default: break;
    }
  }
  acc_permission = p;
}

// Slots outside 1 to kSlotCount-1 are refused with 0 and a log line.
int Access(int slot, int permission) {
  if (slot <= 0 || slot >= kSlotCount) {
    print("Access called with socket==0 !\r\n");
    return 0;
  }
  const Slot& s = slots[static_cast<size_t>(slot)];
  // 0x800 records a login, it grants nothing: a reader that logged in on a
  // server without access rules keeps the open access it had before.
  int word = s.sPermission & ~PERM_AUTH;
  const int restricting = PERM_NOPOST | PERM_GROUPS;
  // Under access_selective, or when the slot has any word, a slot with no word is still granted
  // everything and any shared bit grants. An ask made only of PERM_NOPOST or PERM_GROUPS that the
  // word lacks returns 0 without logging. Any other miss is logged under the first asked bit in
  // the table's order: word 0x003 asked for PERM_POST logs "Access(Post) rejected" and returns 0.
  if (access_selective || word) {
    if (word == 0) return 1;
    if (word & permission) return 1;
    if (!(permission & ~restricting)) return 0;
    static const struct {
      int bit;
      const char* label;
    } labels[] = {{PERM_ALLHEAD, "AllHead"}, {PERM_WWW, "WWW"}, {PERM_GROUPLIST, "Grouplist"}, {PERM_XOVER, "Xover"},
                  {PERM_IHAVE, "Ihave"},     {PERM_POST, "Post"}, {PERM_READ, "Read"}};
    const char* label = "Read";
    for (const auto& l : labels)
      if (permission & l.bit) {
        label = l.label;
        break;
      }
    eprint("(%d) Access(%s) rejected for (%s) [%s]\r\n", slot, label,
           s.asHostName.empty() ? "???" : s.asHostName.c_str(), IpToIps(s.sIP).c_str());
    return 0;
  }
  // Without selective access and without a word nothing is restricted: the restricting bits read
  // as absent and every other ask is granted.
  return (permission & restricting) ? 0 : 1;
}

// Returns 1 when access.dat is missing, unreadable or empty and 0 otherwise, a truncated file
// included. Every check calls it, so an edit to the file takes effect at the next check.
int ReadAccessFile() {
  std::string path = PathJoin(datadir, "access.dat");
  g_access.clear();
  if (!FileExists(path)) {
    eprint("Access-file not found (%s)\r\n", path.c_str());
    return 1;
  }
  if (!ReadWholeFile(path, g_access)) {
    eprint("Error in reading access-file (%s)\r\n", path.c_str());
    return 1;
  }
  if (g_access.empty()) {
    eprint("Access-file is empty (%s)\r\n", path.c_str());
    return 1;
  }
  if (g_access.size() > kAccessMax) {
    eprint("Warning: Access-file too long (%ld bytes) : Truncated!!\r\n", static_cast<long>(g_access.size()));
    g_access.resize(kAccessMax);
  }
  if (aDsp) print("Access-File (%s) read: 0k.\r\n", path.c_str());
  return 0;
}

void AccessFileModeCheck() {
  struct stat st;
  std::string path = PathJoin(datadir, "access.dat");
  // Any group or other permission bit (mode & 0077) brings the warning; a file that cannot be
  // stat'ed is passed over without a word.
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 0077))
    wprint("The access file holds passwords and can be read by others (%s): chmod 600 it.\r\n", path.c_str());
}

int AccessCheckIp(const std::string& address) {
  acc_permission = 0;
  if (ReadAccessFile() != 0) return address == "127.0.0.1" || address == "::1" ? 1 : 0;
  int result = -1;
  ForEachLine([&](const std::string& l) {
    if (Comment(l)) return false;
    // Only the pattern is traced: a user line holds a password.
    if (aDsp) print("IpCmp(%s)[%s]\r\n", address.c_str(), Field(l, 0).c_str());
    // The first line that starts with "*" or "+" ends the scan with 2 whatever the address, so the
    // lines below it are reached only through a login. A line of that one character alone is not
    // taken.
    if (l.size() >= 2 && (l[0] == '*' || l[0] == '+')) {
      result = 2;
      return true;
    }
    bool star = false;
    if (!PatternMatches(l, address, &star)) return false;
    // Only the permission text decides: a "*" in the pattern or a "k" in a
    // comment grants or refuses nothing.
    std::string perm = After(l, 1);
    // The letters end at ";": "10.*,rpK" refuses with 0, while "10.*,rp;ok" grants r and p.
    std::string letters = perm.substr(0, perm.find(';'));
    if (letters.find('K') != std::string::npos || letters.find('k') != std::string::npos) {
      result = 0;
      return true;
    }
    AccessPermission(perm);
    result = 1;
    return true;
  });
  // No line decided, so the address is refused and logged.
  if (result < 0) {
    print("Access rejected (%s).\r\n", address.c_str());
    return 0;
  }
  return result;
}

// A user line is PATTERN,NAME,PASSWORD,PERMISSIONS with at least three commas; the pattern is only
// traced here and is not compared with the caller's address. The first line that accepts or
// refuses the user decides.
int AccessCheckUser(const std::string& user, const std::string& password) {
  print("CheckUser(%s , ******** )\r\n", user.c_str());
  acc_permission = 0;
  if (ReadAccessFile() != 0) return 0;
  int result = -1;
  ForEachLine([&](const std::string& l) {
    // Lines starting with "+" or "*" are address lines, never user lines.
    if (Comment(l) || l[0] == '+' || l[0] == '*') return false;
    if (std::count(l.begin(), l.end(), ',') < 3) return false;
    std::string name = Trim(Field(l, 1)), pass = Trim(Field(l, 2));
    if (aDsp) print("UpCmp(%s - %s)[%s]\r\n", user.c_str(), name.c_str(), Field(l, 0).c_str());
    // Name and password are trimmed of blanks first; a NAME of "*" stands for every user.
    if (name != user && name != "*") return false;
    // A PASSWORD of "*" accepts any password. On success the text from the fourth field on gives
    // the permissions, and PERM_AUTH is added, which Access masks off again.
    if (pass == "*" || pass == password) {
      AccessPermission(After(l, 3));
      acc_permission |= PERM_AUTH;
      print("Authentication accepted.\r\n");
      result = 1;
      return true;
    }
    // A wrong password on a line with the user's own name ends the scan with 0. On a "*" line the
    // scan goes on, so a later line for the user can still match.
    if (name == user) {
      eprint("User (%s): Password (%s) does not match access-list (%s)\r\n", user.c_str(), "********",
             "access.dat");
      result = 0;
      return true;
    }
    return false;
  });
  if (result < 0) {
    print("Authentication failed (%s , %s)\r\n", user.c_str(), "********");
    return 0;
  }
  return result;
}

// A name line is one leading character, then the name up to the first comma, then the permission
// text: "+peer7,rpi" gives the name "peer7". Lines starting with "*" are skipped, and the first
// match wins.
int AccessCheckBrisel(const std::string& name) {
  print("CheckBrisel(%s)\r\n", name.c_str());
  acc_permission = 0;
  if (ReadAccessFile() != 0) return 0;
  int result = 0;
  ForEachLine([&](const std::string& l) {
    if (Comment(l) || l[0] == '*') return false;
    size_t comma = l.find(',');
    // A comma in the first place leaves no name. With the comma second the name is empty and
    // matches only an empty name.
    if (comma == std::string::npos || comma < 1) return false;
    std::string n = l.substr(1, comma - 1);
    if (aDsp) print("UpCmp(%s)[%s]\r\n", name.c_str(), n.c_str());
    if (n != name) return false;
    AccessPermission(l.substr(comma + 1));
    print("Authentication accepted (%s).\r\n", name.c_str());
    result = 1;
    return true;
  });
  if (!result && aDsp) print("Unknown Brisel (%s)\r\n", name.c_str());
  return result;
}

// Returns 0 when the group is a whole line of jobs/multiN.gtx, where N is the number in bits 16 to
// 30 of the slot's word: "S3" reads multi3.gtx, and a word without S reads multi0.gtx. A missing
// list or a bad slot forbids every group.
int AccessGroupForbidden(int slot, const std::string& group) {
  if (slot <= 0 || slot >= kSlotCount) return 1;
  int n = (slots[static_cast<size_t>(slot)].sPermission >> 16) & 0x7FFF;
  std::string path = PathJoin(PathJoin(startdir, DirName("jobs")), "multi" + std::to_string(n) + ".gtx");
  if (aDsp) print("(%d) AccessGroup(%s) in [%s]\r\n", slot, group.c_str(), path.c_str());
  CFile f(path, "rb");
  if (!f) {
    print("(%d) AccessGroup(%s) - Grouplist [%s] not found\r\n", slot, group.c_str(), path.c_str());
    return 1;
  }
  std::string line;
  while (fgetscr(line, 2001, f.get()))
    if (line == group) return 0;
  return 1;
}

// With access_onlyfriends on, the friends list alone decides and access_killfile is not looked at.
// A list that is switched on but missing refuses the server. With neither switch on every name is
// accepted.
int CheckAccess(int slot, const std::string& name) {
  bool missing = false;
  if (access_onlyfriends) {
    bool found = InList("acc_good.txt", name, &missing);
    if (missing) {
      eprint("(%d) CheckAccess(%s) denied: Access good file not found (%s)\r\n", slot, name.c_str(),
             PathJoin(datadir, "acc_good.txt").c_str());
      return 0;
    }
    conprint(found ? "(%d) CheckAccess(%s) acepted: Server is a friend.\r\n"
                   : "(%d) CheckAccess(%s) denied: Server not in my access good file.\r\n",
             slot, name.c_str());
    return found ? 1 : 0;
  }
  if (access_killfile) {
    bool found = InList("acc_kill.txt", name, &missing);
    if (missing) {
      eprint("(%d) CheckAccess(%s) denied: Access killfile not found (%s)\r\n", slot, name.c_str(),
             PathJoin(datadir, "acc_kill.txt").c_str());
      return 0;
    }
    conprint(found ? "(%d) CheckAccess(%s) denied: Server is killed.\r\n" : "(%d) CheckAccess(%s) accepted.\r\n",
             slot, name.c_str());
    return found ? 0 : 1;
  }
  return 1;
}

// Returns 1 only when the name is in acc_good.txt. quiet silences only the missing-file error, and
// the result is 0 either way.
int CheckFriends(int slot, const std::string& name, int quiet) {
  bool missing = false;
  bool found = InList("acc_good.txt", name, &missing);
  if (missing) {
    if (!quiet)
      eprint("(%d) CheckFriends(%s) denied: Access good file not found (%s)\r\n", slot, name.c_str(),
             PathJoin(datadir, "acc_good.txt").c_str());
    return 0;
  }
  if (found && aDsp) print("(%d) CheckFriends(%s) acepted: Server is a friend.\r\n", slot, name.c_str());
  return found ? 1 : 0;
}

// Returns 1 when the name is in acc_kill.txt; a missing file gives 0, as an unlisted name does.
int CheckTrolls(int slot, const std::string& name, int quiet) {
  bool missing = false;
  bool found = InList("acc_kill.txt", name, &missing);
  if (missing) {
    if (!quiet)
      eprint("(%d) CheckTrolls(%s) denied: Access kill file not found (%s)\r\n", slot, name.c_str(),
             PathJoin(datadir, "acc_kill.txt").c_str());
    return 0;
  }
  if (found) print("(%d) CheckTrolls(%s) success: Server is a troll.\r\n", slot, name.c_str());
  return found ? 1 : 0;
}

// Counts the wanted entries that are also offered, in the order of wanted and with repeats counted
// again. Example: wanted "news, local,news" and offered "local,news" give 3 and community_ok
// "news,local,news,".
int CheckCommunity(const std::string& wanted, const std::string& offered) {
  community_ok.clear();
  auto split = [](const std::string& s) {
    std::vector<std::string> v;
    size_t pos = 0;
    // Blank entries, from ",," or a trailing comma, are dropped after trimming; the pos <= size
    // bound lets a trailing comma produce one last empty piece that is then dropped.
    while (pos <= s.size()) {
      size_t c = s.find(',', pos);
      std::string e = Trim(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
      if (!e.empty()) v.push_back(e);
      if (c == std::string::npos) break;
      pos = c + 1;
    }
    return v;
  };
  std::vector<std::string> offers = split(offered);
  int n = 0;
  for (const auto& w : split(wanted))
    for (const auto& o : offers)
      if (o == w) {
        if (aDsp) print("Matching community (%s)\r\n", w.c_str());
        community_ok += w + ",";
        ++n;
        break;
      }
  return n;
}

namespace {

// This machine's IPv6 addresses, read again at most once a minute: a caller
// from one of them is this machine.
bool OwnIpv6(const NetAddr& a) {
  // The list is read again on the first call, once 60 seconds have passed, or when the clock has
  // gone back.
  static std::vector<NetAddr> mine;
  static time_t read_at = 0;
  time_t now = time(nullptr);
  if (read_at == 0 || now - read_at >= 60 || now < read_at) {
    mine = LocalNetAddresses();
    read_at = now;
  }
  return std::find(mine.begin(), mine.end(), a) != mine.end();
}

// Only the first two bytes are set; the prefix lengths used with it, 10 and 7 bits, look at no
// more than those.
NetAddr V6Net(uint8_t b0, uint8_t b1) {
  NetAddr n;
  n.b[0] = b0;
  n.b[1] = b1;
  return n;
}

// The LAN that a prefix in subnet_ip names: "10.1.0.0/16",
// "2001:db8:5::/48", or a bare IPv6 address for its /64. A bare IPv4
// address names its /24 through subnet_ip itself.
struct LanPrefix {
  // set stays false when subnet_ips names no prefix; bits counts over the 128-bit form, with an
  // IPv4 length already raised by 96.
  bool set = false;
  NetAddr net;
  int bits = 0;
};

const LanPrefix& SubnetPrefix() {
  static std::string seen;
  static LanPrefix p;
  if (seen == subnet_ips) return p;
  seen = subnet_ips;
  p = LanPrefix{};
  const std::string text = Trim(subnet_ips);
  const size_t slash = text.find('/');
  NetAddr net;
  if (text.empty() || !ParseAddr(text.substr(0, slash), &net)) {
    // Only a text with ":" or "/" is reported; other texts that do not parse are ignored without a
    // message.
    if (!text.empty() && text.find_first_of(":/") != std::string::npos)
      eprint("subnet_ip=%.80s is no address or prefix (like 192.168.5.0/24 or fd12:3456::/48): ignored.\r\n",
             text.c_str());
    return p;
  }
  int bits = 64;
  if (slash == std::string::npos) {
    // A bare IPv4 address is left to subnet_ip and the /24 rule in CheckLocalIp.
    if (net.is_v4()) return p;
  } else {
    const std::string len = text.substr(slash + 1);
    const int most = net.is_v4() ? 32 : 128;
    // The length must be one to three digits within the family's range: "/0", "/33" on IPv4 and
    // "/x" are all refused and logged.
    bits = len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos
               ? -1
               : atoi(len.c_str());
    if (bits < 1 || bits > most) {
      eprint("subnet_ip=%.80s: the prefix length must be 1 to %d: ignored.\r\n", text.c_str(), most);
      return p;
    }
    // IPv4 is compared in its 128-bit mapped form, so its length moves up by 96: /24 becomes 120.
    if (net.is_v4()) bits += 96;
  }
  p.set = true;
  p.net = net;
  p.bits = bits;
  return p;
}

}  // namespace

bool AddressPatternMatches(std::string_view pattern, const std::string& address) {
  NetAddr a, net;
  bool is_addr = ParseAddr(address, &a);
  size_t slash = pattern.find('/');
  if (slash != std::string_view::npos) {
    std::string_view bits_text = pattern.substr(slash + 1);
    if (!is_addr || bits_text.empty() || bits_text.size() > 3 ||
        bits_text.find_first_not_of("0123456789") != std::string_view::npos || !ParseAddr(pattern.substr(0, slash), &net))
      return false;
    int bits = 0;
    for (char c : bits_text) bits = bits * 10 + (c - '0');
    if (net.is_v4()) {
      if (bits > 32) return false;
      bits += 96;
    }
    if (bits > 128) return false;
    return AddrInPrefix(a, net, bits);
  }
  if (pattern.find('*') == std::string_view::npos) {
    // Without "*", both are compared as addresses when both parse, so "2001:db8::7" matches
    // "2001:0db8:0:0::7"; otherwise the texts must be equal.
    if (is_addr && ParseAddr(pattern, &net)) return a == net;
    return pattern == address;
  }
  // The IPv4 form: the texts agree up to the "*".
  size_t i = 0;
  for (; i < pattern.size() && i < address.size(); ++i) {
    if (pattern[i] == '*') return true;
    if (pattern[i] != address[i]) return false;
  }
  // An address that ends first matches only when the next pattern character is "*": "10.0."
  // matches "10.0.*".
  return i < pattern.size() && pattern[i] == '*';
}

bool IsThisMachine(const NetAddr& a) {
  if (a.is_v4()) {
    uint32_t v4 = a.v4();
    return v4 == 0x0100007FUL || (local_ip != 0 && v4 == local_ip);
  }
  // IPv6 counts as this machine when it is loopback or one of this machine's own addresses; an
  // empty address never reaches the list.
  return AddrIsLoopback(a) || (!a.empty() && OwnIpv6(a));
}

// The tests run in order: this machine, the subnet_ip prefix, then the fixed ranges of the
// address's family.
int CheckLocalIp(const NetAddr& addr) {
  if (IsThisMachine(addr)) return 1;
  const LanPrefix& lan = SubnetPrefix();
  if (lan.set && AddrInPrefix(addr, lan.net, lan.bits)) return 1;
  if (!addr.is_v4()) {
    if (AddrInPrefix(addr, V6Net(0xFE, 0x80), 10)) return 1;  // link-local
    if (AddrInPrefix(addr, V6Net(0xFC, 0x00), 7)) return 1;   // unique local
    return 0;
  }
  unsigned long a = addr.v4();
  // An IPv4 prefix is the LAN instead of this machine's /24; an IPv6 one
  // leaves the IPv4 LAN as it was.
  const bool v4_prefix = lan.set && lan.net.is_v4();
  unsigned long net = (subnet_ip ? subnet_ip : local_ip) & 0x00FFFFFFUL;
  if (!v4_prefix && (a & 0x00FFFFFFUL) == net) return 1;
  if ((a & 0xFFFF) == 0x10AC) return 1;  // 172.16.x.x
  if ((a & 0xFFFF) == 0xA8C0) return 1;  // 192.168.x.x
  return 0;
}

// The value is taken in network order, as the settings keep it.
bool IsThisMachine(unsigned long a) { return IsThisMachine(NetAddr::FromV4(static_cast<uint32_t>(a))); }

int CheckLocalIp(unsigned long a) { return CheckLocalIp(NetAddr::FromV4(static_cast<uint32_t>(a))); }

// A slot outside 1 to kSlotCount-1 yields a default NetAddr, which the callers then classify like
// any other address.
static NetAddr SlotIp(int slot) {
  return (slot > 0 && slot < kSlotCount) ? slots[static_cast<size_t>(slot)].sIP : NetAddr{};
}

int IsLocalIp(int slot) { return CheckLocalIp(SlotIp(slot)); }

// This machine is governed only by send_local_fullspeed, never by the LAN switch; the LAN by
// send_lan_fullspeed.
int IsFullSpeed(int slot) {
  NetAddr a = SlotIp(slot);
  if (IsThisMachine(a)) return send_local_fullspeed ? 1 : 0;
  return (CheckLocalIp(a) && send_lan_fullspeed) ? 1 : 0;
}

// The same split as IsFullSpeed, with flag_loc_proxy for this machine and flag_lan_proxy for the
// LAN.
int IsLocalProxy(int slot) {
  NetAddr a = SlotIp(slot);
  if (IsThisMachine(a)) return flag_loc_proxy ? 1 : 0;
  return (CheckLocalIp(a) && flag_lan_proxy) ? 1 : 0;
}

// flag_all_headers decides for this machine first. Under access_selective, any other slot whose
// word lacks PERM_APPLIED gets 0 even on the LAN, and PERM_ALLHEAD grants all headers from any
// address.
int IsLocalHeader(int slot) {
  NetAddr a = SlotIp(slot);
  if (IsThisMachine(a)) return flag_all_headers ? 1 : 0;
  if (access_selective) {
    int w = slot > 0 && slot < kSlotCount ? slots[static_cast<size_t>(slot)].sPermission : 0;
    if (!(w & PERM_APPLIED)) return 0;
    if (w & PERM_ALLHEAD) return 1;
  }
  return (CheckLocalIp(a) && flag_lan_headers) ? 1 : 0;
}

// feed_local_fullspeed of 1 covers this machine only; 2 covers the LAN as well.
int IsLocalFeed(int slot) {
  NetAddr a = SlotIp(slot);
  if (IsThisMachine(a)) return feed_local_fullspeed ? 1 : 0;
  return (CheckLocalIp(a) && feed_local_fullspeed == 2) ? 1 : 0;
}
