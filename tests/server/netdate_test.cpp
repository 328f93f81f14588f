#include "server/netdate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "foundation/settings.h"
#include "platform/text.h"

namespace {

// Switches the process time zone for one test and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr time_t kNov2023 = 1700000000;  // 14 Nov 2023 22:13:20 UTC

TEST(NetDateTest, UsenetFormWithLocalOffset) {
  EXPECT_TRUE(std::regex_match(CreateNetDate(),
                               std::regex(R"(\d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << CreateNetDate();
  struct Case {
    const char* tz;
    time_t t;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", kNov2023, "14 Nov 2023 22:13:20 +0000"},
      {"XXX-1", kNov2023, "14 Nov 2023 23:13:20 +0100"},
      {"EST5", kNov2023, "14 Nov 2023 17:13:20 -0500"},
      {"IST-5:30", kNov2023, "15 Nov 2023 03:43:20 +0530"},
      {"NST3:30", kNov2023, "14 Nov 2023 18:43:20 -0330"},
      {"UTC", 946684799, "31 Dec 1999 23:59:59 +0000"},
      {"UTC", 0, "01 Jan 1970 00:00:00 +0000"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(CreateNetDateAt(c.t), c.text) << c.tz;
  }
}

class MessageIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ctr_ = msctr;
    saved_name_ = MyName;
    saved_domain_ = MyDomain;
    MyName = "host";
    MyDomain = "example.org";
  }
  void TearDown() override {
    msctr = saved_ctr_;
    MyName = saved_name_;
    MyDomain = saved_domain_;
  }
  int saved_ctr_ = 0;
  std::string saved_name_, saved_domain_;
};

TEST_F(MessageIdTest, BuiltFromUtcTimeAndCounter) {
  struct Case {
    const char* tz;
    time_t t;
    int ctr;
    const char* id;
  };
  // sec, min, msc[hour] "." msc[mday] msc[month] msc[(y-1880)%60] msc[(y-1880)/60], then the counter in
  // three lower-case base-36 digits
  const Case cases[] = {
      {"UTC", kNov2023, 0, "<2013m.ebn2000@host.example.org>"},
      {"EST5", kNov2023, 61, "<2013m.ebn201p@host.example.org>"},  // local zone plays no part
      {"UTC", 946684799, 46655, "<5959n.vcX1zzz@host.example.org>"},
      {"UTC", 0, 36, "<00000.11u1010@host.example.org>"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.tz);
    msctr = c.ctr;
    EXPECT_EQ(CreateOwnMessageIdAt(c.t), c.id);
  }
  EXPECT_EQ(msctr, 37);
}

// The message-ID index folds case: the ids of one second must stay distinct
// after folding, or every other post of a busy second is refused.
TEST_F(MessageIdTest, DistinctIdsPerSecondAlsoWithoutCase) {
  msctr = 0;
  std::set<std::string> ids;
  for (int i = 0; i < kMsgIdsPerSecond; ++i) ids.insert(Lower(CreateOwnMessageIdAt(kNov2023)));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kMsgIdsPerSecond));
  EXPECT_EQ(msctr, 0);
  EXPECT_EQ(CreateOwnMessageIdAt(kNov2023), "<2013m.ebn2000@host.example.org>");
}

}  // namespace
