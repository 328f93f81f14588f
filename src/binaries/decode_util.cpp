// The decoder's globals and its small helpers: translation tables, names,
// file comparison, the line reader and the cleaned text.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "binaries/decode.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "store/btree.h"

std::string ad_desname, attname, attext, ad_filename, found_filename;
int64_t ad_length = 0;
int ad_errflag = 0;
int ad_warning = 0;
std::string ad_warntext = "ok";
int ad_crcmode = 0;
std::string ad_crcname, ad_crcorig;
uint32_t ad_rescrc = 0;
int64_t ad_reslen = 0;
int ad_cleanmode = 0;
int ad_automatic = 0;
int ad_manual = 0;
long rb_picdup = 0;
long rb_picerr = 0;
// Zero until UuTable or MimeTable fills it; both first set every entry to 127, so only the
// characters each one lists decode.
std::array<int8_t, 256> dec_table{};
size_t chkfile_offset = 0, chkfile_length = 0;

std::string ad_cleanbuf;
// CleanAdd refuses a piece once the total would reach this value, so the cleaned text stays at
// 64999 bytes or fewer.
size_t ad_cleanmax = 65000;
size_t ad_cleanlastlen = 0;
long ad_cleanoverflow = 0;

void UuTable() {
  dec_table.fill(127);
  // '!' (33) becomes 1 and '_' (95) becomes 63; blank and backquote both become 0, so either
  // spelling of a zero sextet decodes the same way.
  for (int c = 33; c <= 95; ++c) dec_table[static_cast<size_t>(c)] = static_cast<int8_t>(c - 32);
  dec_table[' '] = 0;
  dec_table['`'] = 0;
}

// Standard base64 alphabet: A-Z give 0-25, a-z give 26-51, digits give 52-61. '=' stays 127 and
// must be handled by the caller before lookup.
void MimeTable() {
  dec_table.fill(127);
  for (int i = 0; i < 26; ++i) {
    dec_table[static_cast<size_t>('A' + i)] = static_cast<int8_t>(i);
    dec_table[static_cast<size_t>('a' + i)] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) dec_table[static_cast<size_t>('0' + i)] = static_cast<int8_t>(52 + i);
  dec_table['+'] = 62;
  dec_table['/'] = 63;
}

namespace {

// Characters trimmed from both ends of a name: control bytes, DEL, every byte of 128 or more (so
// all non-ASCII letters at the edges), blank and the listed punctuation.
bool EdgeJunk(unsigned char c) {
  return c < 32 || c == 127 || c >= 128 || std::strchr(" :/|\\\"<>?*@", c) != nullptr;
}

}  // namespace

void CleanFilename(std::string& name) {
  const std::string original = name;
  int changes = 0;
  // Keeps only what follows the last backslash, then what follows the last slash, counting one
  // change for each: "a\b/x.jpg" gives "b/x.jpg", then "x.jpg".
  for (char sep : {'\\', '/'}) {
    size_t p = name.rfind(sep);
    if (p != std::string::npos) {
      name.erase(0, p + 1);
      ++changes;
    }
  }
  size_t lead = 0;
  while (lead < name.size() && EdgeJunk(static_cast<unsigned char>(name[lead]))) ++lead;
  name.erase(0, lead);
  changes += static_cast<int>(lead);
  // A name trimmed away entirely returns here, before the report below is printed.
  if (name.empty()) return;
  // The end also loses ',', ';' and '_', which are kept at the start: "pic.jpg;" becomes
  // "pic.jpg".
  while (!name.empty()) {
    unsigned char c = static_cast<unsigned char>(name.back());
    if (!EdgeJunk(c) && c != ',' && c != ';' && c != '_') break;
    name.pop_back();
    ++changes;
  }
  // Inner characters are replaced, not removed, so the length is kept and inner blanks stay:
  // "a:b.jpg" becomes "a_b.jpg".
  for (char& ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || std::strchr("<>?\\|\"*/:", c) != nullptr) {
      ch = '_';
      ++changes;
    }
  }
  // "." and ".." name directories, not files.
  if (name.find_first_not_of('.') == std::string::npos && !name.empty()) {
    name.clear();
    ++changes;
  }
  if (changes) {
    print("  Filename of attachment modified (%d times)\r\n", changes);
    print("  Original name: %s\r\n", original.c_str());
    print("  Cleaned name: %s\r\n", name.c_str());
  }
}

int FileCompare(const std::string& fname1, const std::string& fname2) {
  CFile a(fname1, "rb");
  if (!a) {
    eprint("File comparison: Cannot open file#1 (%s)\r\n", fname1.c_str());
    return -1;
  }
  CFile b(fname2, "rb");
  if (!b) {
    eprint("File comparison: Cannot open file#2 (%s)\r\n", fname2.c_str());
    return -2;
  }
  struct stat sa {}, sb {};
  fstat(fileno(a.get()), &sa);
  fstat(fileno(b.get()), &sb);
  // The sizes come from fstat, so files of different length are told apart without reading them.
  if (sa.st_size != sb.st_size) {
    if (aDsp)
      print("File comparison: Files have different size (%lld <> %lld)\r\n", static_cast<long long>(sa.st_size),
            static_cast<long long>(sb.st_size));
    return 1;
  }
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    size_t na = fread(ba.data(), 1, ba.size(), a.get());
    if (ferror(a.get())) {
      eprint("File comparison: Error in reading file#1 (%s) [code:%d]\r\n", fname1.c_str(), errno);
      return -3;
    }
    size_t nb = fread(bb.data(), 1, bb.size(), b.get());
    if (ferror(b.get())) {
      eprint("File comparison: Error in reading file#2 (%s) [code:%d]\r\n", fname2.c_str(), errno);
      return -4;
    }
    // Equal sizes mean equal block counts, so a mismatch here is a content difference, and it gets
    // the same result 2.
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) {
      if (aDsp) print("File comparison: Files are different.\r\n");
      return 2;
    }
    // Both reads returned 0 together, so both files ended with every block equal.
    if (na == 0) break;
  }
  if (aDsp) print("File comparison: Files are identical.\r\n");
  return 0;
}

// Reads digits until the first non-hex character: "1a2B" gives 0x1A2B, "zz" gives 0.
unsigned long hex_to_ulong(const char* text) {
  if (!text) return 0xFFFFFFFFul;
  unsigned long v = 0;
  for (;; ++text) {
    char c = *text;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = v * 16 + static_cast<unsigned long>(d);
  }
  return v;
}

void Ichar(const char* tag, unsigned char c) {
  // Bytes below 33 have no visible glyph, so they are shown in decimal between dashes: a tab
  // prints "[09](-9-)".
  if (c < 33)
    eprint("%s[%02x](-%d-)\r\n", tag, c, c);
  else
    eprint("%s[%02x](%c)\r\n", tag, c, c);
}

int CheckForFilenames(int slot, std::string_view subject) {
  // A subject without a dot cannot hold a name with an extension; subjects of 1001 characters or
  // more are not searched.
  if (subject.find('.') == std::string_view::npos || subject.size() >= 1001) return 0;
  std::string low(subject);
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // Replies are never taken as naming a file.
  if (low.compare(0, 3, "re:") == 0) return 0;
  size_t at = std::string::npos;
  // ftypes is tried in order. The first type with an occurrence at the start of the subject or not
  // right after a blank wins, so an extension must follow part of a name.
  for (const std::string& t : ftypes) {
    for (size_t p = low.find(t); p != std::string::npos; p = low.find(t, p + 1))
      if (p == 0 || low[p - 1] != ' ') {
        at = p;
        break;
      }
    if (at != std::string::npos) break;
  }
  if (at == std::string::npos) return 0;
  // Worked case: in `pics "a b.jpg" yes` the end stops at the closing quote, so the backward walk
  // also passes blanks and stops at the opening quote, giving "a b.jpg". Unquoted, `pics a b.jpg
  // yes` gives "b.jpg".
  constexpr std::string_view kEnds = " <>:\\/(\"";
  size_t end = at;
  while (end < low.size() && kEnds.find(low[end]) == std::string_view::npos) ++end;
  // A quoted name may hold blanks and brackets.
  bool quoted = end < low.size() && (low[end] == '"' || low[end] == '>');
  std::string_view back_ends = quoted ? std::string_view("<>:\\/\"") : kEnds;
  size_t begin = at;
  while (begin > 0 && back_ends.find(low[begin - 1]) == std::string_view::npos) --begin;
  // The offset and length describe the raw subject span before cleaning, so they can differ from
  // the cleaned name.
  chkfile_offset = begin;
  chkfile_length = end - begin;
  // A subject is anyone's text: the name is cleaned before it names or
  // looks up anything.
  std::string name = low.substr(begin, end - begin);
  CleanFilename(name);
  if (name.empty()) return 0;
  // Only slot 0 sets found_filename; a tree lookup leaves it as it was.
  if (slot == 0) {
    found_filename = name;
    return 1;
  }
  // A slot with nothing open (TreeInfoLen 0) answers 0 without a lookup; negative TreeFind results
  // also count as not found.
  tree_nr = slot;
  long found = TreeInfoLen() != 0 ? TreeFind(name) : 0;
  tree_nr = 1;
  return found > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------

namespace {
// One megabyte of buffer against lines of at most kAdLine, so after Fill moves the rest forward
// there is always room to complete a line.
constexpr size_t kAdBlock = 1024 * 1024;
constexpr size_t kAdRead = 128 * 1024;  // read at a time, to be decoded while in the cache
}

// unread_ is copied from ad_length here, so ad_length must already hold the range to be decoded.
AdStream::AdStream(FILE* f) : f_(f), unread_(ad_length), buf_(std::make_unique_for_overwrite<char[]>(kAdBlock)) {}

bool AdStream::Fill() {
  // Moves the unconsumed bytes to the front so the free room is all at the end; line offsets stay
  // valid because callers recompute them from pos_.
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  size_t room = kAdBlock - end_;
  if (unread_ <= 0 || room == 0) return false;
  // Each read is the smallest of what is left of the range, the room in the buffer and 128 KiB.
  size_t want = static_cast<size_t>(std::min<int64_t>(unread_, static_cast<int64_t>(std::min(room, kAdRead))));
  size_t got = fread(buf_.get() + end_, 1, want, f_);
  end_ += got;
  unread_ -= static_cast<int64_t>(got);
  // A short read means end of file or an error, so the range is treated as used up and no read is
  // tried again.
  if (got < want) unread_ = 0;
  return got > 0;
}

bool ad_fgetscr(std::string_view& line, size_t length, AdStream& in) {
  if (ad_length <= 0) {
    if (aDsp) print("Decoding: end of file reached.\r\n");
    return false;
  }
  // max counts the LF and CR too, and a length below 2 counts as 2. With length 80, 78 characters
  // plus LF come whole, while 79 characters without a break come cut.
  size_t max = std::min(std::max<size_t>(length, 2) - 1, kAdLine);
  size_t scanned = 0;  // bytes of the pending line already searched for LF
  size_t take;
  for (;;) {
    const char* base = in.buf_.get() + in.pos_;
    size_t avail = in.end_ - in.pos_;
    size_t lim = std::min(avail, max);
    // scanned skips bytes already searched before a Fill, so a long line is not searched from its
    // start again.
    const void* nl = scanned < lim ? std::memchr(base + scanned, '\n', lim - scanned) : nullptr;
    if (nl) {
      take = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
      in.cut = false;
      break;
    }
    if (avail >= max) {
      take = max;
      in.cut = true;
      break;
    }
    scanned = lim;
    // When nothing more can be read, leftover bytes without an LF become the last line; an empty
    // buffer ends the range and sets ad_length to 0.
    if (!in.Fill()) {
      if (in.end_ == in.pos_) {
        ad_length = 0;
        return false;
      }
      take = in.end_ - in.pos_;
      in.cut = false;
      break;
    }
  }
  const char* p = in.buf_.get() + in.pos_;
  in.pos_ += take;
  ad_length -= static_cast<int64_t>(take);
  // The cleaned text gets the raw bytes, CR and LF included.
  if (ad_cleanmode == 1) CleanAdd(std::string_view(p, take));
  size_t n = take;
  if (n && p[n - 1] == '\n') --n;
  if (n && p[n - 1] == '\r') --n;
  line = std::string_view(p, n);
  return true;
}

void CleanAdd(std::string_view piece) {
  // Size 64990 plus a piece of 10 reaches the default limit of 65000, so the piece is dropped.
  if (ad_cleanbuf.size() + piece.size() >= ad_cleanmax) {
    ++ad_cleanoverflow;
    // 0 marks that the last piece was not added.
    ad_cleanlastlen = 0;
    return;
  }
  ad_cleanbuf.append(piece);
  ad_cleanlastlen = piece.size();
}
