// The resolver threads: a forward lookup answers addresses of both families
// in order, by a call on the loop thread, and a failure says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/netaddr.h"
#include "platform/resolver.h"
#include "platform/wsock.h"

namespace {

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopReset();
    LoopInit();
  }
  void TearDown() override {
    SetLookupForTests(nullptr);
    LoopReset();
  }
  // Looks `name` up and waits for the answer (the threads are short).
  ResolveResult Lookup(const std::string& name) {
    got_ = 0;
    uint64_t id = ResolveAsync(
        name,
        [](uint64_t cookie, uint64_t request, bool ok) {
          got_ = ok ? 1 : -1;
          got_id_ = request;
          got_cookie_ = cookie;
        },
        7);
    EXPECT_NE(id, 0u);
    int64_t end = LoopNowMs() + 10000;
    while (got_ == 0 && LoopNowMs() < end) {
      LoopPoll(10);
      LoopPumpAll();
    }
    EXPECT_EQ(got_id_, id);
    EXPECT_EQ(got_cookie_, 7u);
    ResolveResult r;
    EXPECT_TRUE(ResolveTake(id, r));
    EXPECT_EQ(got_, r.ok ? 1 : -1);
    return r;
  }
  static inline int got_ = 0;
  static inline uint64_t got_id_ = 0;
  static inline uint64_t got_cookie_ = 0;
};

// The system's lookup asks for either family: an IPv6 address comes back
// as itself (a lookup for IPv4 alone finds nothing).
TEST_F(Resolver, SystemLookupTakesEitherFamily) {
  ResolveResult r = Lookup("::1");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.addrs.size(), 1u);
  EXPECT_EQ(AddrText(r.addr), "::1");
  r = Lookup("127.0.0.1");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(AddrText(r.addr), "127.0.0.1");
  EXPECT_TRUE(r.addr.is_v4());
}

TEST_F(Resolver, EveryAddressInOrderAndFailuresByNumber) {
  SetLookupForTests([](const std::string& name, std::vector<NetAddr>* out) {
    NetAddr a, b;
    ParseAddr("2001:db8::5", &a);
    ParseAddr("192.0.2.7", &b);
    if (name == "two.example") {
      *out = {a, b};
      return 0;
    }
    if (name == "empty.example") return 0;  // an answer without addresses
    return int{kLookupNotFound};
  });
  ResolveResult r = Lookup("two.example");
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.addrs.size(), 2u);
  EXPECT_EQ(AddrText(r.addrs[0]), "2001:db8::5");
  EXPECT_EQ(AddrText(r.addrs[1]), "192.0.2.7");
  EXPECT_EQ(r.addr, r.addrs[0]);
  r = Lookup("nosuch.example");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kLookupNotFound);
  r = Lookup("empty.example");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kLookupNoAddress);
  EXPECT_TRUE(r.addrs.empty());
}

}  // namespace
