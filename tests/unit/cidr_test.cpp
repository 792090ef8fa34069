/*
 * Checks address range lists: which items Parse accepts, and which addresses Contains then finds
 * in them, for IPv4 and IPv6.
 */
#include <gtest/gtest.h>

#include "server/utils/cidr.hpp"

using vorn::utils::CidrList;

TEST(CidrTest, MembershipTable) {
  auto list = CidrList::Parse({"127.0.0.0/8", "::1/128", "10.1.0.0/16", " 192.168.5.7 ", "fd00::/8", "172.16.0.0/12"});
  ASSERT_TRUE(list.ok()) << list.error().text();
  struct Case {
    const char* address;
    bool in;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.255.254", true}, {"128.0.0.1", false},
      {"::1", true},              {"::2", false},            {"::ffff:127.0.0.1", true},
      {"10.1.200.3", true},       {"10.2.0.1", false},       {"192.168.5.7", true},
      {"192.168.5.8", false},     {"fd12:3456::1", true},    {"fe80::1", false},
      {"172.31.255.255", true},   {"172.32.0.0", false},     {"", false},
      {"not-an-address", false},  {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list->Contains(c.address), c.in) << c.address;
}

TEST(CidrTest, RefusedItemsAndEdges) {
  for (const char* bad : {"", "127.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0/8", "host.example",
                          "10.0.0.0/8/8", "10.0.0.0/-1"}) {
    // The first item is valid, so this shows that one bad item refuses the whole list; the error
    // must quote that item.
    auto list = CidrList::Parse({"127.0.0.1", bad});
    ASSERT_FALSE(list.ok()) << bad;
    EXPECT_NE(list.error().text().find(std::string("\"") + bad + "\""), std::string::npos) << list.error().text();
  }
  auto all = CidrList::Parse({"0.0.0.0/0"});
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->Contains("203.0.113.9"));
  EXPECT_FALSE(all->Contains("2001:db8::1")) << "an IPv4 range never holds an IPv6 address";
  // An empty list is valid and matches nothing, so it does not mean "allow all".
  auto none = CidrList::Parse({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->Contains("127.0.0.1"));
  auto loopback = CidrList::Parse(vorn::utils::LoopbackRanges());
  ASSERT_TRUE(loopback.ok());
  EXPECT_TRUE(loopback->Contains("127.0.0.1") && loopback->Contains("::1"));
  EXPECT_FALSE(loopback->Contains("10.0.0.1"));
}
