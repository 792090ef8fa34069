/*
 * Checks which header fields may pass through the proxy and which belong to a single connection.
 * ConnectionListed splits a Connection value into names, IsHopByHop compares a name with the fixed
 * set and with that list, and ForwardedRequestFields applies both rules to build the fields sent
 * upstream.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/hop_by_hop.hpp"

using namespace vorn::http;

TEST(HopByHopTest, ConnectionListsNamesWithoutBlanksOrEmptyItems) {
  EXPECT_EQ(ConnectionListed(" close ,X-A,, x-b\t"), (std::vector<std::string>{"close", "X-A", "x-b"}));
  EXPECT_TRUE(ConnectionListed("").empty());
  EXPECT_TRUE(ConnectionListed(" , ").empty());
}

// The fixed hop-by-hop names and the listed ones, whatever their case; nothing else.
TEST(HopByHopTest, FixedAndListedNamesStayOnTheirHop) {
  // With an empty list only the fixed names can match, so the two loops below test that set by
  // itself.
  const std::vector<std::string> none;
  for (const char* name : {"Connection", "proxy-connection", "KEEP-ALIVE", "Proxy-Authenticate",
                           "Proxy-Authorization", "te", "Trailer", "transfer-encoding", "Upgrade"}) {
    EXPECT_TRUE(IsHopByHop(name, none)) << name;
  }
  // Tee and Upgrades run one letter past te and Upgrade, which shows that whole names are compared
  // and not their beginnings.
  for (const char* name : {"Host", "Content-Length", "Authorization", "X-Forwarded-For", "Tee", "Upgrades", ""}) {
    EXPECT_FALSE(IsHopByHop(name, none)) << name;
  }
  const auto listed = ConnectionListed("close, X-Private");
  EXPECT_TRUE(IsHopByHop("x-private", listed));
  EXPECT_TRUE(IsHopByHop("Close", listed));
  EXPECT_FALSE(IsHopByHop("X-Private-2", listed));
}

// What goes upstream: the client's fields in order, less the hop-by-hop ones, those the
// Connection header lists, and Host, Content-Length and Expect; the forwarded-for chain
// gathered into one field, last, with the peer appended.
TEST(HopByHopTest, ForwardedRequestKeepsEndToEndFieldsInOrder) {
  Headers in;
  const std::vector<Headers::Field> sent = {
      {"Host", "svc:8080"},          {"X-Forwarded-For", "10.0.0.1"},
      {"Accept", "application/json"}, {"Connection", "keep-alive, X-Hop"},
      {"x-hop", "1"},                 {"Keep-Alive", "timeout=5"},
      {"content-length", "3"},        {"Expect", "100-continue"},
      {"TE", "trailers"},             {"x-forwarded-for", "10.0.0.2, 10.0.0.3"},
      {"Authorization", "Bearer t"},  {"Accept", "text/plain"},
  };
  for (const auto& [name, value] : sent) in.Add(name, value);
  const std::vector<Headers::Field> want = {
      {"Accept", "application/json"},
      {"Authorization", "Bearer t"},
      {"Accept", "text/plain"},
      {"X-Forwarded-For", "10.0.0.1, 10.0.0.2, 10.0.0.3, 192.0.2.7"},
  };
  EXPECT_EQ(ForwardedRequestFields(in, "192.0.2.7"), want);
}

TEST(HopByHopTest, ForwardedForComesFromThePeerAloneOrNotAtAll) {
  Headers in;
  in.Add("Accept", "*/*");
  EXPECT_EQ(ForwardedRequestFields(in, "127.0.0.1"),
            (std::vector<Headers::Field>{{"Accept", "*/*"}, {"X-Forwarded-For", "127.0.0.1"}}));
  // With no peer address nothing is appended: the field is left out if there was no chain, and an
  // existing chain goes on unchanged.
  EXPECT_EQ(ForwardedRequestFields(in, ""), (std::vector<Headers::Field>{{"Accept", "*/*"}}));
  Headers chain;
  chain.Add("X-Forwarded-For", "10.9.8.7");
  EXPECT_EQ(ForwardedRequestFields(chain, ""), (std::vector<Headers::Field>{{"X-Forwarded-For", "10.9.8.7"}}));
}
