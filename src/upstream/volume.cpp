/*
 * Counts traffic each second and keeps per-host download and upload volumes on disk. TrafficSecond
 * drains each connection slot's one-second byte counters into the global rings, the owning host's
 * current-second bucket and its running volumes. When TrafficNextSecond returns true and
 * traf_changed is set, it writes volume.dat for hosts from settings files and queues the Vol-
 * files of run-time hosts, which later ticks write eight at a time. g_vol_written remembers what
 * each Vol- file holds, so unchanged hosts are not rewritten. VolumeRead and VolumeReadHost load
 * volumes back and apply the download limit, and TrafficReport renders the rings and volumes as
 * text.
 */
#include "upstream/volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <utility>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "traffic/traffic.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "connections/slot_table.h"

namespace {

// A slot's counters hold one second of a connection: 64 bits on this platform.
static_assert(sizeof(Slot{}.sTrafin) == 8 && sizeof(Slot{}.sTrafout) == 8);

// Volumes are kept in bytes and limits in units of this, so 5242880 bytes against an ilimit of 5
// reads as 5.0 and counts as reached.
constexpr double kMegabyte = 1048576.0;
// VolumeSaveDat logs and leaves out a host whose ips or name is longer than this, so that host's
// volume is not read back at the next start.
constexpr size_t kVolumeFieldMax = 200;  // longer address lists or names are not written
constexpr int kChartUpdate = 5;          // seconds between redraws of a chart

// What each "Vol-" file holds as last written or read: an unchanged host is
// not rewritten every five minutes.
std::map<std::string, std::pair<double, double>> g_vol_written;

// Each "Vol-" file is a rewrite with its own flush to disk: at the
// five-minute mark a few hundred peers would hold the loop for a second or
// more, so the tick writes them a few at a time ("volume.dat", the
// providers' volumes, is written at the mark itself).
constexpr size_t kVolFilesPerTick = 8;
// Filled from MAXHOST down to 1, so popping from the back writes the lowest host numbers first; a
// full save or a new read clears it.
std::vector<int> g_vol_pending;  // host numbers, written from the back

AHOST2& H(int h) { return host[static_cast<size_t>(h)]; }

std::string VolFilePath(const AHOST2& x) { return HostFilePath(hostdir, "Vol-", x.name, x.port, ".ini"); }

std::string VolumeDatPath() { return PathJoin(datadir, "volume.dat"); }

// A run-time host whose file does not hold its volumes as they are.
bool VolFileStale(const AHOST2& x) {
  // Free entries have nothing to keep, and hosts from settings files (ini set) are stored in
  // volume.dat instead.
  if (x.mode == HM_FREE || x.ini) return false;
  std::string path = VolFilePath(x);
  auto it = g_vol_written.find(path);
  // Stale when this run has neither read nor written the file, when either volume differs from the
  // recorded pair, or when the file has gone from disk; any counted byte changes volin or volout
  // and so makes the host stale.
  return it == g_vol_written.end() || it->second != std::make_pair(x.volin, x.volout) || !FileExists(path);
}

// The limit test of a host read at start-up.
void LimitAtStart(int h) {
  if (!VolumeOver(h)) return;
  AHOST2& x = H(h);
  eprint("Host # %d (%s) exceeded download volume.\r\n", h, x.name.c_str());
  if (flag_volstop) {
    x.disable = 1;
    x.disabled_reason = "over its download volume limit (ilimit)";
    eprint("Host # %d (%s) disabled: Download volume exceeded.\r\n", h, x.name.c_str());
  }
}

// Matches a volume.dat line to the first in-use host, in number order, whose name equals the
// line's name or its ips field. Failing that, the stored number is used only if it is a valid host
// whose volumes are both still zero, so it cannot overwrite volumes an earlier line already set. 0
// means the line has no host.
int FindVolumeHost(const VolumeLine& v) {
  for (int h = 1; h <= MAXHOST; ++h) {
    const AHOST2& x = H(h);
    if (x.mode != HM_FREE && (x.name == v.name || x.name == v.ips)) return h;
  }
  if (HostValid(v.number) && H(v.number).volin == 0 && H(v.number).volout == 0) {
    print("Volume: Hostname not found, number used (%d)[%s][%s]\r\n", v.number, v.name.c_str(), v.ips.c_str());
    return v.number;
  }
  return 0;
}

// Books one second of a slot on host h, into the bucket at traf_ctr and into the running volume;
// each direction with bytes also sets its activity counter to 300.
void AddHostSecond(int h, int64_t in, int64_t out) {
  AHOST2& x = H(h);
  if (in) {
    x.trafin[static_cast<size_t>(traf_ctr)] += in;
    x.volin += static_cast<double>(in);
    x.trafacti = 300;
  }
  if (out) {
    x.trafout[static_cast<size_t>(traf_ctr)] += out;
    x.volout += static_cast<double>(out);
    x.trafacto = 300;
  }
}

// Bytes per second of each bucket of a day or hour ring, oldest first.
std::vector<int64_t> BucketRates(const TrafRing& bytes, const TrafRing& seconds, int cursor) {
  // Both rings are ordered from the same cursor, so index i refers to the same bucket in each. A
  // bucket that counted no seconds gives 0 rather than a division by zero. Example: 6000 bytes
  // over 12 seconds gives 500.
  std::vector<int64_t> b = TrafficRingOrder(bytes, cursor), n = TrafficRingOrder(seconds, cursor);
  for (size_t i = 0; i < b.size(); ++i) b[i] = n[i] > 0 ? b[i] / n[i] : 0;
  return b;
}

void Chart(std::ostringstream& o, const char* title, const std::vector<int64_t>& values, const char* oldest) {
  int64_t total_peak = 0;
  for (int64_t v : values) total_peak = std::max(total_peak, v);
  o << title << ", per second (peak " << TrafficBytes(static_cast<double>(total_peak)) << "/s):\n"
    << TrafficTextChart(values, 60, 4, oldest);
}

int64_t Sum(const std::vector<int64_t>& v) {
  int64_t s = 0;
  for (int64_t x : v) s += x;
  return s;
}

}  // namespace

int TrafficSecond() {
  // The queue is rebuilt from scratch at each save, so a host still pending from the last save is
  // queued once, not twice.
  if (TrafficNextSecond() && traf_changed) {
    VolumeSaveDat();
    g_vol_pending.clear();
    for (int h = MAXHOST; h >= 1; --h)
      if (VolFileStale(H(h))) g_vol_pending.push_back(h);
    traf_changed = 0;
  }
  // At most kVolFilesPerTick files a second: 300 stale hosts take 38 ticks to write.
  for (size_t n = 0; n < kVolFilesPerTick && !g_vol_pending.empty(); ++n) {
    VolumeSaveHost(g_vol_pending.back());
    g_vol_pending.pop_back();
  }
  TrafficStepRings();
  // Each host's bucket at traf_ctr, host 0 included, is cleared before this second's slot bytes
  // are added, so it holds only the current second.
  for (int h = 0; h <= MAXHOST && static_cast<size_t>(h) < host.size(); ++h) {
    H(h).trafin[static_cast<size_t>(traf_ctr)] = 0;
    H(h).trafout[static_cast<size_t>(traf_ctr)] = 0;
  }
  slots[0].as_servernumber = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& k = slots[i];
    int64_t in = k.sTrafin, out = k.sTrafout;
    if (!in && !out) continue;
    k.sTrafin = k.sTrafout = 0;
    k.sBytesIn += in;
    k.sBytesOut += out;
    if (ds_active && k.sMode == MODE_UPSTREAM) ds_bytes_in += in;
    if (in) TrafficCountIn(in);
    if (out) TrafficCountOut(out);
    int h = k.as_servernumber;
    // A slot whose host number lies outside the table still counts in the totals above, but on no
    // host.
    if (h >= 0 && h <= MAXHOST && static_cast<size_t>(h) < host.size()) AddHostSecond(h, in, out);
  }
  // The chart is drawn by a user interface; the count keeps its period.
  if (++traf_updctr >= kChartUpdate) traf_updctr = 0;
  return 0;
}

int VolumeOver(int h) {
  if (!HostValid(h) || static_cast<size_t>(h) >= host.size()) return 0;
  const AHOST2& x = H(h);
  // An ilimit below 1 means no limit. Example: ilimit 5 and volin 5242880 give 5242880 / 1048576 =
  // 5.0, and 5 <= 5.0 returns 1.
  return x.ilimit >= 1 && static_cast<double>(x.ilimit) <= x.volin / kMegabyte ? 1 : 0;
}

int VolumeRead() {
  std::string path = VolumeDatPath(), text;
  if (!ReadWholeFile(path, text)) {
    print("VolumeRead(): Cannot find volume file (%s). Reason: %d\r\n", path.c_str(), errno);
    return -1;
  }
  // Blank lines are skipped, unparsable ones are logged, and lines with no host are discarded. A
  // host named on two lines ends up with the later line's values.
  for (std::string_view line : SplitLines(text)) {
    if (line.empty()) continue;
    std::optional<VolumeLine> v = VolumeLineParse(line);
    if (!v) {
      eprint("Illegal data in volume skipped (%s)\r\n", std::string(line).c_str());
      continue;
    }
    int h = FindVolumeHost(*v);
    if (!h) {
      print("Host removed - volume discarded (%s)\r\n", std::string(line).c_str());
      continue;
    }
    H(h).volin = v->in;
    H(h).volout = v->out;
    LimitAtStart(h);
  }
  return 0;
}

int VolumeSave() {
  int rc = VolumeSaveDat();
  // Everything is written below, so what the tick still had queued is dropped. The result is that
  // of volume.dat alone, since VolumeSaveHost always returns 0.
  g_vol_pending.clear();
  for (int h = 1; h <= MAXHOST; ++h) VolumeSaveHost(h);
  return rc;
}

int VolumeSaveDat() {
  std::string text;
  for (int h = 1; h <= MAXHOST; ++h) {
    const AHOST2& x = H(h);
    if (x.mode == HM_FREE || !x.ini) continue;
    if (x.ips.size() > kVolumeFieldMax) {
      eprint("VolumeSave: Host # %d: IPS is too long\r\n", h);
      continue;
    }
    if (x.name.size() > kVolumeFieldMax) {
      eprint("VolumeSave: Host # %d: Name is too long\r\n", h);
      continue;
    }
    text += VolumeLineText({h, x.volin, x.volout, x.ips, x.name});
  }
  int rc = 0;
  std::string path = VolumeDatPath();
  // The whole text replaces the file in one step; with no host to write, the file is written
  // empty.
  if (!WriteFileAtomic(path, text)) {
    eprint("VolumeSave(): Cannot create volume file (%s). Reason: %d\r\n", path.c_str(), errno);
    rc = -1;
  }
  return rc;
}

void VolumeReadHost(int h) {
  if (!HostInUse(h)) return;
  AHOST2& x = H(h);
  if (x.ini) {
    print("Predefined host... skip!\r\n");
    return;
  }
  std::string path = VolFilePath(x);
  ProfileSnapshot f = ProfileRead(path);
  x.volin = VolumeValue(f.Get(x.name, "in"));
  x.volout = VolumeValue(f.Get(x.name, "out"));
  // Recording the values just read marks the file as current, so VolFileStale skips it until a
  // byte is counted.
  g_vol_written[path] = {x.volin, x.volout};
}

int VolumeSaveHost(int h) {
  if (!HostInUse(h) || !VolFileStale(H(h))) return 0;
  const AHOST2& x = H(h);
  std::string path = VolFilePath(x);
  // A failed write leaves g_vol_written as it was, so the host stays stale and is queued again at
  // the next save.
  if (!ProfileSetMany(path, {{x.name, "in", VolumeText(x.volin)}, {x.name, "out", VolumeText(x.volout)}})) {
    eprint("VolumeSaveHost(): Cannot write volume file (%s) of host # %d\r\n", path.c_str(), h);
    return 0;
  }
  g_vol_written[path] = {x.volin, x.volout};
  return 0;
}

void VolumeReadAll() {
  CreateTrafficPens();
  // With the record cleared, every run-time host counts as stale until it is read or written.
  g_vol_written.clear();
  g_vol_pending.clear();
  VolumeRead();
}

void VolumeWriteAll() { VolumeSave(); }

std::string TrafficReport(int h) {
  std::ostringstream o;
  if (h > 0) {
    if (!HostInUse(h)) return "error: no such host: " + std::to_string(h);
    const AHOST2& x = H(h);
    std::vector<int64_t> si = TrafficRingOrder(x.trafin, traf_ctr), so = TrafficRingOrder(x.trafout, traf_ctr);
    o << "#" << h << " - " << x.name << "\n";
    auto whole = [](double v) {
      char b[48];
      snprintf(b, sizeof b, "%.0f", v);
      return std::string(b);
    };
    o << "volume: in " << TrafficBytes(x.volin) << " (" << whole(x.volin) << " bytes), out "
      << TrafficBytes(x.volout) << " (" << whole(x.volout) << " bytes)\n";
    o << "limit: ";
    if (x.ilimit < 1) {
      o << "none\n";
    } else {
      char used[32];
      // The share of the limit used: volin 5242880 against ilimit 5 gives 5.0 * 100 / 5 = 100.0%.
      snprintf(used, sizeof used, "%.1f%%", x.volin / kMegabyte * 100.0 / x.ilimit);
      o << x.ilimit << " MB in, used " << used << (VolumeOver(h) ? ", EXCEEDED" : "")
        << (x.disable ? ", host disabled" : "") << "\n";
    }
    o << "last 300 seconds: in " << TrafficBytes(static_cast<double>(Sum(si))) << ", out "
      << TrafficBytes(static_cast<double>(Sum(so))) << "\n";
    Chart(o, "Inbound (download), last 300 seconds", si, "-300 s");
    Chart(o, "Outbound (upload), last 300 seconds", so, "-300 s");
    return o.str();
  }
  std::vector<int64_t> si = TrafficRingOrder(traf_sumin, traf_ctr), so = TrafficRingOrder(traf_sumout, traf_ctr);
  std::vector<int64_t> hi = TrafficRingOrder(traf_hrin, traf_htr), ho = TrafficRingOrder(traf_hrout, traf_htr);
  std::vector<int64_t> di = TrafficRingOrder(traf_dayin, traf_dtr), dout = TrafficRingOrder(traf_dayout, traf_dtr);
  o << "Summary\n";
  o << "last 300 seconds: in " << TrafficBytes(static_cast<double>(Sum(si))) << ", out "
    << TrafficBytes(static_cast<double>(Sum(so))) << "\n";
  o << "last hour: in " << TrafficBytes(static_cast<double>(Sum(hi))) << ", out "
    << TrafficBytes(static_cast<double>(Sum(ho))) << "\n";
  o << "last 25 hours: in " << TrafficBytes(static_cast<double>(Sum(di))) << ", out "
    << TrafficBytes(static_cast<double>(Sum(dout))) << "\n";
  Chart(o, "Inbound, last 300 seconds", si, "-300 s");
  Chart(o, "Outbound, last 300 seconds", so, "-300 s");
  // The hour and day charts show rates (each bucket's bytes divided by the seconds it counted),
  // while the 300-second charts plot per-second bytes as they are.
  Chart(o, "Inbound, last hour (12 s buckets)", BucketRates(traf_hrin, traf_hrn, traf_htr), "-60 min");
  Chart(o, "Outbound, last hour (12 s buckets)", BucketRates(traf_hrout, traf_hrn, traf_htr), "-60 min");
  Chart(o, "Inbound, Last day (5 min buckets)", BucketRates(traf_dayin, traf_dayn, traf_dtr), "-25 h");
  Chart(o, "Outbound, Last day (5 min buckets)", BucketRates(traf_dayout, traf_dayn, traf_dtr), "-25 h");
  int active = 0;
  for (int k = 1; k <= MAXHOST; ++k) {
    const AHOST2& x = H(k);
    // Only in-use hosts with some volume are listed; the heading is printed before the first such
    // host, and not at all when there is none.
    if (x.mode == HM_FREE || (x.volin == 0 && x.volout == 0)) continue;
    if (!active++) o << "volumes:\n";
    o << "  #" << k << " - " << x.name << ": in " << TrafficBytes(x.volin) << ", out " << TrafficBytes(x.volout)
      << (x.ilimit >= 1 ? ", limit " + std::to_string(x.ilimit) + " MB" : std::string())
      << (VolumeOver(k) ? " EXCEEDED" : "") << "\n";
  }
  return o.str();
}
