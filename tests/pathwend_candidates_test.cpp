// The candidate list built from a control server's answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pathwend-support.h"
#include "pathwend.h"

namespace {

using PW::IPPair;

// One row of the table: the control server's answer as text, the candidate list expected from it
// in order, and the id expected afterwards.
struct CandidateCase {
  const char* name;
  const char* answer;
  std::vector<IPPair> expected;
  const char* servID;  // expected after the call; it starts as "cmdline"
};

// Test names show the row, not its bytes.
void PrintTo(const CandidateCase& c, std::ostream* os) { *os << c.name; }

class CandidateListTest : public ::testing::TestWithParam<CandidateCase> {};

// Every row, even one with members of the wrong type, must return 0. Only the list and the id
// differ.
TEST_P(CandidateListTest, BuildsTheList) {
  const CandidateCase& c = GetParam();
  Json::Value answer;
  ASSERT_EQ(PW::JsonParse(c.answer, answer), 0) << c.answer;
  std::vector<IPPair> list;
  // Starting the id at "cmdline" shows what the call did to it. It is kept when there is no server
  // object, and set to "" when the server object has no text id.
  std::string id = "cmdline";
  EXPECT_EQ(IPListGet(answer, list, id), 0);
  EXPECT_EQ(list, c.expected);
  EXPECT_EQ(id, c.servID);
}

// Short aliases for the candidate kinds, used in the rows below.
const int L = PW::LAN, W = PW::WAN, Z = PW::Zentrabind;

// The list is built in this order: interfaces as LAN with "port", the external address as WAN with
// "ext_port", then the relay as Zentrabind with "relay_port". Without a service object the port is
// 6690 and there is no relay. Interface names starting with "ppp", in any case, are skipped, while
// "pp" and "bppp" are kept. An entry with the same address and port appears only once.
INSTANTIATE_TEST_SUITE_P(
    Table, CandidateListTest,
    ::testing::Values(
        CandidateCase{"AllSourcesInOrder",
                      R"({"errno": 0,
                          "service": {"port": 7001, "ext_port": 7002,
                                      "relay_ip": "127.0.0.9", "relay_port": 7003},
                          "server": {"serverID": "HV-1",
                                     "interface": [{"ip": "127.0.0.2", "name": "eth0"},
                                                   {"ip": "127.0.0.3", "name": "eth1"}],
                                     "external": {"ip": "127.0.0.4"}}})",
                      {IPPair("127.0.0.2", 7001, L), IPPair("127.0.0.3", 7001, L),
                       IPPair("127.0.0.4", 7002, W), IPPair("127.0.0.9", 7003, Z)},
                      "HV-1"},
        CandidateCase{"NoServiceUses6690AndNoRelay",
                      R"({"server": {"serverID": "s",
                                     "interface": [{"ip": "127.0.0.2", "name": "eth0"}],
                                     "external": {"ip": "127.0.0.4"}}})",
                      {IPPair("127.0.0.2", 6690, L), IPPair("127.0.0.4", 6690, W)}, "s"},
        CandidateCase{"PppInterfacesSkipped",
                      R"({"server": {"interface": [{"ip": "127.0.0.2", "name": "PPP0"},
                                                   {"ip": "127.0.0.3", "name": "ppp_vpn"},
                                                   {"ip": "127.0.0.4", "name": "pp"},
                                                   {"ip": "127.0.0.5", "name": "eth0"},
                                                   {"ip": "127.0.0.6", "name": "bppp"}]}})",
                      {IPPair("127.0.0.4", 6690, L), IPPair("127.0.0.5", 6690, L),
                       IPPair("127.0.0.6", 6690, L)},
                      ""},
        CandidateCase{"SameAddressAndPortOnce",
                      R"({"server": {"interface": [{"ip": "127.0.0.2", "name": "eth0"},
                                                   {"ip": "127.0.0.2", "name": "eth1"}],
                                     "external": {"ip": "127.0.0.2"}}})",
                      {IPPair("127.0.0.2", 6690, L)}, ""},
        CandidateCase{"SameAddressOtherPortTwice",
                      R"({"service": {"port": 7001, "ext_port": 7002},
                          "server": {"interface": [{"ip": "127.0.0.2", "name": "eth0"}],
                                     "external": {"ip": "127.0.0.2"}}})",
                      {IPPair("127.0.0.2", 7001, L), IPPair("127.0.0.2", 7002, W)}, ""},
        CandidateCase{"RelayHostNameResolved",
                      R"({"service": {"relay_ip": "localhost", "relay_port": 7003}})",
                      {IPPair("127.0.0.1", 7003, Z)}, "cmdline"},
        CandidateCase{"NoServerKeepsTheId", R"({"errno": 0})", {}, "cmdline"},
        CandidateCase{"EmptyServerClearsTheId", R"({"server": {}})", {}, ""},
        // (Names that need DNS are never used here: tests stay on this machine.)
        CandidateCase{"EmptyAddressesAddNothing",
                      R"({"service": {"relay_ip": "", "relay_port": 1},
                          "server": {"interface": [{"ip": "", "name": "e"}, {"name": "e"}],
                                     "external": {}}})",
                      {}, ""},
        // Members of the wrong type read as missing and never abort.
        CandidateCase{"ServiceNotObject",
                      R"({"service": [7001], "server": {"interface": [{"ip": "127.0.0.2"}]}})",
                      {IPPair("127.0.0.2", 6690, L)}, ""},
        CandidateCase{"PortsAsTextReadAsZero",
                      R"({"service": {"port": "7001", "ext_port": 7002, "relay_ip": "127.0.0.9"},
                          "server": {"interface": [{"ip": "127.0.0.2"}],
                                     "external": {"ip": "127.0.0.4"}}})",
                      {IPPair("127.0.0.2", 0, L), IPPair("127.0.0.4", 7002, W),
                       IPPair("127.0.0.9", 0, Z)},
                      ""},
        CandidateCase{"ServerNotObject", R"({"server": "x"})", {}, "cmdline"},
        CandidateCase{"ServerIdNotText", R"({"server": {"serverID": 12}})", {}, ""},
        CandidateCase{"InterfaceIsObject",
                      R"({"server": {"interface": {"ip": "127.0.0.2", "name": "eth0"}}})", {},
                      ""},
        CandidateCase{"InterfaceElementsOfWrongType",
                      R"({"server": {"interface": [1, "127.0.0.2", [{"ip": "127.0.0.3"}],
                                                   {"ip": 5, "name": "eth0"},
                                                   {"ip": "127.0.0.4", "name": 7}]}})",
                      {IPPair("127.0.0.4", 6690, L)}, ""},
        CandidateCase{"ExternalIsText", R"({"server": {"external": "127.0.0.4"}})", {}, ""},
        CandidateCase{"RootIsArray", R"([{"server": {"external": {"ip": "127.0.0.4"}}}])", {},
                      "cmdline"}),
    [](const ::testing::TestParamInfo<CandidateCase>& info) {
      // The row name becomes the test name, so each name must be unique and a valid identifier.
      return std::string(info.param.name);
    });

TEST(CandidateList, DuplicateTestIgnoresTheMode) {
  const std::vector<IPPair> list = {IPPair("127.0.0.2", 6690, PW::LAN)};
  // Only the address and the port count. The same pair under another kind is a duplicate.
  EXPECT_TRUE(IsInIPList(list, IPPair("127.0.0.2", 6690, PW::Zentrabind)));
  EXPECT_FALSE(IsInIPList(list, IPPair("127.0.0.2", 6691, PW::LAN)));
  EXPECT_FALSE(IsInIPList(list, IPPair("127.0.0.20", 6690, PW::LAN)));
  EXPECT_FALSE(IsInIPList({}, IPPair("127.0.0.2", 6690, PW::LAN)));
}

TEST(CandidateList, ResolverResults) {
  std::vector<std::string> found = {"kept"};
  // An empty name fails and adds nothing.
  EXPECT_EQ(PW::IPResolve("", found), -1);
  EXPECT_EQ(PW::IPResolve("127.0.0.7", found), 0);
  EXPECT_EQ(PW::IPResolve("localhost", found), 0);
  // Results are appended after what the vector already held. A numeric address is added as it
  // stands, and "localhost" resolves to 127.0.0.1.
  EXPECT_EQ(found, (std::vector<std::string>{"kept", "127.0.0.7", "127.0.0.1"}));
}

}  // namespace
