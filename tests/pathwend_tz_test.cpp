// Control servers chosen by the time-zone file and the local offset.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pathwend-support.h"
#include "pw-utils.h"

namespace {

using PW::IPPair;

// Every case that finds no usable server expects exactly this one entry and no other.
const IPPair kBuiltIn(PW::kDefaultCtrlServHost, 80);

// serv_info with three servers a, b, c.
const std::string kInfo =
    R"("serv_info": {"a": {"ip": "127.0.0.11", "port": 8001},
                     "b": {"ip": "ctrl-b.example.invalid", "port": 8002},
                     "c": {"ip": "127.0.0.13", "port": 8003}})";

// Wraps a tz_map value together with the three-server serv_info into one root object.
std::string File(const std::string& tz_map) {
  return "{" + kInfo + R"(, "tz_map": )" + tz_map + "}";
}

struct TzCase {
  const char* name;
  const char* tz;  // POSIX TZ value: "UTC-8" is eight hours east
  std::string content;
  std::vector<IPPair> expected;
};

// Test names show the row, not its bytes.
void PrintTo(const TzCase& c, std::ostream* os) { *os << c.name; }

class TimeZoneFileTest : public ::testing::TestWithParam<TzCase> {};

TEST_P(TimeZoneFileTest, ChoosesControlServers) {
  const TzCase& c = GetParam();
  ScopedTZ tz(c.tz);
  TempDir dir;
  WriteFile(dir / "tz.conf", c.content);
  // The stale entry shows that the call replaces the list rather than appending to it; it returns
  // 0 even when it falls back.
  std::vector<IPPair> servers = {IPPair("stale", 1)};
  EXPECT_EQ(PW::QarnCtrlServIpGet(dir / "tz.conf", servers), 0);
  EXPECT_EQ(servers, c.expected);
}

// The servers kInfo defines; B's host name is kept as text and is not resolved.
const IPPair A("127.0.0.11", 8001), B("ctrl-b.example.invalid", 8002), C("127.0.0.13", 8003);

// The first range with lower ≤ offset ≤ upper decides, and its servers follow the order in serv,
// with unknown names skipped. If that range yields none, the built-in server is used rather than a
// later range. For example, "UTC-8" gives 480, so 0..479 misses and 0..480 gives B. Text bounds
// read as zero, so "0".."900" becomes 0..0, misses 480 and falls to the next range. A server whose
// ip and port have the wrong type reads as empty and 0, and one that is not an object is skipped.
// Very deep nesting falls back instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeZoneFileTest,
    ::testing::Values(
        TzCase{"WholeWorldTwoServersInServOrder", "UTC-8",
               File(R"([{"lower": -720, "upper": 840, "serv": ["b", "a"]}])"), {B, A}},
        TzCase{"OverlappingRangesFirstCounts", "UTC-8",
               File(R"([{"lower": 0, "upper": 600, "serv": ["c"]},
                        {"lower": 400, "upper": 500, "serv": ["a"]}])"), {C}},
        TzCase{"LaterRangeWhenFirstMisses", "UTC+5",
               File(R"([{"lower": 0, "upper": 600, "serv": ["c"]},
                        {"lower": -300, "upper": -1, "serv": ["a", "b"]}])"), {A, B}},
        TzCase{"OffsetEqualToUpperIncluded", "UTC-8",
               File(R"([{"lower": 0, "upper": 479, "serv": ["a"]},
                        {"lower": 0, "upper": 480, "serv": ["b"]}])"), {B}},
        TzCase{"OffsetEqualToLowerIncluded", "UTC-8",
               File(R"([{"lower": 481, "upper": 900, "serv": ["a"]},
                        {"lower": 480, "upper": 900, "serv": ["c"]}])"), {C}},
        TzCase{"NoRangeHoldsOffset", "UTC+5",
               File(R"([{"lower": 0, "upper": 840, "serv": ["a"]}])"), {kBuiltIn}},
        TzCase{"UnknownNamesSkipped", "UTC", File(R"([{"lower": 0, "upper": 0,
                                                       "serv": ["x", "c", "y"]}])"), {C}},
        TzCase{"OnlyUnknownNamesGiveBuiltIn", "UTC",
               File(R"([{"lower": -60, "upper": 60, "serv": ["x"]},
                        {"lower": -60, "upper": 60, "serv": ["a"]}])"), {kBuiltIn}},
        TzCase{"DaylightSavingUsesStandardOffset", "CET-1CEST,M3.5.0,M10.5.0/3",
               File(R"([{"lower": 120, "upper": 120, "serv": ["a"]},
                        {"lower": 60, "upper": 60, "serv": ["b"]}])"), {B}},
        TzCase{"CommentsAllowed", "UTC",
               "// control servers\n" + File(R"([{"lower": 0, "upper": 0, "serv": ["a"]}])"), {A}},
        TzCase{"NotJson", "UTC", "serv_info = a", {kBuiltIn}},
        TzCase{"EmptyFile", "UTC", "", {kBuiltIn}},
        TzCase{"RootIsArray", "UTC", "[1]", {kBuiltIn}},
        TzCase{"NoTzMap", "UTC", "{" + kInfo + "}", {kBuiltIn}},
        TzCase{"NoServInfo", "UTC", R"({"tz_map": [{"lower": 0, "upper": 0, "serv": ["a"]}]})",
               {kBuiltIn}},
        // Members of the wrong type read as missing and never abort.
        TzCase{"ServInfoIsArray", "UTC",
               R"({"serv_info": [1], "tz_map": [{"lower": 0, "upper": 0, "serv": ["a"]}]})",
               {kBuiltIn}},
        TzCase{"TzMapIsObject", "UTC", File(R"({"lower": 0, "upper": 0, "serv": ["a"]})"),
               {kBuiltIn}},
        TzCase{"RangeIsNoObject", "UTC",
               File(R"([7, "x", {"lower": 0, "upper": 0, "serv": ["a"]}])"), {A}},
        TzCase{"BoundsAsTextReadAsZero", "UTC-8",
               File(R"([{"lower": "0", "upper": "900", "serv": ["a"]},
                        {"lower": 0, "upper": 900, "serv": ["b"]}])"), {B}},
        TzCase{"MissingBoundsReadAsZero", "UTC", File(R"([{"serv": ["c"]}])"), {C}},
        TzCase{"ServIsObject", "UTC", File(R"([{"lower": 0, "upper": 0, "serv": {"a": 1}}])"),
               {kBuiltIn}},
        TzCase{"ServNamesNotText", "UTC",
               File(R"([{"lower": 0, "upper": 0, "serv": [1, ["a"], {"a": 1}, "c"]}])"), {C}},
        TzCase{"ServerFieldsOfWrongType", "UTC",
               R"({"serv_info": {"a": {"ip": 10, "port": "80"}, "b": "x"},
                   "tz_map": [{"lower": 0, "upper": 0, "serv": ["a", "b"]}]})",
               {IPPair("", 0)}},
        TzCase{"NestedTooDeep", "UTC", std::string(100000, '[') + std::string(100000, ']'),
               {kBuiltIn}}),
    [](const ::testing::TestParamInfo<TzCase>& info) { return std::string(info.param.name); });

// Both an empty path and a file that does not exist give the built-in server with result 0.
TEST(TimeZoneFile, EmptyOrMissingPathGivesBuiltInServer) {
  std::vector<IPPair> servers;
  EXPECT_EQ(PW::QarnCtrlServIpGet("", servers), 0);
  EXPECT_EQ(servers, std::vector<IPPair>{kBuiltIn});
  EXPECT_EQ(PW::QarnCtrlServIpGet("/nonexistent/tz.conf", servers), 0);
  EXPECT_EQ(servers, std::vector<IPPair>{kBuiltIn});
}

TEST(TimeZoneFile, BuiltInServerNeverLeavesTheMachine) {
  const std::string host = PW::kDefaultCtrlServHost;
  ASSERT_GE(host.size(), 8u);
  // ".invalid" is a reserved suffix that never resolves, so the fallback cannot reach a real host.
  EXPECT_EQ(host.substr(host.size() - 8), ".invalid");
  EXPECT_EQ(kBuiltIn.port, 80);
}

TEST(TimeZoneFile, OffsetIsMinutesEastOfUtcWithoutDaylightSaving) {
  struct Row {
    const char* tz;
    int minutes;
  } rows[] = {{"UTC", 0}, {"UTC-8", 480}, {"UTC+5", -300}, {"UTC-5:30", 330},
              {"CET-1CEST,M3.5.0,M10.5.0/3", 60}, {"EST5EDT,M3.2.0,M11.1.0", -300}};
  for (const Row& row : rows) {
    ScopedTZ tz(row.tz);
    // A value no row expects, so a call that never writes the offset is caught.
    int offset = 12345;
    EXPECT_EQ(PW::TimezoneGet(offset), 0) << row.tz;
    EXPECT_EQ(offset, row.minutes) << row.tz;
  }
}

}  // namespace
