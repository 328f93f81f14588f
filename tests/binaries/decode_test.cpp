// Articles with attachments decoded into files: yEnc, uuencode and base64,
// their checks and marks, names, duplicates and the directory decoder.
#include "binaries/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binaries/crc32.h"
#include "decode_fixture.h"
#include "foundation/log.h"

namespace {

using brisel_test::AllBytes;
using brisel_test::BitCrc;
using brisel_test::Hex8;
using brisel_test::RandomBytes;
using brisel_test::Replace;
using brisel_test::Slurp;
using brisel_test::Spit;
using brisel_test::YencJoined;
using brisel_test::YencLines;
using brisel_test::YencPart;
using brisel_test::YencSingle;
using DecodeTest = brisel_test::DecodeTest;

// A minimal header ending in the blank line; some cases prepend it, others hand the decoder a bare
// block.
const std::string kHead = "From: a@b\r\nSubject: test\r\n\r\n";

// One article whose decoding must yield exactly one file of this name and content in the target
// directory.
struct ArticleCase {
  const char* what;
  std::string article;
  std::string name;  // of the file decoded
  std::string data;  // its content
};

// The critical characters after the shift (TAB, blank, ".", NUL, LF, CR,
// "="), over and over, on short lines: each lands at line starts and ends.
std::string Critical(size_t n) {
  const unsigned char k[] = {223, 246, 4, 214, 224, 227, 19};
  std::string s(n, '\0');
  // The seven values of k repeat in order, so s[8] is k[1] and s[14] is k[0].
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(k[i % 7]);
  return s;
}

TEST_F(DecodeTest, YencPostingsDecodeByteForByte) {
  const std::string all = AllBytes(20000), rnd = RandomBytes(100000, 1), crit = Critical(3001);
  const std::string dots(1000, '\x04');  // every line starts with "."
  // Each case uses its own file name, so no case collides with an earlier one and triggers
  // numbering.
  const ArticleCase cases[] = {
      {"single part with crc32", kHead + YencSingle("a.bin", all), "a.bin", all},
      {"single part without crc32", kHead + YencSingle("b.bin", rnd, 128, false), "b.bin", rnd},
      {"joined multi-part", YencJoined("c.bin", rnd, 30000), "c.bin", rnd},
      {"escapes on lines of 13", YencSingle("d.bin", crit, 13), "d.bin", crit},
      {"escapes on lines of 128", YencJoined("e.bin", crit, 1000), "e.bin", crit},
      {"dots doubled by the transfer",
       "=ybegin line=128 size=1000 name=f.bin\r\n" + YencLines(dots, 128, false) + "=yend size=1000\r\n", "f.bin",
       dots},
      {"empty file", YencSingle("g.bin", ""), "g.bin", ""},
  };
  for (const ArticleCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset per case so that a failure in one case does not show up in the checks of the next.
    ad_errflag = 0;
    EXPECT_EQ(Decode(c.article), 0);
    EXPECT_EQ(ad_errflag, 0);
    // ad_desname holds the full path of the file last written.
    EXPECT_EQ(ad_desname, PathJoin(out_, c.name));
    EXPECT_TRUE(OutFile(c.name) == c.data);
    EXPECT_EQ(ad_reslen, static_cast<int64_t>(c.data.size()));
    // ad_reslen and ad_rescrc are the decoder's own count and CRC of what it wrote, checked
    // against the independent BitCrc.
    EXPECT_EQ(ad_rescrc, BitCrc(c.data));
  }
  // One file per case: seven in all.
  EXPECT_EQ(Out().size(), std::size(cases));
  // An escape at a line's end makes it one longer: no line-length error.
  EXPECT_EQ(EventLog().find("Line size error"), std::string::npos);
}

// Checks that fail but still leave a file, whose name carries a mark of the failed check.
TEST_F(DecodeTest, YencChecksMarkTheName) {
  const std::string d = RandomBytes(1000, 2);
  const std::string good = YencSingle("g.bin", d);
  const std::string crc = Hex8(BitCrc(d));
  const std::string joined = YencJoined("m.bin", d, 400);
  struct Case {
    const char* what;
    std::string article;
    std::string name;
    int64_t written;
  };
  const Case cases[] = {
      {"crc mismatch", Replace(good, "crc32=" + crc, "crc32=DEADBEEF"), "g(crc=$" + crc + ").bin", 1000},
      {"crc 1 of old encoders", Replace(good, "crc32=" + crc, "crc32=1"), "g.bin", 1000},
      {"crc32 only as its own keyword", Replace(good, "crc32=" + crc, "pcrc32=deadbeef"), "g.bin", 1000},
      {"end size differs", Replace(good, "=yend size=1000", "=yend size=999"), "g(size=1000).bin", 1000},
      {"one byte short", Replace(good, "size=1000 name", "size=1001 name"), "g(len=1000).bin", 1000},
      {"size beyond 32 bits", Replace(good, "size=1000 name", "size=4294968296 name"), "g(len=1000).bin", 1000},
      {"part crc mismatch", Replace(joined, "pcrc32=" + Hex8(BitCrc(d.substr(400, 400))), "pcrc32=00000000"),
       "m(crc=$" + Hex8(BitCrc(d.substr(400, 400))) + ").bin", 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearOut();
    ad_errflag = 0;
    EXPECT_EQ(Decode(c.article), 0);
    EXPECT_EQ(ad_errflag, 0);
    EXPECT_EQ(Out(), std::vector<std::string>{c.name});
    EXPECT_EQ(ad_reslen, c.written);
    // The file holds exactly the first `written` bytes of d.
    EXPECT_TRUE(OutFile(c.name) == d.substr(0, static_cast<size_t>(c.written)));
  }
}

// Blocks that fail outright: the decode returns -1, sets ad_errflag, leaves no file and logs the
// reason number.
TEST_F(DecodeTest, FailedYencBlocksLeaveNoFile) {
  const std::string d = RandomBytes(1000, 3);
  const std::string single = YencSingle("h.bin", d);
  const std::string p1 = YencPart("h.bin", d, 1, 3, 400), p2 = YencPart("h.bin", d, 2, 3, 400),
                    p3 = YencPart("h.bin", d, 3, 3, 400);
  struct Case {
    const char* what;
    std::string article;
    int reason;
  };
  // p1, p2 and p3 carry bytes 1–400, 401–800 and 801–1000; size=300 is exceeded by part one's 400
  // bytes alone.
  const Case cases[] = {
      {"input ends in the data", single.substr(0, single.size() / 2), 1},
      {"input ends before =yend", single.substr(0, single.find("=yend")), 1},
      {"= ends a line", "=ybegin line=128 size=3 name=h.bin\r\nab=\r\n=yend size=3\r\n", 2},
      {"missing =ypart", Replace(p1, "=ypart begin=1 end=400\r\n", "") + p2 + p3, 2},
      {"=ypart without end=", Replace(p1, " end=400", "") + p2 + p3, 2},
      {"part shorter than its range", Replace(p1, "end=400", "end=401") + p2 + p3, 6},
      {"more data than declared", Replace(p1, "size=1000", "size=300") + p2, 7},
      {"last part missing", p1 + p2, 101},
      {"a part skipped", p1 + "text\r\n" + p3, 1},
      {"=ybegin inside the data", Replace(single, "=yend", "=ybegin part=2 line=128 size=1000 name=h.bin\r\n=yend"),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetSideLogs();
    ad_errflag = 0;
    EXPECT_EQ(Decode(c.article), -1);
    EXPECT_EQ(ad_errflag, 1);
    EXPECT_TRUE(Out().empty());
    EXPECT_NE(EventLog().find("yDecode failed (reason: " + std::to_string(c.reason) + ")"), std::string::npos);
  }
  // The fixture zeroes rb_picerr, so the count rises by one for each failed case: ten.
  EXPECT_EQ(rb_picerr, static_cast<long>(std::size(cases)));
}

// A part 2 with no part 1 before it writes nothing and is not an error.
TEST_F(DecodeTest, LaterPartAloneIsPassedOver) {
  const std::string d = RandomBytes(1000, 4);
  // Set beforehand to show that the decode clears it rather than leaving the old value.
  ad_desname = "stale";
  EXPECT_EQ(Decode(YencPart("p.bin", d, 2, 3, 400)), 0);
  EXPECT_EQ(ad_errflag, 0);
  EXPECT_TRUE(ad_desname.empty());
  EXPECT_TRUE(Out().empty());
}

// Names from every kind of attachment: cleaned, trimmed, shortened to fit one
// path component, and always inside the target directory, which here lies
// three levels below the start directory.
TEST_F(DecodeTest, HostileNamesStayInTheTargetDirectory) {
  ASSERT_TRUE(MakeDir(InStart("a")) && MakeDir(InStart("a/b")));
  // The fixture's out_ and the decoder's ad_despath must move together, so that Out() lists where
  // the decoder writes. With the target three levels down, a name that climbed out with "../../"
  // would still land inside the start directory, where AllFiles would find it.
  out_ = ad_despath = InStart("a/b/out");
  const std::string d = RandomBytes(500, 5);
  // n250 is 246 + 4 = 250 characters and is kept whole; n300 is 300 and is expected cut to 251 + 4
  // = 255.
  const std::string n250 = std::string(246, 'm') + ".bin", n300 = std::string(296, 'n') + ".bin";
  struct Case {
    std::string name;
    std::string cleaned;  // the extension ".jpeg" is added for uu and MIME names without one
  };
  const Case cases[] = {
      {"../../x.bin", "x.bin"},
      {"/etc/passwd.bin", "passwd.bin"},
      {"..", "noname"},
      {"C:\\temp\\..\\y.bin", "y.bin"},
      {" z.bin ", "z.bin"},
      {"a\x01<c>|d.bin", "a__c__d.bin"},
      {n250, n250},
      {n300, std::string(251, 'n') + ".bin"},
  };
  for (const Case& c : cases)
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(c.name + " kind " + std::to_string(kind));
      std::string article, expect = c.cleaned;
      if (kind == 0) {
        article = YencSingle(c.name, d);
      } else {
        // "noname" thus becomes "noname.jpeg" for kinds 1 and 2.
        if (expect.find('.') == std::string::npos) expect += ".jpeg";
        article = kind == 1 ? brisel_test::Uuencode("begin 644 " + c.name, d)
                            : "Content-Type: image/jpeg; name=\"" + c.name +
                                  "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + brisel_test::Base64(d);
      }
      ClearOut();
      ad_errflag = 0;
      EXPECT_EQ(Decode(article), 0);
      EXPECT_EQ(ad_errflag, 0);
      // ASSERT so that OutFile below never reads a name that was not written.
      ASSERT_EQ(Out(), std::vector<std::string>{expect});
      EXPECT_TRUE(OutFile(expect) == d);
      // Any file outside a/b/out other than the input and the files the test lets through as logs
      // ("!…", "log.tmp") would mean a name escaped.
      for (const std::string& f : AllFiles())
        EXPECT_TRUE(f.rfind("a/b/out/", 0) == 0 || f == "in.ntx" || f.rfind("!", 0) == 0 || f == "log.tmp") << f;
    }
}

TEST_F(DecodeTest, LongLinesAndTruncatedInputs) {
  const std::string d = RandomBytes(6000, 6);
  const std::string longtext(5000, 'x');
  // Data lines of 5,000 characters and the rest against line=128: reported,
  // decoded.
  EXPECT_EQ(Decode(longtext + "\r\n=ybegin line=128 size=6000 name=l.bin\r\n" + YencLines(d, 5000) +
                   "=yend size=6000 crc32=" + Hex8(BitCrc(d)) + "\r\n"),
            0);
  EXPECT_TRUE(OutFile("l.bin") == d);
  EXPECT_NE(EventLog().find("yDec: Lines with incorrect line-length: 2"), std::string::npos);
  // A yEnc header longer than 249 characters is one line.
  const std::string longname = std::string(240, 'k') + ".bin";
  // The header is 32 characters before the name plus 244 of name: 276 in all.
  EXPECT_EQ(Decode(YencSingle(longname, d)), 0);
  EXPECT_TRUE(OutFile(longname) == d);

  struct Case {
    const char* what;
    std::string article;
    std::vector<std::string> files;
    int errflag;
  };
  const std::string uu = brisel_test::Uuencode("begin 644 t.gif", d);
  const std::string b64 = "Content-Type: image/gif; name=\"u.gif\"\r\n\r\n" + brisel_test::Base64(d);
  // Only the base64 case keeps a file: a cut inside a group still writes what came before, with no
  // error flag. The cut uuencode and the bare yEnc header set the flag and write nothing.
  const Case cases[] = {
      {"no line end at all", longtext, {}, 0},
      {"uuencode without end", uu.substr(0, uu.size() / 2), {}, 1},
      {"base64 cut inside a group", b64.substr(0, b64.size() / 2 + 1), {"u.gif"}, 0},
      {"header only", "=ybegin line=128 size=6000 name=v.bin", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearOut();
    ad_errflag = 0;
    // The return value is not checked here; only the files and the flag are.
    Decode(c.article);
    EXPECT_EQ(Out(), c.files);
    EXPECT_EQ(ad_errflag, c.errflag);
  }
}

TEST_F(DecodeTest, UuencodedBlocks) {
  // 914 = 45 × 20 + 14: twenty full lines and a last line of 14 bytes, whose count character is 32
  // + 14 = 46.
  const std::string d = RandomBytes(45 * 20 + 14, 7);  // the last line's count is "."
  std::string doubled = brisel_test::Uuencode("begin 644 dots.bin", d);
  // Full lines start with the count character for 45, so only the last data line begins with "."
  // and gets doubled.
  doubled = Replace(doubled, "\r\n.", "\r\n..");
  struct Case {
    const char* what;
    std::string article;
    std::string name;
  };
  const Case cases[] = {
      {"no extension", brisel_test::Uuencode("begin 644 pic", d), "pic.jpeg"},
      {"four mode digits", brisel_test::Uuencode("begin 0644 a b.gif", d), "a b.gif"},
      {"trailing blanks stripped on the way", brisel_test::Uuencode("begin 600 s.bin", d, true), "s.bin"},
      {"dot doubled by the transfer", doubled, "dots.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ad_errflag = 0;
    EXPECT_EQ(Decode(kHead + c.article), 0);
    EXPECT_EQ(ad_errflag, 0);
    EXPECT_TRUE(OutFile(c.name) == d);
  }
  ClearOut();
  // A begin line with a non-digit mode is passed over as text, and the real block after it still
  // decodes.
  EXPECT_EQ(Decode("begin x44 text\r\n" + brisel_test::Uuencode("begin 644 w.bin", d)), 0);
  EXPECT_EQ(Out(), std::vector<std::string>{"w.bin"});
  ad_errflag = 0;
  // Here the only begin line has a bad mode: the decode returns 1 and sets the error flag.
  EXPECT_EQ(Decode(brisel_test::Uuencode("begin 6x4 q.bin", d)), 1);
  EXPECT_EQ(ad_errflag, 1);
}

TEST_F(DecodeTest, Base64Attachments) {
  // 3998 = 3 × 1332 + 2.
  const std::string d = RandomBytes(4000, 8), d2 = d.substr(0, 3998);  // 3998: two bytes in the last group
  // Builds a multipart article with a plain text part before the base64 part. The body is appended
  // as given, so a closing boundary appears only where a case supplies it.
  auto part = [](const std::string& type_line, const std::string& body) {
    return "Content-Type: multipart/mixed; boundary=\"xyz\"\r\n\r\n--xyz\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
           "--xyz\r\n" +
           type_line + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body;
  };
  std::string bad = brisel_test::Base64(d);
  // A character outside the base64 alphabet, at offset 10 of the first line.
  bad[10] = '!';
  // Line lengths 1000 and 77 differ in kind: 1000 is a multiple of 4, so every line ends on a
  // group boundary; 77 leaves 1 over, so groups straddle line ends.
  const ArticleCase cases[] = {
      {"padded, parameters after the quoted name",
       part("Content-Type: image/jpeg; name=\"a.jpg\"; size=1", brisel_test::Base64(d2) + "--xyz--\r\n"), "a.jpg", d2},
      {"unpadded, to the end of the article",
       part("Content-Type: image/jpeg; name=b.jpg; size=1", brisel_test::Base64(d2, 76, false)), "b.jpg", d2},
      {"lines of 1000 characters", part("Content-Type: video/mpeg; name=\"c.mpg\"", brisel_test::Base64(d, 1000)),
       "c.mpg", d},
      {"groups split across lines", part("Content-Type: image/gif; name=\"e.gif\"", brisel_test::Base64(d2, 77)),
       "e.gif", d2},
      {"name from the subject",
       "Subject: holiday pictures - beach.jpg (1/1)\r\nContent-Type: application/octet-stream\r\n\r\n" +
           brisel_test::Base64(d),
       "beach.jpg", d},
  };
  for (const ArticleCase& c : cases) {
    SCOPED_TRACE(c.what);
    ad_errflag = 0;
    EXPECT_EQ(Decode(c.article), 0);
    EXPECT_EQ(ad_errflag, 0);
    EXPECT_TRUE(OutFile(c.name) == c.data);
  }
  ClearOut();
  // The bad character does not stop the decode: the file is written under a name marked "(iChar)",
  // and ad_warning is set instead of ad_errflag.
  EXPECT_EQ(Decode(part("Content-Type: image/jpeg; name=\"i.jpg\"", bad)), 0);
  EXPECT_EQ(Out(), std::vector<std::string>{"i(iChar).jpg"});
  EXPECT_NE(EventLog().find("MM3[21](!)"), std::string::npos);
  EXPECT_EQ(ad_warning, 1);
}

TEST_F(DecodeTest, SameNamesAreNumberedAndDuplicatesSkipped) {
  const std::string first = YencSingle("n.bin", "same");
  EXPECT_EQ(Decode(first), 0);
  // Identical content under the same name is skipped as a duplicate, so ad_desname still points at
  // n.bin.
  EXPECT_EQ(Decode(first), 0);
  EXPECT_EQ(rb_picdup, 1);
  EXPECT_EQ(ad_desname, PathJoin(out_, "n.bin"));
  // Hundred different contents named n.bin: ninety-nine fit as n_001 to n_099, the hundredth is
  // refused, which gives the 100 files, the single rb_picerr count and the log line.
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(Decode(YencSingle("n.bin", "other" + std::to_string(i))), 0);
  std::vector<std::string> files = Out();
  ASSERT_EQ(files.size(), 100u);
  EXPECT_EQ(files[0], "n.bin");
  EXPECT_EQ(files[1], "n_001.bin");
  EXPECT_EQ(files[99], "n_099.bin");
  EXPECT_EQ(OutFile("n_099.bin"), "other99");
  EXPECT_EQ(rb_picerr, 1);
  EXPECT_NE(EventLog().find("Same filename there 100 times"), std::string::npos);
}

TEST_F(DecodeTest, CrcTagAndCleanedText) {
  const std::string d = RandomBytes(2500, 9), small = RandomBytes(100, 10);
  // With ad_crcmode, ad_crcname gets "__$F<size>$R<crc>$" before the extension, while ad_crcorig
  // keeps the plain name.
  ad_crcmode = 1;
  EXPECT_EQ(Decode(YencJoined("c.bin", d, 1000)), 0);
  const std::string tag = "__$F2500$R" + Hex8(BitCrc(d)) + "$";
  EXPECT_EQ(ad_crcname, "c" + tag + ".bin");
  EXPECT_EQ(ad_crcorig, "c.bin");
  EXPECT_EQ(ad_rescrc, BitCrc(d));
  ad_crcmode = 0;

  // In clean mode, ad_cleanbuf keeps the article's text and replaces each attachment with "#!"
  // lines. For uuencode these are the begin and end lines plus a stored-as line; for yEnc, the
  // header and trailer plus a stored-as line. The stored-as names carry the size and CRC tag even
  // though ad_crcmode is 0 again.
  ad_cleanmode = 1;
  const std::string uu = brisel_test::Uuencode("begin 644 p.gif", small);
  const std::string y = YencSingle("q.bin", small);
  EXPECT_EQ(Decode("text\r\n" + uu + "more\r\n" + y + "tail\r\n"), 0);
  const std::string t = "__$F100$R" + Hex8(BitCrc(small)) + "$";
  EXPECT_EQ(ad_cleanbuf, "text\r\n#!b begin 644 p.gif\r\n#!a Attachment stored as: p" + t + ".gif \r\n#!e end\r\n" +
                             "more\r\n#!y " + y.substr(0, y.find("\r\n")) + "\r\n#!y =yend size=100 crc32=" +
                             Hex8(BitCrc(small)) + "\r\n#!a Attachment stored as: q" + t + ".bin \r\ntail\r\n");
  EXPECT_EQ(ad_cleanmode, 1);
}

TEST_F(DecodeTest, StreamRangeWithLengthsBeyond32Bits) {
  const std::string a = YencSingle("a.bin", "first"), b = YencSingle("b.bin", "second");
  Spit(InStart("two.ntx"), "xx" + a + b);
  // Taken before copen: equal counts afterwards mean AutoDecodeFile closed the stream it was
  // given.
  const int open_before = c_open_count();
  FILE* f = copen(InStart("two.ntx").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Skips the "xx" before the first article; ad_length then limits the read to article a alone.
  fseek(f, 2, SEEK_SET);
  ad_length = static_cast<int64_t>(a.size());
  EXPECT_EQ(AutoDecodeFile("two", f), 0);
  EXPECT_EQ(Out(), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(c_open_count(), open_before);

  ClearOut();
  f = copen(InStart("two.ntx").c_str(), "rb");
  fseek(f, 2, SEEK_SET);
  // A length beyond 32 bits reads to the end of the file, picks up both articles and resets
  // ad_length to 0.
  ad_length = 5'000'000'000;
  EXPECT_EQ(AutoDecodeFile("two", f), 0);
  EXPECT_EQ(Out(), (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(ad_length, 0);
  // A path that cannot be opened returns 1.
  EXPECT_EQ(AutoDecodeFile(InStart("missing.ntx")), 1);
}

TEST_F(DecodeTest, DirectoryDecoderPutsFailuresAsideAndGoesOn) {
  const std::string src = InStart("src"), done = InStart("done");
  ad_srcpath = src;
  ad_donpath = done;
  ASSERT_TRUE(MakeDir(src) && MakeDir(done));
  const std::string y = YencSingle("good.bin", "good data");
  // Cut before "=yend", so this one fails.
  Spit(PathJoin(src, "1.ntx"), y.substr(0, y.find("=yend")));                                // fails
  Spit(PathJoin(src, "2.ntx"), y);                                                           // decodes
  Spit(PathJoin(src, "3.ntx"), brisel_test::Uuencode("begin 644 x.bin", "cut").substr(0, 20));  // a defect
  Spit(PathJoin(src, "4.ntx"), YencSingle("four.bin", "4"));
  // done already holds a 4.ntx, so the moved one becomes 4.ntx_001 and the earlier file stays
  // untouched.
  Spit(PathJoin(done, "4.ntx"), "from an earlier run");
  // -1 because some files failed. Failed inputs go to done + "-error", decoded ones to done, and
  // src ends empty.
  EXPECT_EQ(AutoDecode(), -1);
  EXPECT_EQ(Out(), (std::vector<std::string>{"four.bin", "good.bin"}));
  EXPECT_TRUE(ListDir(src).empty());
  EXPECT_EQ(ListDir(done), (std::vector<std::string>{"2.ntx", "4.ntx", "4.ntx_001"}));
  EXPECT_EQ(ListDir(done + "-error"), (std::vector<std::string>{"1.ntx", "3.ntx"}));
  EXPECT_EQ(Slurp(PathJoin(done, "4.ntx")), "from an earlier run");
  // A second run finds src empty, returns 0 and logs that there is nothing to do.
  EXPECT_EQ(AutoDecode(), 0);
  EXPECT_NE(EventLog().find("AutoDecode(" + src + "/*.*): Nothing todo!"), std::string::npos);
}

}  // namespace
