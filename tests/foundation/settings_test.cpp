/*
 * Tests how settings files become program state. It covers the default section read by
 * AutoParamFile, the limits InitServerParameters applies to server keys, and the scan that names
 * unknown keys with their line. It also covers a job file overriding the main one, the length
 * limit on written values, dotted address conversion, the file type lists and the line reader
 * fgetscr. Results are read from globals and from the event and warning logs in StartDirTest's
 * scratch start directory, so each reading forgets those logs first.
 */
#include "foundation/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "start_dir_fixture.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;
using brisel_test::StartDirTest;

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Counts overlapping matches too, because the search restarts one past each hit.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class SettingsTest : public StartDirTest {
 protected:
  // Start-up order: the "default" section first, then everything else.
  void ReadSettings(const std::string& ini) {
    // Side logs are forgotten and the profile cache flushed so that this reading sees only the new
    // ini. Defaults are reset so that no value survives from the previous case.
    ForgetSideLogs();
    Spit(InStart("brisel.ini"), ini);
    ProfileFlushCache();
    SettingsResetDefaults();
    ASSERT_EQ(AutoParamFile(), 0);
    InitServerParameters();
  }
};

// What a limit case can check: the scratch root, and the event and warning logs after reading.
struct Outcome {
  std::string root, events, warnings;
};

struct LimitCase {
  const char* what;
  const char* ini;
  void (*check)(const Outcome&);
};

// filedir without a '/' or with a '*' falls back to root/Files. watchanswer that is missing or
// "default" becomes "@>". fRepair is clamped to the range 0 to 2.
const LimitCase kLimitCases[] = {
    {"send size from send_bytes when share_speed is 0", "[server]\r\nshare_speed=0\r\nsend_bytes=64\r\n",
     [](const Outcome&) {
       // With share_speed 0, share_speed takes send_bytes, and 64 comes out as 128 in both.
       EXPECT_EQ(send_bytes, 128);
       EXPECT_EQ(share_speed, 128);
     }},
    {"a non-zero share_speed is the send size", "[server]\r\nsend_bytes=2000\r\nshare_speed=3000\r\n",
     [](const Outcome&) { EXPECT_EQ(send_bytes, 3000); }},
    {"send_bytes 0: no pace", "[server]\r\nsend_bytes=0\r\n",
     [](const Outcome&) {
       EXPECT_EQ(send_bytes, 0);
       EXPECT_EQ(share_speed, 0);
     }},
    {"share_speed capped", "[server]\r\nshare_speed=5000000\r\n",
     [](const Outcome&) { EXPECT_EQ(send_bytes, 1000000); }},
    {"send_timer2 capped alone", "[server]\r\nsend_timer2=500\r\n",
     [](const Outcome&) {
       // send_timer2 500 is cut to 120, while send_timer, which is not set, still reads 1.
       EXPECT_EQ(send_timer2, 120);
       EXPECT_EQ(send_timer, 1);
     }},
    {"send_timer raised to 1", "[server]\r\nsend_timer=0\r\n", [](const Outcome&) { EXPECT_EQ(send_timer, 1); }},
    {"portNntp 0", "[server]\r\nportNntp=0\r\n", [](const Outcome&) { EXPECT_EQ(portNntp, 119); }},
    {"portNntp negative as 16 bits", "[server]\r\nportNntp=40000\r\n", [](const Outcome&) { EXPECT_EQ(portNntp, 119); }},
    {"portHttp negative", "[server]\r\nportHttp=-5\r\n", [](const Outcome&) { EXPECT_EQ(portHttp, 81); }},
    {"valid ports kept", "[server]\r\nportNntp=563\r\nportHttp=8080\r\n",
     [](const Outcome&) {
       // A port of 0 or a negative one falls back to 119 for NNTP and 81 for HTTP; 40000 read as
       // signed 16 bits is -25536 and counts as negative. Valid ports stay.
       EXPECT_EQ(portNntp, 563);
       EXPECT_EQ(portHttp, 8080);
     }},
    {"share_max above 20 warns once", "[server]\r\nshare_max=50\r\n",
     [](const Outcome& o) {
       EXPECT_EQ(share_max, 20);
       // The warning must appear exactly once per reading.
       EXPECT_EQ(Count(o.warnings, "Maximum sharing conections limited to 20\r\n"), 1u) << o.warnings;
     }},
    {"share_max 0 raised silently", "[server]\r\nshare_max=0\r\n",
     [](const Outcome& o) {
       // 0 is raised to 1 with no warning, unlike the cap at 20.
       EXPECT_EQ(share_max, 1);
       EXPECT_EQ(o.warnings, "");
     }},
    {"auto-decode without its done path is switched off",
     "[server]\r\nfAutoDecode=1\r\nad_srcpath=/in\r\nad_despath=/out\r\n",
     [](const Outcome& o) {
       // Auto-decode needs source, done and destination paths. Lacking ad_donpath, it is switched
       // off, and only that key is named in the event log.
       EXPECT_EQ(fAutoDecode, 0);
       EXPECT_TRUE(Has(o.events, "missing: ad_donpath= \r\n")) << o.events;
       EXPECT_FALSE(Has(o.events, "ad_srcpath")) << o.events;
     }},
    {"auto-decode with all paths stays on",
     "[server]\r\nfAutoDecode=1\r\nad_srcpath=/in\r\nad_donpath=/done\r\nad_despath=/out\r\n",
     [](const Outcome& o) {
       EXPECT_EQ(fAutoDecode, 1);
       EXPECT_EQ(ad_donpath, "/done");
       EXPECT_EQ(o.events, "");
     }},
    {"fRepair above 2", "[server]\r\nfRepair=7\r\n", [](const Outcome&) { EXPECT_EQ(fRepair, 2); }},
    {"fRepair below 0", "[server]\r\nfRepair=-1\r\n", [](const Outcome&) { EXPECT_EQ(fRepair, 0); }},
    {"filedir without a directory separator", "[default]\r\nfiledir=downloads\r\n",
     [](const Outcome& o) { EXPECT_EQ(filedir, o.root + "/Files"); }},
    {"filedir with a wildcard", "[default]\r\nfiledir=/srv/*\r\n",
     [](const Outcome& o) { EXPECT_EQ(filedir, o.root + "/Files"); }},
    {"filedir kept", "[default]\r\nfiledir=/srv/dl\r\n", [](const Outcome&) { EXPECT_EQ(filedir, "/srv/dl"); }},
    {"watchanswer missing", "[server]\r\n", [](const Outcome&) { EXPECT_EQ(watchanswer, "@>"); }},
    {"watchanswer default", "[server]\r\nwatchanswer=default\r\n", [](const Outcome&) { EXPECT_EQ(watchanswer, "@>"); }},
    {"watchanswer kept", "[server]\r\nwatchanswer=>>\r\n", [](const Outcome&) { EXPECT_EQ(watchanswer, ">>"); }},
    {"online_ignore wrapped in commas", "[server]\r\nonline_ignore=1.2.3.4\r\n",
     [](const Outcome&) {
       // online_ignore is wrapped in commas, giving ",," even when missing, while online_ignore2
       // keeps the text as given.
       EXPECT_EQ(online_ignore, ",1.2.3.4,");
       EXPECT_EQ(online_ignore2, "1.2.3.4");
     }},
    {"online_ignore missing", "[server]\r\n", [](const Outcome&) { EXPECT_EQ(online_ignore, ",,"); }},
    {"subnet_ip converted", "[server]\r\nsubnet_ip=192.168.1.0\r\n",
     [](const Outcome&) { EXPECT_EQ(subnet_ip, 0x0001A8C0ul); }},
    {"section and key names in any case", "[SERVER]\r\nSHARE_MAX=5\r\n", [](const Outcome&) { EXPECT_EQ(share_max, 5); }},
};

TEST_F(SettingsTest, ReadersApplyTheLimits) {
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.what);
    ReadSettings(c.ini);
    // Outcome is built after reading, so the logs hold only what this case produced.
    c.check(Outcome{root_, EventLog(), WarningLog()});
  }
}

// A key that nothing reads is named with its section and line; keys read
// outside the table, comments and any case are not.
TEST_F(SettingsTest, UnknownKeysAreNamedWithTheirLine) {
  // found lists the messages in file order. Lines starting with ';' or '#' are comments, and
  // section and key names match in any case. Keys of an unknown section are not listed again. Keys
  // under [timer], [xcolor] and [questions], and keywords and key1 in [default], count as known.
  struct Case {
    const char* what;
    const char* ini;
    std::vector<std::string> found;
  } const cases[] = {
      {"every key known", "; a comment=1\r\n[server]\r\nsend_bytes=0\r\n# x=y\r\n[SERVER]\r\nEXPIRE_DAYS=30\r\n", {}},
      {"a typo", "[server]\r\nMyNNTP=1119\r\nsend_byte=0\r\n", {"unknown key send_byte in [server] (line 3)"}},
      {"a key in the wrong section", "[default]\r\nexpire_days=3\r\n",
       {"unknown key expire_days in [default] (line 2)"}},
      {"an unknown section, its keys not repeated", "[sever]\r\nMyNNTP=1\r\n[server]\r\nbogus = 1\r\n",
       {"unknown section [sever] (line 1)", "unknown key bogus in [server] (line 4)"}},
      {"keys read outside the table", "[default]\r\nkeywords=1\r\nkey1=x\r\n[timer]\r\nto200=30\r\n[xcolor]\r\ns3=a\r\n"
       "[questions]\r\nconfirm.anything=yes\r\n",
       {}},
      {"a key before any section", "stray=1\r\n", {"unknown key stray outside a section (line 1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(InStart("brisel.ini"), c.ini);
    EXPECT_EQ(SettingsUnknownKeys(InStart("brisel.ini")), c.found);
  }
  // A missing file yields no messages rather than an error.
  EXPECT_TRUE(SettingsUnknownKeys(InStart("missing.ini")).empty());
  // At start and on reload they reach the warnings, led by the file's name.
  ForgetSideLogs();
  Spit(InStart("brisel.ini"), "[server]\r\nsend_byte=0\r\n");
  // SettingsWarnUnknownKeys returns the same messages led by the ini's name and also writes them
  // to the warning log.
  EXPECT_EQ(SettingsWarnUnknownKeys(), (std::vector<std::string>{"brisel.ini: unknown key send_byte in [server] (line 2)"}));
  EXPECT_TRUE(Has(WarningLog(), "brisel.ini: unknown key send_byte in [server] (line 2)")) << WarningLog();
}

// The settings files a new user starts from name only keys brisel reads,
// the commented-out ones as well.
TEST_F(SettingsTest, TheShippedSettingsFilesNameOnlyKnownKeys) {
  // Both example files are read from the source tree under BRISEL_SOURCE_DIR.
  for (const char* name : {"examples/brisel.ini.reference", "examples/demo/brisel.ini"}) {
    SCOPED_TRACE(name);
    std::string text = Slurp(std::string(BRISEL_SOURCE_DIR) + "/" + name);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(SettingsUnknownKeys(std::string(BRISEL_SOURCE_DIR) + "/" + name), std::vector<std::string>{});
    // A commented-out "key=value" line is a key to set: uncommented, it is
    // known too. Lines of prose hold no '=' right after a word.
    std::string keys;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      // ";share_max=5" becomes "share_max=5", while a ';' followed by a blank stays a comment
      // line.
      if (line.size() > 1 && line[0] == ';' && line[1] != ' ' && line.find('=') != std::string::npos) line.erase(0, 1);
      keys += line + "\n";
    }
    Spit(InStart("uncommented.ini"), keys);
    EXPECT_EQ(SettingsUnknownKeys(InStart("uncommented.ini")), std::vector<std::string>{});
  }
}

TEST_F(SettingsTest, JobFileOverridesTheDefaultSection) {
  Spit(InStart("brisel.ini"),
       "[default]\r\nserver=main.example\r\nnewsgroup=alt.main\r\nflag_invalid_group=1\r\nxmax=5\r\n");
  Spit(InStart("job.ini"), "[default]\r\nserver=job.example\r\nxfirst=7\r\n");
  // ininame selects job.ini as the job file, and AutoParamFile reads its [default] section over
  // brisel.ini's.
  ininame = "job.ini";
  ASSERT_EQ(AutoParamFile(), 0);
  // server comes from the job file, and newsgroup comes from brisel.ini because the job file lacks
  // it.
  EXPECT_EQ(auto_server, "job.example");
  EXPECT_EQ(auto_newsgroup, "alt.main");
  // This one falls back to its default, not to the main file's value.
  EXPECT_EQ(flag_invalid_group, 0);
  // Download limits come from the job file alone.
  EXPECT_EQ(xmax, 10000);
  EXPECT_EQ(xfirst, 7);

  RemoveFile(InStart("brisel.ini"));
  // Without brisel.ini, AutoParamFile fails with -1 even though the job file exists.
  EXPECT_EQ(AutoParamFile(), -1);
}

TEST_F(SettingsTest, TooLongValueIsRefusedAndReported) {
  std::string ini = InStart("brisel.ini");
  // gpp_name names the file that WppS and the other profile calls write and read.
  gpp_name = ini;
  // 200 characters is the longest value accepted. 201 returns -1, writes nothing (not even the
  // file) and logs the length.
  EXPECT_EQ(WppS("server", "title", std::string(201, 'x')), -1);
  EXPECT_FALSE(FileExists(ini));
  EXPECT_TRUE(Has(EventLog(), "WppS: Value too long:\r\n"));
  EXPECT_TRUE(Has(EventLog(), "Value: 201 ["));

  EXPECT_EQ(WppS("server", "title", std::string(200, 'x')), 0);
  // Wppl and Gppl round-trip a number through the same file.
  EXPECT_EQ(Wppl("server", "share_max", 12), 0);
  EXPECT_EQ(Gppl("server", "share_max", 0), 12);
  std::string v;
  EXPECT_TRUE(GppS("server", "title", "", v));
  EXPECT_EQ(v, std::string(200, 'x'));
}

TEST_F(SettingsTest, DottedAddressesConvertOrAreReported) {
  struct Case {
    const char* text;
    unsigned long value;
    const char* message;  // nullptr: none
  };
  const Case cases[] = {
      {"10.0.0.1", 0x0100000Aul, nullptr},
      {"255.255.255.255", 0xFFFFFFFFul, nullptr},
      {"192.168.1.300", 0, "IpsToIp(192.168.1.300): Illegal IP-format: Any number is higer than 255 (forbidden) !\r\n"},
      {"256.1.1.1", 0, "Any number is higer than 255"},
      {"10.0.0", 0, "IpsToIp(10.0.0): Illegal IP-format: Any of three necessary dots not found !\r\n"},
      {"10", 0, "Any of three necessary dots not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ForgetSideLogs();
    EXPECT_EQ(IpsToIp(c.text), c.value);
    if (c.message)
      EXPECT_TRUE(Has(EventLog(), c.message)) << EventLog();
    else
      EXPECT_FALSE(FileExists(InStart("!event.log")));
  }
  // Null converts to 0, and converting back restores each dotted text exactly.
  EXPECT_EQ(IpsToIp(nullptr), 0ul);
  for (const char* text : {"10.0.0.1", "192.168.10.254", "0.0.0.0", "1.2.3.4"})
    EXPECT_EQ(IpToIps(IpsToIp(text)), text);
}

TEST_F(SettingsTest, FileTypeListExtendsBothLists) {
  ReadFileTypes();
  // base is the built-in list alone: 333 entries headed by .jpg, with no .vbs yet in xtypes.
  const std::vector<std::string> base = ftypes;
  ASSERT_EQ(base.front(), ".jpg");
  EXPECT_EQ(base.size(), 33u + 300u);
  EXPECT_EQ(std::count(xtypes.begin(), xtypes.end(), ".vbs"), 0);

  // Each line becomes a lower-case type with a dot added where missing. .jpg and jpg add .jpg
  // twice, xyz and .XYZ add .xyz twice, and the unterminated last line Q2 adds .q2, for 5 in all.
  // Duplicates are kept. -vbs goes to xtypes as .vbs, and the ;comment line is skipped.
  Spit(PathJoin(datadir, "filetype.txt"), ".jpg\r\njpg\r\n-vbs\r\n;comment\r\nxyz\n.XYZ\r\nQ2");
  ReadFileTypes();
  auto in = [](const std::vector<std::string>& list, const char* e) { return std::count(list.begin(), list.end(), e); };
  EXPECT_EQ(in(ftypes, ".xyz"), 2);
  EXPECT_EQ(in(ftypes, ".jpg"), 3);
  EXPECT_EQ(in(ftypes, ".q2"), 1);
  EXPECT_EQ(in(xtypes, ".vbs"), 1);
  EXPECT_EQ(in(ftypes, ".vbs") + in(ftypes, ".-vbs"), 0);
  EXPECT_EQ(ftypes.size(), base.size() + 5);
  for (const std::string& e : ftypes) EXPECT_EQ(e.find("comment"), std::string::npos);
  // The built-in list keeps its order ahead of the additions.
  EXPECT_TRUE(std::equal(base.begin(), base.end(), ftypes.begin()));
  // The forbidden check ignores the case of the name.
  EXPECT_TRUE(IsForbiddenType("Setup.VBS"));
  EXPECT_FALSE(IsForbiddenType("notes.txt"));

  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"Some file.JPG", ".jpg"},
      {"a .jpg", ""},
      {"page.html", ".htm"},  // list order, not the longest match
      {"data.XyZ", ".xyz"},
      {"archive.r07", ".r07"},
      {"nothing here", ""},
  };
  // IsPicture returns the first listed type the name matches, which is why page.html finds .htm.
  for (const Case& c : cases) EXPECT_EQ(IsPicture(c.name), c.type) << c.name;
}

TEST_F(SettingsTest, LinesAreReadWithoutTheirEnds) {
  std::string path = InStart("lines.txt");
  // With size 10, a call takes at most 9 characters, so abcdefghijk arrives as abcdefghi and then
  // jk. "\r\n" and "\n" are removed, but only one '\r', which leaves "three\r". The last line
  // needs no ending.
  Spit(path, "one\r\ntwo\nthree\r\r\nabcdefghijk\nlast");
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> got;
  std::string line;
  while (fgetscr(line, 10, f)) got.push_back(line);
  fclose(f);
  const std::vector<std::string> want = {"one", "two", "three\r", "abcdefghi", "jk", "last"};
  EXPECT_EQ(got, want);
}

}  // namespace
