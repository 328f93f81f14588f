/*
 * Counts traffic bytes into a per-second sum ring and into day and hour rings of buckets, then
 * turns those rings into chart positions, a text chart and byte labels. TrafficCountIn and
 * TrafficCountOut add each amount to the slot at traf_ctr and to the open day and hour buckets.
 * TrafficNextSecond and TrafficStepRings move the cursors on by one second, and a new bucket opens
 * once the current one has its full width of seconds. Volume lines are written and read as
 * comma-separated records.
 */
#include "traffic/traffic.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

// Seconds per bucket: 300 for the day rings, 12 for the hour rings.
int traf_dtn = 300, traf_htn = 12;
TrafRing traf_sumin{}, traf_sumout{};
TrafRing traf_dayin{}, traf_dayout{}, traf_dayn{}, traf_dayt{};
TrafRing traf_hrin{}, traf_hrout{}, traf_hrn{}, traf_hrt{};
// Cursors into the second, day and hour rings run from 1 to kTrafRing; traf_dtc and traf_htc count
// the seconds already in the open day and hour bucket.
int traf_ctr = 1, traf_dtr = 1, traf_htr = 1, traf_dtc = 0, traf_htc = 0;
// Seconds stepped so far by each bucket ring, stamped into t when a bucket closes.
int64_t traf_daytime = 0, traf_htime = 0;
int traf_changed = 0;
int traf_updctr = 0;

namespace {

// Ticks before the first CreateTrafficPens already count correctly.
const bool g_initial = [] {
  CreateTrafficPens();
  return true;
}();

// Cursors only ever take slots 1 to kTrafRing, so slot 0 is never reached; Next(kTrafRing) gives
// 1.
int Next(int cursor) { return cursor >= kTrafRing ? 1 : cursor + 1; }

// One second of a bucket ring of `width` seconds a bucket.
void StepBuckets(TrafRing& in, TrafRing& out, TrafRing& n, TrafRing& t, int& cursor, int& counted, int64_t& time,
                 int width) {
  // Trace with width 300 from a reset (counted 0, n[1] 0): seconds 1 to 300 raise n[1] to 300, and
  // second 301 stamps t[1] with 301, moves the cursor and opens the next bucket with in and out
  // cleared and n at 1.
  ++time;
  ++counted;
  if (counted <= width) {
    ++n[static_cast<size_t>(cursor)];
    return;
  }
  t[static_cast<size_t>(cursor)] = time;
  counted = 1;
  cursor = Next(cursor);
  in[static_cast<size_t>(cursor)] = 0;
  out[static_cast<size_t>(cursor)] = 0;
  n[static_cast<size_t>(cursor)] = 1;
}

}  // namespace

void CreateTrafficPens() {
  (void)g_initial;
  traf_dtn = 300;
  traf_htn = 12;
  for (TrafRing* r : {&traf_sumin, &traf_sumout, &traf_dayin, &traf_dayout, &traf_dayt, &traf_hrin, &traf_hrout,
                      &traf_hrt})
    r->fill(0);
  traf_dayn.fill(1);
  traf_hrn.fill(1);
  // The first buckets have seen no second yet; every later bucket is opened
  // by the second that counts as its first.
  traf_dayn[1] = 0;
  traf_hrn[1] = 0;
  traf_ctr = traf_dtr = traf_htr = 1;
  traf_dtc = traf_htc = 0;
  traf_daytime = traf_htime = 0;
  traf_changed = 0;
  traf_updctr = 0;
}

int TrafficNextSecond() {
  // Returns 1 when the cursor wraps back to slot 1, which happens once every kTrafRing calls.
  traf_ctr = Next(traf_ctr);
  return traf_ctr == 1 ? 1 : 0;
}

void TrafficStepRings() {
  StepBuckets(traf_dayin, traf_dayout, traf_dayn, traf_dayt, traf_dtr, traf_dtc, traf_daytime, traf_dtn);
  StepBuckets(traf_hrin, traf_hrout, traf_hrn, traf_hrt, traf_htr, traf_htc, traf_htime, traf_htn);
  // Clears the sum slot traf_ctr points at, so anything counted there before this call is lost;
  // after TrafficNextSecond this starts the new second empty.
  traf_sumin[static_cast<size_t>(traf_ctr)] = 0;
  traf_sumout[static_cast<size_t>(traf_ctr)] = 0;
}

void TrafficCountIn(int64_t bytes) {
  traf_changed = 1;
  traf_sumin[static_cast<size_t>(traf_ctr)] += bytes;
  traf_dayin[static_cast<size_t>(traf_dtr)] += bytes;
  traf_hrin[static_cast<size_t>(traf_htr)] += bytes;
}

void TrafficCountOut(int64_t bytes) {
  traf_changed = 1;
  traf_sumout[static_cast<size_t>(traf_ctr)] += bytes;
  traf_dayout[static_cast<size_t>(traf_dtr)] += bytes;
  traf_hrout[static_cast<size_t>(traf_htr)] += bytes;
}

std::vector<int64_t> TrafficRingOrder(const TrafRing& ring, int cursor) {
  std::vector<int64_t> v;
  v.reserve(kTrafRing);
  // The order is oldest first: it starts at the slot after cursor and ends at cursor itself, so
  // with cursor 3 it runs 4, 5, up to kTrafRing, then 1, 2, 3.
  int i = cursor;
  for (int k = 0; k < kTrafRing; ++k) {
    i = Next(i);
    v.push_back(ring[static_cast<size_t>(i)]);
  }
  return v;
}

int64_t TrafficYRange(bool autoscale, int64_t previous_max, int64_t configured) {
  // Autoscale takes the last peak, or 1024 when there is none; a fixed range is at least 100.
  if (autoscale) return previous_max > 0 ? previous_max : 1024;
  return configured < 100 ? 100 : configured;
}

int64_t TrafficGridStep(int64_t range) {
  static const int64_t kSteps[] = {1,     2,     5,     10,     20,     50,     100,    200,    500,    1000,
                                   2000,  5000,  10000, 20000,  50000,  100000, 200000, 500000};
  int64_t r = range < 0 ? -range : range;
  // Picks the smallest step that cuts |range| into at most ten grid lines: range 1024 gives 200,
  // and anything above 5,000,000 gives 1,000,000.
  for (int64_t s : kSteps)
    if (r < s * 10 + 1) return s;
  return 1000000;
}

int64_t TrafficYPos(int64_t value, int64_t y0, int height, bool logmode) {
  // Linear values rise straight up from y0. In log mode seven decades, shifted by 0.2, span the
  // height: value 1000 at height 70 sits 32 above y0, and zero or below stays on y0.
  if (!logmode) return y0 - value;
  if (value <= 0) return y0;
  return y0 - static_cast<int64_t>(std::trunc((std::log10(static_cast<double>(value)) + 0.2) * height / 7.0));
}

std::string TrafficTextChart(std::span<const int64_t> values, int width, int rows, std::string_view oldest) {
  if (width < 1 || rows < 1) return {};
  size_t n = values.size();
  std::vector<int64_t> col(static_cast<size_t>(width), 0);
  int64_t top_value = 0;
  for (size_t c = 0; c < col.size() && n > 0; ++c) {
    // Each column takes an equal share of the values: 10 values over 4 columns split as 0–1, 2–4,
    // 5–6 and 7–9, and with fewer values than columns one value fills several columns.
    size_t from = c * n / col.size(), to = (c + 1) * n / col.size();
    if (to <= from) to = from + 1;
    if (to > n) to = n;
    // The highest of its share: a peak shows at its height, and the axis
    // reaches the peak the title names.
    for (size_t i = from; i < to; ++i) col[c] = std::max(col[c], values[i]);
    if (col[c] > top_value) top_value = col[c];
  }
  // With no values, or all zero, the axis falls back to 1024. The top is rounded up to a whole
  // step, so a peak of 1500 gets step 200 and top 1600.
  int64_t range = TrafficYRange(true, top_value, 0);
  int64_t step = TrafficGridStep(range);
  int64_t top = (range + step - 1) / step * step;
  std::string out;
  char label[32];
  for (int r = rows; r >= 1; --r) {
    // Each label shows its row's upper bound; with rows 10 and top 1600, a value of 1500 fills 9
    // rows.
    snprintf(label, sizeof label, "%10s |", TrafficBytes(static_cast<double>(top * r / rows)).c_str());
    out += label;
    for (int64_t v : col) {
      // Rows filled by the value, rounded; traffic below half a row still shows.
      int64_t filled = (v * rows * 2 + top) / (top * 2);
      out += filled >= r ? '#' : (r == 1 && v > 0) ? '.' : ' ';
    }
    out += '\n';
  }
  // The '+' sits under each label's '|'. The oldest label starts at the first column and "now"
  // ends under the last, shown only when at least one space fits between them.
  out += std::string(11, ' ') + "+" + std::string(static_cast<size_t>(width), '-') + "\n";
  if (!oldest.empty() && oldest.size() + 3 < static_cast<size_t>(width))
    out += std::string(12, ' ') + std::string(oldest) +
           std::string(static_cast<size_t>(width) - oldest.size() - 3, ' ') + "now\n";
  return out;
}

std::string TrafficBytes(double bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  char buf[40];
  // Below 1024 shows whole bytes; above, it divides into KB up to TB with one decimal: 1536 gives
  // "1.5 KB" and 5,000,000 gives "4.8 MB".
  if (bytes < 1024) {
    snprintf(buf, sizeof buf, "%.0f B", bytes);
    return buf;
  }
  int u = 0;
  bytes /= 1024;
  while (bytes >= 1024 && u < 3) {
    bytes /= 1024;
    ++u;
  }
  snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[u]);
  return buf;
}

namespace {

// A volume is a count of bytes: what is not one reads as 0.
double Sane(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

std::string VolumeText(double v) {
  char buf[64];
  // Prints six decimals: 1536 gives "1536.000000".
  snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

std::string VolumeLineText(const VolumeLine& v) {
  return std::to_string(v.number) + "," + VolumeText(v.in) + "," + VolumeText(v.out) + "," + v.ips + "," + v.name +
         "\r\n";
}

std::optional<VolumeLine> VolumeLineParse(std::string_view line) {
  size_t c[4];
  size_t from = 0;
  // Needs four commas or yields nothing. The name takes everything after the fourth, including
  // commas and any line end the caller left in, so the ips field cannot hold a comma.
  for (size_t& p : c) {
    p = line.find(',', from);
    if (p == std::string_view::npos) return std::nullopt;
    from = p + 1;
  }
  VolumeLine v;
  std::string num(line.substr(0, c[0])), in(line.substr(c[0] + 1, c[1] - c[0] - 1)),
      out(line.substr(c[1] + 1, c[2] - c[1] - 1));
  // A number that cannot be parsed reads as 0.
  v.number = static_cast<int>(std::strtol(num.c_str(), nullptr, 10));
  v.in = Sane(std::strtod(in.c_str(), nullptr));
  v.out = Sane(std::strtod(out.c_str(), nullptr));
  v.ips = std::string(line.substr(c[2] + 1, c[3] - c[2] - 1));
  v.name = std::string(line.substr(c[3] + 1));
  return v;
}

double VolumeValue(const std::optional<std::string>& text) {
  // Absent, empty or "*" counts as 0.
  if (!text || text->empty() || *text == "*") return 0;
  return Sane(std::strtod(text->c_str(), nullptr));
}
