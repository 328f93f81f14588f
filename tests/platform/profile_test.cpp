/*
 * Checks the profile reader and writer on ini-style files in the fixture's start directory:
 * section and key names match in any case, values are trimmed, and missing, empty or blank keys
 * give defaults. Writes change only their own line, creating the key, section or file when absent,
 * must read back exactly, are refused whole when a name or value would parse differently, and turn
 * a file private once it holds a password. A file changed on disk is read again, even when
 * replaced at the same size. Gppl, GppS and GppF read the file named by gpp_name, which the
 * fixture restores after each test.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../foundation/start_dir_fixture.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;
using brisel_test::StartDirTest;

using ProfileTest = StartDirTest;

// Returns the permission bits; a failed stat is reported and gives 0 because st starts zeroed.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST_F(ProfileTest, ReadsNamesInAnyCaseAndTrimsValues) {
  // Runs once with CR LF and once with LF line ends, each on its own file.
  for (const char* eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
    std::string file = InStart(eol[0] == '\r' ? "crlf.ini" : "lf.ini");
    std::string e = eol;
    // The value is split at the first '=' only, so "url" keeps "?a=b"; spaces around both name and
    // value are trimmed; portnntp in [Other] must not leak into [Server].
    Spit(file, "; comment" + e + "[Server]" + e + "  PortNntp =  563  " + e + "Name= a b " + e +
                   "url=http://x/?a=b" + e + e + "[Other]" + e + "portnntp=1");
    EXPECT_EQ(ProfileGet(file, "SERVER", "portnntp"), "563");
    EXPECT_EQ(ProfileGet(file, "server", "NAME"), "a b");
    EXPECT_EQ(ProfileGet(file, "server", "url"), "http://x/?a=b");
    EXPECT_EQ(ProfileGet(file, "other", "PORTNNTP"), "1");
    EXPECT_EQ(ProfileGet(file, "other", "name"), std::nullopt);
    EXPECT_EQ(ProfileGet(file, "missing", "portnntp"), std::nullopt);
    // Keys come back in file order with the spelling used in the file; comment and blank lines are
    // not keys.
    EXPECT_EQ(ProfileKeys(file, "server"), (std::vector<std::string>{"PortNntp", "Name", "url"}));
    gpp_name = file;
    // Gppl reads through gpp_name, so pointing it at this pass's file makes it read 563.
    EXPECT_EQ(Gppl("Server", "PortNntp", 0), 563);
  }
  EXPECT_EQ(ProfileGet(InStart("none.ini"), "server", "portnntp"), std::nullopt);
}

TEST_F(ProfileTest, MissingOrEmptyKeysGiveTheDefault) {
  gpp_name = InStart("d.ini");
  // "-12x" parses to its leading number -12; "abc" is present and parses to 0 rather than the
  // default; empty and blank values count as missing.
  Spit(gpp_name, "[s]\r\nempty=\r\nblank=   \r\nnum=-12x\r\nword=abc\r\nplus=+7\r\n");
  struct Case {
    const char* key;
    long number;
    bool present;
    const char* text;
  };
  const Case cases[] = {
      {"missing", 99, false, "def"}, {"empty", 99, false, "def"}, {"blank", 99, false, "def"},
      {"num", -12, true, "-12x"},    {"word", 0, true, "abc"},    {"plus", 7, true, "+7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Gppl("s", c.key, 99), c.number);
    std::string v = "junk";
    // GppS returns whether the key is present and always overwrites v, with the value or with the
    // default.
    EXPECT_EQ(GppS("s", c.key, "def", v), c.present);
    EXPECT_EQ(v, c.text);
  }
  EXPECT_EQ(Gppl("nosection", "num", 5), 5);
  EXPECT_DOUBLE_EQ(GppF("s", "missing", 2.5), 2.5);
}

TEST_F(ProfileTest, WritesTouchOnlyTheirOwnLine) {
  struct Step {
    const char* section;
    const char* key;
    const char* value;
    const char* text_after;
  };
  struct Case {
    const char* what;
    const char* before;  // nullptr: no file
    std::vector<Step> steps;
  };
  // New keys go at the end of their own section, before the next header; new sections go at the
  // end of the file.
  const Case cases[] = {
      {"CR LF file",
       "; comment\r\n[a]\r\nx=1\r\n[b]\r\ny=2\r\n",
       {{"a", "x", "10", "; comment\r\n[a]\r\nx=10\r\n[b]\r\ny=2\r\n"},
        {"a", "w", "4", "; comment\r\n[a]\r\nx=10\r\nw=4\r\n[b]\r\ny=2\r\n"},
        {"c", "k", "v", "; comment\r\n[a]\r\nx=10\r\nw=4\r\n[b]\r\ny=2\r\n[c]\r\nk=v\r\n"},
        {"b", "z", "3", "; comment\r\n[a]\r\nx=10\r\nw=4\r\n[b]\r\ny=2\r\nz=3\r\n[c]\r\nk=v\r\n"}}},
      {"LF file keeps its lines, new ones get CR LF",
       "[a]\nx=1\n[b]\ny=2\n",
       {{"b", "z", "3", "[a]\nx=1\n[b]\ny=2\nz=3\r\n"},
        {"a", "w", "4", "[a]\nx=1\nw=4\r\n[b]\ny=2\nz=3\r\n"}}},
      {"unterminated last line",
       "[a]\r\nx=1",
       {{"b", "y", "2", "[a]\r\nx=1\r\n[b]\r\ny=2\r\n"}}},
      {"missing file", nullptr, {{"s", "k", "v", "[s]\r\nk=v\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = InStart("w.ini");
    // The cases share w.ini, so it is removed first; the listing afterwards shows no temporary
    // file left beside it.
    RemoveFile(file);
    if (c.before) Spit(file, c.before);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(s.section) + "." + s.key);
      ASSERT_TRUE(ProfileSet(file, s.section, s.key, s.value));
      EXPECT_EQ(Slurp(file), s.text_after);
      EXPECT_EQ(ProfileGet(file, s.section, s.key), s.value);
    }
    EXPECT_EQ(ListDir(root_), std::vector<std::string>{"w.ini"});
  }
}

// Odd files and every kind of write: the written key reads back as written
// and every other key keeps its value, one write at a time and all in a row.
TEST_F(ProfileTest, EveryWriteReadsBackAndChangesNothingElse) {
  struct Input {
    const char* what;
    const char* text;
  };
  const Input inputs[] = {
      {"last line ends in a bare CR", "[server]\r\na=1\r"},
      {"bare CR line ends throughout", "[server]\ra=1\r"},
      {"no final line end", "[server]\r\na=1"},
      {"CR LF", "[server]\r\na=1\r\n[other]\r\nb=2\r\n"},
      {"LF", "[server]\na=1\n[other]\nb=2\n"},
      {"empty file", ""},
      {"section without keys", "[server]\r\n[other]\r\nb=2\r\n"},
      {"last section without keys or line end", "[a]\r\nx=1\r\n[server]"},
      {"duplicate keys", "[server]\r\na=1\r\nA=2\r\n"},
      {"duplicate sections", "[server]\r\na=1\r\n[other]\r\nb=2\r\n[SERVER]\r\nc=3\r\n"},
      {"blank lines, a lone CR line", "[server]\r\na=1\r\n\r\n\r\r\n[other]\r\nb=2"},
      {"keys before any section", "top=1\r\n[server]\r\na=1\r\n"},
      {"CR inside a line", "[server]\r\na=1\rb=2\r\n[other]\rc=3\r"},
  };
  // Covers an existing key, a new key, another section, a new section whose value holds a space,
  // and an existing key written in other case with an empty value.
  const ProfileEntry writes[] = {
      {"server", "a", "5"}, {"server", "new", "n"}, {"other", "b", "7"}, {"fresh", "k", "v w"}, {"SERVER", "A", ""},
  };
  std::string file = InStart("odd.ini");
  // Reads the whole file before and after one write; once the written key is dropped from both,
  // every other value must be equal.
  auto write_and_check = [&](const ProfileEntry& w) {
    ProfileSnapshot before = ProfileRead(file);
    ASSERT_TRUE(ProfileSet(file, w.section, w.key, w.value));
    ProfileSnapshot after = ProfileRead(file);
    EXPECT_EQ(after.Get(w.section, w.key), w.value) << Slurp(file);
    EXPECT_EQ(ProfileGet(file, w.section, w.key), w.value);
    // Built as the lowered section, a 0x01 byte, then the lowered key.
    std::string written = Lower(w.section) + '\x01' + Lower(w.key);
    before.values.erase(written);
    after.values.erase(written);
    EXPECT_EQ(after.values, before.values) << Slurp(file);
  };
  // Each write is tried on a fresh copy of the input, then all writes in a row on one copy.
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.what);
    for (const ProfileEntry& w : writes) {
      SCOPED_TRACE(w.section + "." + w.key);
      Spit(file, in.text);
      write_and_check(w);
    }
    Spit(file, in.text);
    for (const ProfileEntry& w : writes) write_and_check(w);
  }
  // The line before keeps its bytes and only gains the LF it lacked.
  Spit(file, "[server]\r\na=1\r");
  // The bare CR gains only the LF it lacked before the new section is appended.
  ASSERT_TRUE(ProfileSet(file, "new", "k", "v"));
  EXPECT_EQ(Slurp(file), "[server]\r\na=1\r\n[new]\r\nk=v\r\n");
}

// Names and values the reader would take apart are refused; the file stays.
TEST_F(ProfileTest, WritesThatCannotBeReadBackAreRefused) {
  // Refused: values holding CR or LF, a section holding ']', a tab or LF, and keys holding '=',
  // starting with '[' or a space, or ending in CR.
  const ProfileEntry refused[] = {
      {"server", "a", "1\r\n[server]\r\nportNntp=1"},
      {"server", "a", "bare\rcr"},
      {"server", "a", "lf\n"},
      {"ser]ver", "a", "1"},
      {"server", "a=b", "1"},
      {"server", "[a", "1"},
      {"server", " a", "1"},
      {"server\t", "a", "1"},
      {"ser\nver", "a", "1"},
      {"server", "a\r", "1"},
  };
  const std::string text = "[server]\r\na=0\r\n";
  std::string file = InStart("r.ini");
  Spit(file, text);
  for (const ProfileEntry& e : refused) {
    SCOPED_TRACE(e.section + "|" + e.key + "|" + e.value);
    EXPECT_FALSE(ProfileSet(file, e.section, e.key, e.value));
    // Several keys in one rewrite: all or nothing.
    EXPECT_FALSE(ProfileSetMany(file, {{"server", "fine", "1"}, e}));
    EXPECT_EQ(Slurp(file), text);
  }
  // The text smuggled into the first value never became a key.
  EXPECT_EQ(ProfileGet(file, "server", "portnntp"), std::nullopt);
}

TEST_F(ProfileTest, ExistingKeyIsFoundInAnyCase) {
  std::string file = InStart("c.ini");
  const std::string head = "[Server]\r\n", tail = "title=x\r\n";
  Spit(file, head + "portNntp=119\r\n" + tail);
  // The existing line is replaced, not joined by a second one: the head and tail bytes stay and
  // the section still has two keys.
  ASSERT_TRUE(ProfileSet(file, "SERVER", "PORTNNTP", "563"));
  std::string text = Slurp(file);
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(ProfileKeys(file, "server").size(), 2u) << text;
  EXPECT_EQ(ProfileGet(file, "server", "portnntp"), "563");
}

TEST_F(ProfileTest, PasswordsMakeTheFilePrivate) {
  std::string file = InStart("p.ini");
  Spit(file, "[feed]\r\nserver=a\r\n");
  chmod(file.c_str(), 0644);
  // Writing a "pass" key turns an existing 0644 file to 0600.
  ASSERT_TRUE(ProfileSet(file, "feed", "pass", "pw"));
  EXPECT_EQ(Mode(file), 0600u);

  std::string fresh = InStart("q.ini");
  // A file created with a Feed_Password key starts at 0600.
  ASSERT_TRUE(ProfileSet(fresh, "default", "Feed_Password", "pw"));
  EXPECT_EQ(Mode(fresh), 0600u);
  // Still private after a later write of an ordinary key.
  ASSERT_TRUE(ProfileSet(fresh, "default", "server", "b"));
  EXPECT_EQ(Mode(fresh), 0600u);
}

TEST_F(ProfileTest, ChangedFileIsReadAgain) {
  std::string file = InStart("r.ini");
  Spit(file, "[a]\r\nx=1\r\n");
  ASSERT_EQ(ProfileGet(file, "a", "x"), "1");
  // Different size from the first version, so the new value must be seen.
  Spit(file, "[a]\r\nx=22\r\n");
  EXPECT_EQ(ProfileGet(file, "a", "x"), "22");

  // Same size, replaced by another program through a rename.
  std::string other = InStart("r.ini.other");
  // Same size as the file it replaces through rename, so the change must be noticed by more than
  // the size.
  Spit(other, "[a]\r\nx=33\r\n");
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
  EXPECT_EQ(ProfileGet(file, "a", "x"), "33");

  // A value written by ProfileSet is what the next read returns.
  ASSERT_TRUE(ProfileSet(file, "a", "x", "4"));
  EXPECT_EQ(ProfileGet(file, "a", "x"), "4");
}

TEST(ParseLongTest, ReadsLikeCounterFiles) {
  struct Case {
    const char* text;
    long value;
  };
  // Leading blanks and tabs are skipped, one sign is taken, reading stops at the first non-digit,
  // and no digits give 0.
  const Case cases[] = {{"42", 42},   {"  17abc", 17}, {"-5=x", -5}, {"+3", 3},
                        {"abc", 0},   {"", 0},         {"-", 0},     {"\t8", 8}};
  for (const Case& c : cases) EXPECT_EQ(ParseLong(c.text), c.value) << c.text;
}

}  // namespace
