// What every fuzz target shares: a throw-away start directory with the
// directory globals pointed into it and the console silenced. Each target is
// its own process, so the globals need no putting back; the directory goes
// when the run ends normally (a crash leaves it for inspection).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace brisel_fuzz {

inline std::string g_root;

inline void RemoveRoot() {
  if (g_root.empty()) return;
  std::string cmd = "rm -rf '" + g_root + "'";
  if (std::system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_root.c_str());
}

// Creates the start directory once; later calls return it.
inline const std::string& StartDir() {
  if (!g_root.empty()) return g_root;
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/brisel-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  g_root = tmpl;
  atexit(RemoveRoot);
  SettingsResetDefaults();
  startdir = g_root;
  datadir = PathJoin(g_root, "data");
  logdir = PathJoin(g_root, "log");
  LogName = PathJoin(g_root, "log.tmp");
  tempdir = PathJoin(g_root, "temp");
  hostdir = PathJoin(g_root, "hosts");
  serverdir = PathJoin(g_root, "server");
  for (const std::string& d : {datadir, logdir, tempdir, hostdir, serverdir})
    if (!MakeDir(d)) abort();
  ConsoleSetStream(nullptr);
  return g_root;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes the input to a file of the start directory and returns its path.
inline std::string InputFile(const char* name, const uint8_t* data, size_t size) {
  std::string path = PathJoin(StartDir(), name);
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
  return path;
}

// Every few thousand inputs the logs that the defects fill are dropped, so a
// long run does not fill the disk.
inline void Tidy() {
  static unsigned count = 0;
  if (++count % 4096 != 0) return;
  for (const std::string& dir : {g_root, logdir})
    for (const std::string& n : ListDir(dir, "*.log")) RemoveFile(PathJoin(dir, n));
  RemoveFile(LogName);
}

// A property the code promised and broke: the fuzzer reports it as a crash.
[[noreturn]] inline void Broken(const char* what, const std::string& detail = {}) {
  fprintf(stderr, "broken: %s %s\n", what, detail.c_str());
  abort();
}

}  // namespace brisel_fuzz
