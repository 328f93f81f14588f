// INN as the upstream of the benchmarks: one private instance per loopback
// address, loaded once per run, and the clean-up of an iteration's
// upstream connections.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/slots.h"
#include "tests/common/inn_server.h"
#include "upstream/session.h"
#include "connections/slot_table.h"

namespace bench {

// The instance on `address` with `count` articles of `group` made by
// make(i), loaded on first use; null with the reason in *why when INN
// cannot run or the articles could not be loaded.
inline brisel_test::InnServer* LoadedInn(const std::string& address, const std::string& group, size_t count,
                                         const std::function<brisel_test::InnArticle(size_t)>& make,
                                         std::string* why) {
  struct Loaded {
    brisel_test::InnServer inn;
    std::string error;
  };
  static std::map<std::string, std::unique_ptr<Loaded>> loaded;
  auto& slot = loaded[address];
  if (!slot) {
    slot = std::make_unique<Loaded>();
    brisel_test::InnOptions o;
    o.address = address;
    o.groups = {group};
    if (!slot->inn.Start(o))
      slot->error = slot->inn.Error();
    else if (!slot->inn.PostMany(count, make))
      slot->error = "loading the articles failed: " + slot->inn.Error();
  }
  if (!slot->error.empty()) {
    *why = slot->error;
    return nullptr;
  }
  return &slot->inn;
}

// Ends every upstream connection of an iteration.
inline void KillUpstreamSlots() {
  for (int i = 1; i < kSlotCount; ++i)
    if (slots[static_cast<size_t>(i)].sUse == 1 && slots[static_cast<size_t>(i)].sMode == MODE_UPSTREAM) AsKill(i);
}

}  // namespace bench
