// Traffic accounting: the system-wide rolling histories, the chart's scale
// rules and the text forms of the volume files.
//
// The per-second walk over the connections and the per-host volumes need the
// slot and host tables, which live above this layer: they are in
// upstream/volume.h. What is here knows nothing of slots or hosts.
//
// Every counter is 64-bit: a 300-second day bucket holds 300 seconds of a
// line's bytes, which passes 2^31 at about 7 MB/s.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Ring entries 1..300 are used; 0 and 301 never are.
constexpr int kTrafRing = 300;
constexpr size_t kTrafEntries = kTrafRing + 2;
using TrafRing = std::array<int64_t, kTrafEntries>;

// Seconds of a day bucket (the ring spans 25 hours) and of an hour bucket
// (the ring spans one hour).
extern int traf_dtn, traf_htn;
extern TrafRing traf_sumin, traf_sumout;
extern TrafRing traf_dayin, traf_dayout, traf_dayn, traf_dayt;
extern TrafRing traf_hrin, traf_hrout, traf_hrn, traf_hrt;
extern int traf_ctr, traf_dtr, traf_htr, traf_dtc, traf_htc;
extern int64_t traf_daytime, traf_htime;
extern int traf_changed;
extern int traf_updctr;

// Back to the start-up state: all rings and counters 0, every bucket's
// seconds count 1, the cursors on bucket 1.
void CreateTrafficPens();
// Moves the second cursor on; 1 when it went past 300 back to 1 (the
// five-minute mark at which changed volumes are saved), else 0.
int TrafficNextSecond();
// Advances the day and hour rings by one second and clears the system-wide
// second at the cursor.
void TrafficStepRings();
// Counts bytes of this second into the system second, day and hour buckets.
void TrafficCountIn(int64_t bytes);
void TrafficCountOut(int64_t bytes);
// A ring's entries from the oldest to the newest, given the cursor of the
// newest.
std::vector<int64_t> TrafficRingOrder(const TrafRing& ring, int cursor);

// The chart's scale rules.
// Y range: with autoscale the previous drawing's maximum (1024 without one),
// else the configured maximum, never below 100.
int64_t TrafficYRange(bool autoscale, int64_t previous_max, int64_t configured);
// Grid step of a range: 1, 2, 5, 10, ... up to 1,000,000.
int64_t TrafficGridStep(int64_t range);
// Vertical position of a value above the base line y0 in a chart `height`
// high: linear y0 - v, logarithmic y0 - trunc((log10 v + 0.2) * height / 7).
int64_t TrafficYPos(int64_t value, int64_t y0, int height, bool logmode);

// A terminal chart of byte counts (oldest first): `width` columns, each the
// highest of its share of the values, `rows` lines high, scaled by the
// rules above with autoscale. Each line is labelled with the bytes its top
// stands for, in the units of TrafficBytes;
// a non-empty `oldest` names the left end of the time axis ("now" the right).
std::string TrafficTextChart(std::span<const int64_t> values, int width, int rows, std::string_view oldest = {});
// Bytes as a short text: "812 B", "12.3 KB", "4.0 MB", "1.2 GB".
std::string TrafficBytes(double bytes);

// One line of "volume.dat": host number, inbound and outbound volume, the
// host's address list and name.
struct VolumeLine {
  int number = 0;
  double in = 0, out = 0;
  std::string ips, name;
};
// "%d,%f,%f,%s,%s\r\n".
std::string VolumeLineText(const VolumeLine& v);
// Split at the first four commas (the name is the rest of the line); nullopt
// with fewer than four commas. The line's end (CR LF) is not part of it.
std::optional<VolumeLine> VolumeLineParse(std::string_view line);
// A volume as the files hold it: "%f".
std::string VolumeText(double v);
// A volume read from a "Vol-" file: missing or "*" is 0.
double VolumeValue(const std::optional<std::string>& text);
