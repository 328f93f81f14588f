// A fresh start directory with an empty article base, for the benchmarks
// of the store and of the reader service.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/settings.h"
#include "platform/files.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"

namespace bench {

struct Base {
  std::string root;
  Base() {
    char tmpl[] = "/tmp/brisel_store_bench_XXXXXX";
    root = mkdtemp(tmpl);
    SettingsResetDefaults();
    iDsp = 0;
    startdir = root;
    datadir = PathJoin(root, "data");
    serverdir = PathJoin(root, "server");
    basedir = PathJoin(root, "Base");
    tempdir = PathJoin(root, "temp");
    for (const std::string& d : {datadir, serverdir, basedir, tempdir}) MakeDir(d);
    group_anz = 0;
    grp_tab.assign(1, GroupEntry{});
    GroupCodesForget();
    tree_nr = 1;
    TreeStart(0);
    BaseInit();
  }
  ~Base() {
    BaseShutdown();
    TreeStop();
    std::filesystem::remove_all(root);
  }
};

}  // namespace bench
