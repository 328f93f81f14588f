// The traffic rings, the chart's scale rules and the volume file lines.
#include "traffic/traffic.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

class Rings : public ::testing::Test {
 protected:
  void SetUp() override { CreateTrafficPens(); }
  void TearDown() override { CreateTrafficPens(); }
  // Each call moves to a new second first and then counts into it, so the bytes land in the bucket
  // the cursor has just reached; an amount of zero makes no count call.
  static void Tick(int64_t in, int64_t out) {
    TrafficNextSecond();
    TrafficStepRings();
    if (in) TrafficCountIn(in);
    if (out) TrafficCountOut(out);
  }
};

// The second cursor runs 1 to 300 and never rests on 0. TrafficNextSecond returns 1 only on the
// step that wraps it back to 1.
TEST_F(Rings, SecondCursorWrapsFromBucket300ToBucket1) {
  EXPECT_EQ(traf_ctr, 1);
  for (int s = 2; s <= 300; ++s) {
    ASSERT_EQ(TrafficNextSecond(), 0) << s;
    ASSERT_EQ(traf_ctr, s);
  }
  EXPECT_EQ(TrafficNextSecond(), 1) << "the five-minute mark";
  EXPECT_EQ(traf_ctr, 1);
  EXPECT_EQ(TrafficNextSecond(), 0);
  EXPECT_EQ(traf_ctr, 2);
}

// At 10 bytes a second for 300 ticks, day bucket 1 holds 300 seconds and 3000 bytes. Tick 301 then
// opens bucket 2, which starts with 7 bytes and a count of one second.
TEST_F(Rings, The301stSecondOfABucketOpensTheNextWithOneSecond) {
  for (int s = 1; s <= 300; ++s) Tick(10, 1);
  EXPECT_EQ(traf_dtr, 1);
  EXPECT_EQ(traf_dayn[1], 300) << "each second of the first bucket counted once";
  EXPECT_EQ(traf_dayin[1], 3000);
  Tick(7, 0);
  EXPECT_EQ(traf_dtr, 2);
  EXPECT_EQ(traf_dayn[2], 1);
  EXPECT_EQ(traf_dayin[2], 7);
  EXPECT_EQ(traf_dayt[1], 301) << "closed at the running second";
  // The hour ring has 12-second buckets: 301 seconds fill 25 of them and
  // open the 26th.
  EXPECT_EQ(traf_htr, 26);
  EXPECT_EQ(traf_hrn[25], 12);
  EXPECT_EQ(traf_hrn[26], 1);
  EXPECT_EQ(traf_hrin[26], 7);
  // The system second is cleared when the cursor comes round again.
  EXPECT_EQ(traf_sumin[2], 7);
  EXPECT_EQ(traf_sumin[1], 10);
  EXPECT_EQ(traf_changed, 1);
}

// 100 MiB is 104857600 bytes, so one 300-second bucket holds 31457280000 bytes. That is well past
// 2^31, and the day's total of about 9.06e12 bytes needs all 64 bits.
TEST_F(Rings, ADayAt100MegabytesASecondLeavesExactTotals) {
  constexpr int64_t kRate = 100LL * 1048576;
  for (int s = 1; s <= 86400; ++s) Tick(kRate, kRate / 2);
  // 24 hours are 288 day buckets of 300 seconds, each far past 2^31 bytes.
  EXPECT_EQ(traf_dtr, 288);
  int64_t in = 0, out = 0, seconds = 0;
  for (int b = 1; b <= 288; ++b) {
    in += traf_dayin[static_cast<size_t>(b)];
    out += traf_dayout[static_cast<size_t>(b)];
    seconds += traf_dayn[static_cast<size_t>(b)];
    ASSERT_EQ(traf_dayin[static_cast<size_t>(b)], 300 * kRate) << b;
  }
  EXPECT_EQ(in, 86400 * kRate);
  EXPECT_EQ(out, 86400 * kRate / 2);
  EXPECT_EQ(seconds, 86400);
  // The hour ring spans 3600 seconds in its 12-second buckets, and the second ring spans 300
  // seconds. At a constant rate, their sums are 3600 and 300 times that rate.
  std::vector<int64_t> hour = TrafficRingOrder(traf_hrin, traf_htr);
  EXPECT_EQ(std::accumulate(hour.begin(), hour.end(), int64_t{0}), 3600 * kRate);
  std::vector<int64_t> secs = TrafficRingOrder(traf_sumin, traf_ctr);
  EXPECT_EQ(std::accumulate(secs.begin(), secs.end(), int64_t{0}), 300 * kRate);
}

// The buckets are numbered 1 to 300. The oldest is the one after the cursor: with the cursor at 5,
// the order runs 6..300 and then 1..5. A cursor at 300 gives plain order, starting at 1.
TEST(TrafficRingOrder, OldestFirstNewestAtTheCursor) {
  TrafRing r{};
  for (int i = 1; i <= 300; ++i) r[static_cast<size_t>(i)] = i;
  std::vector<int64_t> v = TrafficRingOrder(r, 5);
  ASSERT_EQ(v.size(), 300u);
  EXPECT_EQ(v.front(), 6);
  EXPECT_EQ(v[294], 300);
  EXPECT_EQ(v[295], 1);
  EXPECT_EQ(v.back(), 5);
  EXPECT_EQ(TrafficRingOrder(r, 300).front(), 1);
}

// Steps go 1, 2, 5, 10, 20, 50 and so on, with the range at most ten steps; 50 takes 5 and 51
// takes 10. Steps stop at 1000000, a range of 0 gets 1, and -15 gets the same step as 15.
TEST(TrafficScale, GridStepOfARange) {
  const struct {
    int64_t range, step;
  } cases[] = {{0, 1},          {10, 1},         {11, 2},          {20, 2},          {21, 5},
               {51, 10},        {100, 10},       {101, 20},        {1000, 100},      {1001, 200},
               {10001, 2000},   {500000, 50000}, {1000000, 100000}, {1000001, 200000}, {5000000, 500000},
               {5000001, 1000000}, {int64_t{1} << 40, 1000000}, {-15, 2}};
  for (const auto& c : cases) EXPECT_EQ(TrafficGridStep(c.range), c.step) << c.range;
}

// With the first argument true, the range is the peak but at least 1024. With it false, the second
// case keeps 8192 despite a peak of 5000. On the true scale, a value of 0 or below sits on the
// baseline of 200.
TEST(TrafficScale, YRangeAndPositions) {
  EXPECT_EQ(TrafficYRange(true, 0, 8192), 1024);
  EXPECT_EQ(TrafficYRange(true, 5000, 8192), 5000);
  EXPECT_EQ(TrafficYRange(false, 5000, 8192), 8192);
  EXPECT_EQ(TrafficYRange(false, 5000, 50), 100);
  EXPECT_EQ(TrafficYPos(50, 200, 70, false), 150);
  EXPECT_EQ(TrafficYPos(0, 200, 70, true), 200);
  EXPECT_EQ(TrafficYPos(-5, 200, 70, true), 200);
  EXPECT_EQ(TrafficYPos(1, 200, 70, true), 198);     // trunc(0.2 * 10)
  EXPECT_EQ(TrafficYPos(1000, 200, 70, true), 168);  // trunc(3.2 * 10)
}

// Both charts spread 300 seconds over 30 columns and 4 rows, so one column covers ten seconds and
// one row 250 bytes.
TEST(TrafficScale, TextChartScalesToTheGridAndShowsSmallTraffic) {
  std::vector<int64_t> v(300, 0);
  for (size_t i = 290; i < 300; ++i) v[i] = 1000;
  for (size_t i = 0; i < 10; ++i) v[i] = 3;  // far below one row: still visible
  std::string chart = TrafficTextChart(v, 30, 4);
  const char* want =
      "    1000 B |                             #\n"
      "     750 B |                             #\n"
      "     500 B |                             #\n"
      "     250 B |.                            #\n"
      "           +------------------------------\n";
  EXPECT_EQ(chart, want);
  std::string idle = TrafficTextChart(std::vector<int64_t>(300, 0), 10, 2, "-5 s");
  EXPECT_EQ(idle.find('#'), std::string::npos);
  EXPECT_EQ(idle.substr(0, 12), "    1.2 KB |") << "the default range of 1024, up to its grid of 200";
  // One busy second among quiet ones: its column reaches the top of the
  // axis, which is in the unit of the peak.
  std::vector<int64_t> burst(300, 1000);
  burst[150] = 312000;
  // A peak of 312000 rounds up to its grid of 50000, giving 350000 bytes, which is 341.8 KB at
  // 1024 bytes to the KB.
  std::string peak = TrafficTextChart(burst, 60, 4);
  EXPECT_EQ(peak.substr(0, 12), "  341.8 KB |") << peak;
  EXPECT_NE(peak.substr(0, peak.find('\n')).find('#'), std::string::npos) << peak;
  EXPECT_EQ(idle.substr(idle.size() - 46), "           +----------\n            -5 s   now\n");
}

// Fields are split at the first four commas only, so the name keeps any commas of its own. A line
// with fewer than four commas is refused, and byte counts that are NaN or negative read as 0.
TEST(VolumeFile, LinesKeepTheirTextForm) {
  EXPECT_EQ(VolumeLineText({3, 5242880, 0.5, "UseNet-1", "news.example"}),
            "3,5242880.000000,0.500000,UseNet-1,news.example\r\n");
  auto v = VolumeLineParse("2,8640000000000.000000,12.5,10.0.0.1,peer,with,commas");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->number, 2);
  EXPECT_EQ(v->in, 8640000000000.0);
  EXPECT_EQ(v->out, 12.5);
  EXPECT_EQ(v->ips, "10.0.0.1");
  EXPECT_EQ(v->name, "peer,with,commas");
  EXPECT_FALSE(VolumeLineParse("1,2.0,3.0,only-three-commas"));
  EXPECT_FALSE(VolumeLineParse(""));
  auto bad = VolumeLineParse("1,nan,-7,ips,name");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->in, 0) << "not a count of bytes";
  EXPECT_EQ(bad->out, 0);
  EXPECT_EQ(VolumeValue(std::nullopt), 0);
  EXPECT_EQ(VolumeValue(std::string("*")), 0);
  EXPECT_EQ(VolumeValue(std::string("1048576.000000")), 1048576.0);
  EXPECT_EQ(VolumeText(0), "0.000000");
}

}  // namespace
