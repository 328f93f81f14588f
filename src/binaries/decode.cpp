// The scan of an article for attachments, the yEnc and uuencode block
// starts, the MIME part header, the finishing of a decoded block and the
// directory decoder.
#include "binaries/decode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "binaries/crc32.h"
#include "binaries/decode_internal.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/text.h"

namespace {

// CandidateName keeps each stored name within this many bytes; kExtMax stops an overlong extension
// from taking all that room.
constexpr size_t kNameMax = 255;  // bytes of one path component
constexpr size_t kExtMax = 64;

// Set by SetAttachmentName; MarkAttachment appends after it, so CandidateName can shorten the name
// proper while keeping the marks whole.
size_t g_att_base = 0;  // length of attname before any marks

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// The value of a "name=" parameter: a quoted one ends at its closing quote,
// an unquoted one at ";" (further parameters may follow either).
std::string MimeName(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // A quoted value runs to its closing quote, or to the line's end when there is none, blanks
  // kept: "\"a b.jpg\"; x" gives "a b.jpg"; an unquoted "pic.gif ; size=3" gives "pic.gif".
  if (!v.empty() && v.front() == '"') {
    v.remove_prefix(1);
    v = v.substr(0, v.find('"'));
  } else {
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  }
  return std::string(v);
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string CutBytes(const std::string& s, size_t n) {
  // Continuation bytes (10xxxxxx) are stepped back over so the cut lands before a lead byte: "aé"
  // is 61 C3 A9, n = 2 sees A9, backs to 1 and gives "a".
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The k-th candidate name: the attachment's own name shortened as far as
// needed so that its marks, the number and the extension still fit in one
// path component.
std::string CandidateName(int k) {
  // k = 0 adds nothing; 1 to 99 add "_001" to "_099", which with the NUL fill the eight bytes.
  char suffix[8] = "";
  if (k) snprintf(suffix, sizeof suffix, "_%03d", k);
  const std::string ext = CutBytes(attext, kExtMax);
  // attname can be shorter than the recorded base once cleared, so substr must not start past its
  // end.
  const size_t base = std::min(g_att_base, attname.size());
  const std::string marks = attname.substr(base);
  const size_t fixed = marks.size() + std::strlen(suffix) + ext.size();
  // Example: a 300-byte name, 20 bytes of marks, "_001" and ".jpg" make fixed = 28, room = 227,
  // total 255; once fixed reaches kNameMax the name part is dropped altogether.
  const size_t room = fixed < kNameMax ? kNameMax - fixed : 0;
  return CutBytes(attname.substr(0, base), room) + marks + suffix + ext;
}

// A component that stays in the directory it is joined to.
bool InsideDirectory(const std::string& component) {
  // Empty, ".", "..", a slash or a NUL would name the directory itself, its parent or a path
  // elsewhere, so such a name is never used for the move.
  return !component.empty() && component != "." && component != ".." &&
         component.find('/') == std::string::npos && component.find('\0') == std::string::npos;
}

void CleanMarker(bool cleaning, const std::string& marker) {
  if (cleaning) CleanAdd(marker);
}

// Scan and MimeHeader reach these before their bodies, and MimeHeader hands a yEnc start on to
// YencBlock.
int YencBlock(AdStream& in, const std::string& line);
int UuBegin(AdStream& in, std::string_view line);
int MimeHeader(AdStream& in, std::string_view first);

// Returns 0 when the input runs out, otherwise the first handler result other than kResume, which
// ends the scan.
int Scan(AdStream& in) {
  std::string_view line;
  while (ad_fgetscr(line, kAdLine, in)) {
    // The Subject filename is only kept as ad_filename, the name MimeHeader falls back on when a
    // part has none.
    if (StartsWith(line, "Subject: ") && CheckForFilenames(0, line)) ad_filename = found_filename;
    std::string low = Lower(line);
    // The name is taken from the lowercased copy, so it is stored in lower case here, unlike the
    // one MimeHeader reads from the original line.
    if (size_t p = low.find("name="); p != std::string::npos) {
      attname = MimeName(std::string_view(low).substr(p + 5));
      ad_filename = attname;
      if (aDsp) print("MIME-Filename: %s\r\n", attname.c_str());
    }
    int r = kResume;
    // Content types are matched on the lowercased line, while yEnc and uuencode starts must open
    // the line with exactly that case.
    if (StartsWith(low, "content-type:") &&
        (StartsWith(low, "content-type: image") || Contains(low, "application/octet-stream") || Contains(low, "video/")))
      r = MimeHeader(in, line);
    else if (StartsWith(line, "=ybegin "))
      r = YencBlock(in, std::string(line));
    else if (StartsWith(line, "begin "))
      r = UuBegin(in, line);
    if (r != kResume) return r;
  }
  return 0;
}

int MimeHeader(AdStream& in, std::string_view first) {
  bool attachment = false;
  // A part without a name of its own must not take the previous one's.
  attname.clear();
  std::string_view line = first;
  // have is true only on the first pass, so the Content-Type line handed in is looked at before
  // any further line is read; input ending inside the part header gives kEndScan.
  for (bool have = true;; have = false) {
    if (!have && !ad_fgetscr(line, kAdLine, in)) return kEndScan;
    if (StartsWith(line, "=ybegin ")) return YencBlock(in, std::string(line));
    if (aDsp) print("MIME-Line: %.*s\r\n", static_cast<int>(line.size()), line.data());
    // "filename=" contains "name=", so either parameter names the part; the name is cleaned before
    // use.
    if (size_t p = line.find("name="); p != std::string_view::npos) {
      attname = MimeName(line.substr(p + 5));
      CleanFilename(attname);
      if (aDsp) print("MIME2-Filename: %s\r\n", attname.c_str());
      attachment = true;
      continue;
    }
    // Only the spellings "uuencode" and "UUENCODE" match.
    if (Contains(line, "uuencode") || Contains(line, "UUENCODE")) {
      // The block is found by its "begin " line once the part header is over.
      while (ad_fgetscr(line, kAdLine, in))
        if (line.empty()) return kResume;
      return kEndScan;
    }
    // The boundary is only shown, never kept; one without a closing quote abandons the part header
    // with kResume.
    if (size_t p = line.find("boundary=\""); p != std::string_view::npos) {
      std::string_view rest = line.substr(p + 10);
      size_t q = rest.find('"');
      if (q == std::string_view::npos) {
        eprint("No final quotes in MIME-boundary\r\n");
        return kResume;
      }
      if (aDsp) print("MIME-Boundary: %.*s\r\n", static_cast<int>(q), rest.data());
      continue;
    }
    if (StartsWith(line, "Content-")) {
      std::string low = Lower(line);
      if (StartsWith(low, "content-type:") &&
          (Contains(low, "application/octet-stream") || Contains(low, "video/") || Contains(low, "image/")))
        attachment = true;
      continue;
    }
    // A blank line ends the part header: with no attachment type, no part name and no Subject name
    // the part is left; an unnamed part takes the Subject name; then base64 decoding starts.
    if (line.empty()) {
      if (!attachment && ad_filename.empty()) {
        if (aDsp) print("Empty line but MIME-Name not detected\r\n");
        return kResume;
      }
      if (!attachment || attname.empty()) {
        attname = ad_filename;
        if (aDsp) print("Use filename from subject line (%s)\r\n", attname.c_str());
      }
      if (aDsp) print("MIME-Decoder started on File: %s\r\n", attname.c_str());
      MimeTable();
      return DecodeTextBlock(in, TextMode::kBase64);
    }
    // Folded lines and "Field: value" lines whose field holds no blank are skipped; any other line
    // counts as an error and abandons the part.
    if (line[0] == ' ' || line[0] == '\t') continue;
    size_t colon = line.find(": ");
    if (colon != std::string_view::npos && line.substr(0, colon).find(' ') == std::string_view::npos) continue;
    if (aDsp) {
      eprint("Undefined MIME Line in attachment - skip this\r\n");
      eprint("%.*s\r\n", static_cast<int>(line.size()), line.data());
    } else {
      print("s");
    }
    ++ad_errflag;
    ++rb_picerr;
    return kResume;
  }
}

// "begin 644 pic.jpg" has mode digits at columns 6 to 8 and the name from column 10; a four-digit
// mode like "begin 0644 x" puts the name at column 11.
int UuBegin(AdStream& in, std::string_view line) {
  line = line.substr(0, line.find_first_of("\r\n"));
  if (ad_cleanmode == 1) CleanReplaceLast("#!b " + std::string(line) + "\r\n");
  if (aDsp) print("UUencoded: %.*s\r\n", static_cast<int>(line.size()), line.data());
  UuTable();
  auto col = [&](size_t i) { return i < line.size() ? line[i] : '\0'; };
  auto digit = [&](size_t i) { return col(i) >= '0' && col(i) <= '9'; };
  // A bad first mode digit leaves the line with kResume, while bad second or third digits return 1
  // and count an error.
  if (!digit(6)) {
    print("Decode: Permission not '6'or'7' or '0'(%c)!\r\n", col(6));
    return kResume;
  }
  if (!digit(7) || !digit(8)) {
    if (!digit(7))
      eprint("Decode: 2nd permission not numerical: (%c)\r\n", col(7));
    else
      eprint("Decode: 3nd permission not numerical: (%c)\r\n", col(8));
    ++ad_errflag;
    return 1;
  }
  auto name_at = [&](size_t i) { return col(i) != ' ' && col(i) != '\0'; };
  size_t start;
  if (col(9) == ' ' && name_at(10)) {
    start = 10;
  } else if (col(10) == ' ' && name_at(11)) {
    start = 11;
  } else {
    // Fallback: the first non-blank after the next blank from column 9, and at least three bytes
    // must remain for the name.
    start = line.find(' ', 9);
    if (start != std::string_view::npos) start = line.find_first_not_of(' ', start);
    if (start == std::string_view::npos || start + 3 > line.size()) {
      eprint("Decode: Cannot extract the filename from the line (%.*s)\r\n", static_cast<int>(line.size()),
             line.data());
      ++ad_errflag;
      return kResume;
    }
  }
  attname = std::string(line.substr(start));
  return DecodeTextBlock(in, TextMode::kUu);
}

int YencBlock(AdStream& in, const std::string& line) {
  if (ad_cleanmode == 1) CleanReplaceLast("#!y " + line + "\r\n");
  // name= must open the line or follow a blank; size=, line= and part= are read only before it, so
  // a name holding "size=" cannot be misread.
  size_t np = std::string::npos;
  for (size_t p = line.find("name="); p != std::string::npos; p = line.find("name=", p + 1))
    if (p == 0 || line[p - 1] == ' ') {
      np = p;
      break;
    }
  if (np == std::string::npos) return kResume;
  const std::string_view head(line.data(), np);
  auto size = YKeyword(head, "size="), len = YKeyword(head, "line=");
  if (!size || !len) return kResume;
  auto part = YKeyword(head, "part=");
  // part= absent or equal to 1 decodes; the last argument marks a multipart block by whether part=
  // was present.
  if (part && YNumber(*part) != 1) {
    // A later part whose first part is not in this input.
    attname.clear();
    attext.clear();
    ad_filename.clear();
    ad_desname.clear();
    return kResume;
  }
  // Blanks around the name are trimmed with the rest of the cleaning.
  TempOut out;
  // BeginBlock has already reported and counted its failure.
  if (!BeginBlock(line.substr(np + 5), "", out)) return -1;
  int r = DecodeYencBlock(out, in, static_cast<long>(YNumber(*len)), YNumber(*size), part ? 1 : 0);
  // Failure text goes nowhere when ad_manual is 2, to print in automatic mode and to eprint
  // otherwise; clean mode leaves the block either way.
  if (r) {
    if (ad_manual != 2) {
      if (ad_automatic)
        print("yDecode failed (reason: %d)\r\n", r);
      else
        eprint("yDecode failed (reason: %d)\r\n", r);
    }
    ++rb_picerr;
    ++ad_errflag;
    LeaveCleanBlock();
    return -1;
  }
  if (aDsp) print("yDecode successful\r\n");
  return FinishAttachment(out, ad_reslen, 0, {});
}

// Moves a worked file into dir, under a numbered name when its own is taken.
bool MoveAside(const std::string& src, const std::string& dir, const std::string& name) {
  // Tries name, name_001 up to name_099, the number after the extension ("a.txt_001"); any error
  // other than EEXIST stops at once.
  for (int k = 0; k < 100; ++k) {
    char suffix[8] = "";
    if (k) snprintf(suffix, sizeof suffix, "_%03d", k);
    if (MoveNoReplace(src, PathJoin(dir, name + suffix))) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

bool TempOut::Create(const std::string& dir) {
  // The previous temp file is removed first; "x" refuses an existing file, so decode.tmp,
  // decode.tmp.1 up to .99 are tried until one is new or another error occurs.
  Discard();
  MakeDir(dir);
  for (int i = 0; i < 100; ++i) {
    path_ = PathJoin(dir, i ? "decode.tmp." + std::to_string(i) : std::string("decode.tmp"));
    f_.emplace(path_, "wbx");
    if (*f_) return true;
    f_.reset();
    if (errno != EEXIST) break;
  }
  return false;
}

bool TempOut::Write(const void* data, size_t n) {
  // An empty write succeeds even with no file open.
  return n == 0 || (f_ && fwrite(data, 1, n, f_->get()) == n);
}

// A flush error, a stream error and a failing close each make the result false.
bool TempOut::Close() {
  if (!f_) return false;
  bool ok = fflush(f_->get()) == 0 && !ferror(f_->get());
  ok = f_->reset() == 0 && ok;
  f_.reset();
  return ok;
}

void TempOut::Discard() {
  f_.reset();
  if (!path_.empty()) RemoveFile(path_);
  path_.clear();
}

// The name is cleaned and split before the file is made; clean mode restarts the CRC even without
// CRC mode and sets mode 2 for inside a block, which LeaveCleanBlock turns back to 1.
bool BeginBlock(std::string name, std::string_view default_ext, TempOut& out) {
  CleanFilename(name);
  SetAttachmentName(name, default_ext);
  if (aDsp) print("DesFileName = (%s%s)\r\n", attname.c_str(), attext.c_str());
  if (ad_crcmode) CrcInit();
  if (ad_cleanmode) {
    ad_cleanmode = 2;
    if (aDsp) print("Begin cleaning...\r\n");
    CrcInit();
  }
  if (out.Create(ad_despath)) return true;
  eprint("AutoDecode: Cannot create DesFile (%s)\r\n", out.path().c_str());
  ++rb_picerr;
  LeaveCleanBlock();
  return false;
}

// The split is at the last dot: "a.tar.gz" gives "a.tar" and ".gz", ".bashrc" gives an empty name
// and ".bashrc", no dot takes default_ext.
void SetAttachmentName(std::string name, std::string_view default_ext) {
  if (name.empty()) {
    eprint("Empty filename in attachment. Using 'noname'!\r\n");
    name = "noname";
  }
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    attname = name;
    attext = default_ext;
  } else {
    attname = name.substr(0, dot);
    attext = name.substr(dot);
  }
  g_att_base = attname.size();
}

void MarkAttachment(const std::string& mark) { attname += mark; }

// Drops the last ad_cleanlastlen bytes before adding the marker; a length larger than the buffer
// drops nothing.
void CleanReplaceLast(const std::string& marker) {
  if (ad_cleanlastlen <= ad_cleanbuf.size()) ad_cleanbuf.resize(ad_cleanbuf.size() - ad_cleanlastlen);
  CleanAdd(marker);
}

void LeaveCleanBlock() {
  if (ad_cleanmode == 2) ad_cleanmode = 1;
}

int FinishAttachment(TempOut& out, int64_t length, int illegal_chars, const Closing& closing) {
  MakeDir(ad_despath);
  if (!out.Close()) {
    eprint("Could not write to output-file (%s)\r\n", out.path().c_str());
    ++rb_picerr;
    ++ad_errflag;
    LeaveCleanBlock();
    return -1;
  }
  const bool cleaning = ad_cleanmode == 2;
  char tag[64] = "";
  // Example: length 1234 with CRC 0x1a2b3c4d gives "__$F1234$R1a2b3c4d$", which fits in 64 bytes.
  if (cleaning || ad_crcmode)
    snprintf(tag, sizeof tag, "__$F%ld$R%08lx$", static_cast<long>(length), static_cast<unsigned long>(CrcFinal()));
  // When cleaning, the tag becomes a mark in the stored name; in CRC mode alone the tagged name is
  // only recorded beside the result.
  if (cleaning) {
    ad_cleanmode = 1;
    if (aDsp) print("Cleaning ended....\r\n");
    MarkAttachment(tag);
  } else if (ad_crcmode) {
    ad_crcname = attname + tag + attext;
    ad_crcorig = attname + attext;
    ad_rescrc = CrcFinal();
    ad_reslen = length;
  }
  if (illegal_chars) {
    MarkAttachment("(iChar)");
    eprint("Decoder: Illegal chars in file: (%s%s)\r\n", attname.c_str(), attext.c_str());
    ad_warning = 1;
    ad_warntext = "Illegal characters detected in message - Encoding corrupt";
  }
  bool placed = false;
  // Per candidate: a move succeeds, or an unusable name or error other than EEXIST gives up, or an
  // existing file of equal size and bytes counts as duplicate; otherwise the next number is tried.
  for (int k = 0; k < 100 && !placed; ++k) {
    const std::string file = CandidateName(k);
    ad_desname = PathJoin(ad_despath, file);
    if (aDsp) print("DesFileName = (%s)\r\n", ad_desname.c_str());
    if (InsideDirectory(file) && MoveNoReplace(out.path(), ad_desname)) {
      out.Published();
      CleanMarker(cleaning, "#!a Attachment stored as: " + file + " \r\n");
      placed = true;
    } else if (!InsideDirectory(file) || errno != EEXIST) {
      ++rb_picerr;
      eprint("Could not move decoded file (%s)->(%s). Skipped! \r\n", out.path().c_str(), ad_desname.c_str());
      CleanMarker(cleaning, "#!f Could not save attachment at: " + ad_desname + "\r\n");
      placed = true;
    } else if (FileSize(ad_desname) == length && FileCompare(out.path(), ad_desname) == 0) {
      if (aDsp) print("Duplicate File (same size) detected and skipped: %s%s\r\n", attname.c_str(), attext.c_str());
      ++rb_picdup;
      CleanMarker(cleaning, "#!d Duplicate attachment: " + file + " \r\n");
      placed = true;
    } else if (!aDsp && iDsp) {
      print("%03d ", k);
    }
  }
  // Discard runs on every path out of the loop, including all 100 names being taken.
  out.Discard();
  if (!placed) {
    const std::string first = PathJoin(ad_despath, CandidateName(0));
    eprint("Same filename there 100 times (%s). New one skipped!\r\n", first.c_str());
    ++rb_picerr;
    CleanMarker(cleaning, "#!f Filename overflow on: " + first + "\r\n");
    return kResume;
  }
  CleanMarker(cleaning, closing.marker);
  // input_ended returns kEndScan, which stops Scan.
  if (closing.input_ended) {
    if (aDsp) print("End of sourcefile - flagEOF\r\n");
    return kEndScan;
  }
  return kResume;
}

// Per-file warning and name state is reset first; ad_length is set only for a file opened here.
int AutoDecodeFile(const std::string& fname, FILE* fptr) {
  ad_warning = 0;
  ad_warntext = "ok";
  ad_filename.clear();
  ad_desname.clear();
  UuTable();
  if (aDsp) print("AutoDecode ---------------> %s\r\n", fname.c_str());
  // A stream handed in is closed here like the file opened here.
  struct Closer {
    FILE* f;
    ~Closer() {
      if (f) cclose(f);
    }
  } given{fptr};
  CFile owned = fptr ? CFile() : CFile(fname, "rb");
  FILE* f = fptr ? fptr : owned.get();
  if (!f) {
    eprint("AutoDecode: Cannot open file(%s)\r\n", fname.c_str());
    return 1;
  }
  if (!fptr) {
    struct stat st {};
    fstat(fileno(f), &st);
    ad_length = st.st_size;
  }
  AdStream in(f);
  int r = Scan(in);
  // Clean mode goes back to 1 even when the scan stopped inside a block.
  LeaveCleanBlock();
  return r;
}

// Each file of the source directory is decoded and then moved into the done directory or its
// "-error" sibling; returns the first nonzero result, or 0.
int AutoDecode() {
  const std::string errdir = ad_donpath + "-error";
  MakeDir(ad_donpath);
  MakeDir(errdir);
  const std::vector<std::string> files = ListDir(ad_srcpath);
  if (files.empty()) {
    eprint("\r\nAutoDecode(%s): Nothing todo!\r\n", PathJoin(ad_srcpath, "*.*").c_str());
    return 0;
  }
  int first_failure = 0;
  for (const std::string& name : files) {
    const std::string src = PathJoin(ad_srcpath, name);
    ad_errflag = 0;
    int r = AutoDecodeFile(src);
    if (r && !first_failure) first_failure = r;
    // A failed file goes aside too, so that it does not stop every later run.
    const std::string& dest = (r || ad_errflag) ? errdir : ad_donpath;
    if (!MoveAside(src, dest, name)) eprint("AutoDecode: Cannot move (%s) to (%s)\r\n", src.c_str(), dest.c_str());
    // Pending loop work is served after each file, so a long batch does not hold it up.
    LoopPumpAll();
  }
  return first_failure;
}
