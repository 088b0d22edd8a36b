// The locator's HTTP exchange with a control server, against the scripted
// control server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "pathwend-support.h"
#include "pathwend.h"

namespace {

using PW::HttpResMgr;
using PW::IPPair;

// Every test logs into a file of its own.
class PathwendHttpTest : public ::testing::Test {
 protected:
  // Level 6 lets the INFO notes into the log, so tests can find the "Try ..." and "Control server
  // response" lines.
  void SetUp() override {
    // The notes of progress ("Try ...") too.
    WriteFile(dir / "levels.debug", "pathwend_debug=6\n");
    Logger::Initialize(Logger::FILE_LOGGER, dir / "pathwend.log", dir / "levels.debug", 20);
  }
  // Destroy ends the logger so that the next test's Initialize opens its own file.
  void TearDown() override { Logger::Destroy(); }
  std::string Log() const { return ReadFile(dir / "pathwend.log"); }

  TempDir dir;
};

// ---- The client ---------------------------------------------------------------

TEST_F(PathwendHttpTest, NoClientWithoutAddressOrPort) {
  // MgrGet refuses an empty address and any port of 0 or below. Port 1 gives a manager even though
  // nothing listens there, so creating a manager does not connect.
  EXPECT_EQ(HttpResMgr::MgrGet("", 80, "Serv.php", 15), nullptr);
  EXPECT_EQ(HttpResMgr::MgrGet("127.0.0.1", 0, "Serv.php", 15), nullptr);
  EXPECT_EQ(HttpResMgr::MgrGet("127.0.0.1", -8, "Serv.php", 15), nullptr);
  HttpResMgr* mgr = HttpResMgr::MgrGet("127.0.0.1", 1, "Serv.php", 15);
  EXPECT_NE(mgr, nullptr);
  HttpResMgr::MgrFree(mgr);
  // MgrFree accepts a null manager.
  HttpResMgr::MgrFree(nullptr);
}

TEST_F(PathwendHttpTest, PostsTheBodyWithTheUserAgentToServPhp) {
  ControlServer server({"--reply", R"({"errno": 0, "x": "ü"})"});
  HttpResMgr* mgr = HttpResMgr::MgrGet("127.0.0.1", server.port(), "Serv.php", 15);
  ASSERT_NE(mgr, nullptr);
  // The server id holds quotes and non-ASCII text, so the body must reach the server byte for
  // byte.
  const std::string body = RequestBodyGet("srv \"7\" ü");
  Json::Value answer;
  EXPECT_EQ(mgr->ReqSnd(HttpResMgr::HA_POST, body, HttpResToJson, &answer), 0);
  HttpResMgr::MgrFree(mgr);
  EXPECT_EQ(answer["x"].asString(), "ü");

  Json::Value request;
  ASSERT_EQ(PW::JsonParse(server.Requests(), request), 0) << server.Requests();
  EXPECT_EQ(request["method"].asString(), "POST");
  EXPECT_EQ(request["path"].asString(), "/Serv.php");
  EXPECT_EQ(request["user_agent"].asString(), "Qarnivel/Bjlovydhq-1.0-2218");
  EXPECT_EQ(request["body"].asString(), body);
  EXPECT_NE(Log().find("[INFO] pathwend("), std::string::npos);
  // The reply text is logged at INFO level exactly as it arrived.
  EXPECT_NE(Log().find(R"(Control server response: {"errno": 0, "x": "ü"} ...)"),
            std::string::npos)
      << Log();
}

TEST_F(PathwendHttpTest, RequestBodyIsStyledJsonInKeyOrder) {
  // The body is styled JSON with a three-space indent and keys in alphabetical order, ending with
  // a newline.
  EXPECT_EQ(RequestBodyGet("HV-01"),
            "{\n"
            "   \"command\" : \"request_tunnel\",\n"
            "   \"id\" : \"bjlovydhq\",\n"
            "   \"serverID\" : \"HV-01\",\n"
            "   \"version\" : 1\n"
            "}\n");
  // A server ID with quotes and non-ASCII text survives the trip.
  Json::Value parsed;
  ASSERT_EQ(PW::JsonParse(RequestBodyGet("a\"b\\c ü\n"), parsed), 0);
  EXPECT_EQ(parsed["serverID"].asString(), "a\"b\\c ü\n");
  EXPECT_EQ(parsed["version"].asInt(), 1);
}

TEST_F(PathwendHttpTest, EmptyReplyReachesCallbackAsEmptyText) {
  ControlServer server({"--empty"});
  HttpResMgr* mgr = HttpResMgr::MgrGet("127.0.0.1", server.port(), "Serv.php", 15);
  std::string seen = "unset";
  auto cb = [](const char* reply, void* arg) {
    *static_cast<std::string*>(arg) = reply ? reply : "(null)";
    return 0;
  };
  // An empty reply reaches the callback as "" and never as null.
  EXPECT_EQ(mgr->ReqSnd(HttpResMgr::HA_POST, "{}", cb, &seen), 0);
  EXPECT_EQ(seen, "");
  Json::Value answer;
  // HttpResToJson fails on "", and a failing callback makes ReqSnd return -3.
  EXPECT_EQ(mgr->ReqSnd(HttpResMgr::HA_POST, "{}", HttpResToJson, &answer), -3);
  HttpResMgr::MgrFree(mgr);
}

TEST_F(PathwendHttpTest, TransferFailuresGiveMinusTwo) {
  ControlServer silent({"--silent"});
  // The last argument bounds the wait. With 1, the silent server makes the call fail within 5
  // seconds instead of hanging.
  HttpResMgr* mgr = HttpResMgr::MgrGet("127.0.0.1", silent.port(), "Serv.php", 1);
  Json::Value answer;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mgr->ReqSnd(HttpResMgr::HA_POST, "{}", HttpResToJson, &answer), -2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  HttpResMgr::MgrFree(mgr);

  mgr = HttpResMgr::MgrGet("127.0.0.1", ClosedLoopbackPort(), "Serv.php", 5);
  // A refused connection is a transfer failure too, giving -2.
  EXPECT_EQ(mgr->ReqSnd(HttpResMgr::HA_POST, "{}", HttpResToJson, &answer), -2);
  HttpResMgr::MgrFree(mgr);
}

TEST_F(PathwendHttpTest, LargeReplyIsKeptAndOversizedReplyAborts) {
  ControlServer large({"--big", "600000"});
  HttpResMgr* mgr = HttpResMgr::MgrGet("127.0.0.1", large.port(), "Serv.php", 15);
  Json::Value answer;
  EXPECT_EQ(mgr->ReqSnd(HttpResMgr::HA_POST, "{}", HttpResToJson, &answer), 0);
  EXPECT_EQ(answer["pad"].asString().size(), 600000u - 20u);
  HttpResMgr::MgrFree(mgr);

  // A reply beyond kMaxReplyBytes aborts the transfer, which ReqSnd reports as -2 and not as a
  // parse failure.
  ControlServer huge({"--big", std::to_string(PW::kMaxReplyBytes + 10)});
  mgr = HttpResMgr::MgrGet("127.0.0.1", huge.port(), "Serv.php", 15);
  EXPECT_EQ(mgr->ReqSnd(HttpResMgr::HA_POST, "{}", HttpResToJson, &answer), -2);
  HttpResMgr::MgrFree(mgr);
}

TEST(PathwendReplyBuffer, GrowsAndKeepsTheTerminator) {
  struct Step {
    size_t piece;
    size_t size_after;
  };
  // The buffer starts at 512 bytes and grows when length + piece + 1 exceeds its size. It doubles,
  // unless that is still too small, in which case it grows to exactly length + piece + 1. For
  // example, 500 then 3000 needs 3501, which is above 1024, so the size becomes 3501. With 511
  // then 1, the first piece fits exactly (511 + 1 = 512), and the second needs 513, so the buffer
  // doubles to 1024.
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"first piece allocates 512", {{10, 512}}},
      {"exact fit needs room for the NUL", {{511, 512}, {1, 1024}}},
      {"doubling", {{400, 512}, {200, 1024}, {500, 2048}}},
      {"piece beyond twice the buffer", {{500, 512}, {3000, 3501}}},
      {"large first piece", {{5000, 5001}}},
      {"empty piece", {{0, 512}, {0, 512}}},
  };
  for (const Row& row : rows) {
    PW::CharStream cs;
    std::string expected;
    char fill = 'a';
    for (const Step& step : row.steps) {
      const std::string piece(step.piece, fill++);
      EXPECT_EQ(PW::write_char_stream(const_cast<char*>(piece.data()), 1, piece.size(), &cs),
                piece.size())
          << row.name;
      expected += piece;
      EXPECT_EQ(cs.size, step.size_after) << row.name;
      ASSERT_NE(cs.data, nullptr) << row.name;
      // Length stays below size, so there is always room for the NUL and data reads as a C string.
      EXPECT_LT(cs.length, cs.size) << row.name;
      EXPECT_EQ(std::string(cs.data), expected) << row.name;
    }
    std::free(cs.data);
  }
}

TEST(PathwendReplyBuffer, RefusesOversizedOrWrappingPieces) {
  PW::CharStream cs;
  std::string piece(100, 'x');
  ASSERT_EQ(PW::write_char_stream(piece.data(), 1, piece.size(), &cs), 100u);
  // A piece whose size times count wraps around.
  EXPECT_EQ(PW::write_char_stream(piece.data(), size_t(1) << 40, size_t(1) << 40, &cs), 0u);
  EXPECT_EQ(cs.data, nullptr);
  EXPECT_EQ(cs.length, 0u);

  std::string big(PW::kMaxReplyBytes / 2, 'y');
  // The stream starts again from empty. The first half of the limit is accepted, and the second
  // half, which brings the total to the limit, is refused and drops the buffer.
  ASSERT_EQ(PW::write_char_stream(big.data(), 1, big.size(), &cs), big.size());
  EXPECT_EQ(PW::write_char_stream(big.data(), 1, big.size(), &cs), 0u);
  EXPECT_EQ(cs.data, nullptr);
  // A null stream takes nothing.
  EXPECT_EQ(PW::write_char_stream(big.data(), 1, 1, nullptr), 0u);
}

TEST(PathwendReplyParse, NullOrBadTextFailsWithoutThrowing) {
  Json::Value v;
  // A null text, a null output, empty text, text that is not JSON and nesting that is too deep,
  // whether closed or not, all give -1 instead of throwing.
  EXPECT_EQ(HttpResToJson(nullptr, &v), -1);
  EXPECT_EQ(HttpResToJson("{}", nullptr), -1);
  EXPECT_EQ(HttpResToJson("", &v), -1);
  EXPECT_EQ(HttpResToJson("<html>", &v), -1);
  const std::string deep(50000, '[');
  EXPECT_EQ(HttpResToJson(deep.c_str(), &v), -1);
  const std::string deep_closed = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(HttpResToJson(deep_closed.c_str(), &v), -1);
  // Comments are accepted before the JSON.
  EXPECT_EQ(HttpResToJson("/* note */ {\"errno\": 0}", &v), 0);
  EXPECT_EQ(v["errno"].asInt(), 0);
}

// ---- The control-server loop -------------------------------------------------

struct AnswerCase {
  const char* name;
  // ret is what CtrlServAsk returns, code is the result code it sets, and log is a line it must
  // have written.
  std::vector<std::string> script;  // control-server arguments
  int ret;
  int code;
  const char* log;  // a line the loop must have logged
};

// Test names show the row, not its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class CtrlServAnswerTest : public PathwendHttpTest,
                           public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CtrlServAnswerTest, ClassifiesTheAnswer) {
  const AnswerCase& c = GetParam();
  ControlServer server(c.script);
  Json::Value answer;
  HttpResMgr* mgr = nullptr;
  int code = PW_RET_OK;
  const std::vector<IPPair> servers = {IPPair("127.0.0.1", server.port())};
  // One control server and a 2-second timeout. mgr is handed back only on success, which is
  // checked on the next lines.
  EXPECT_EQ(CtrlServAsk(servers, RequestBodyGet("id"), answer, mgr, code, 2), c.ret);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(mgr != nullptr, c.ret == 0);
  HttpResMgr::MgrFree(mgr);
  const std::string try_line = "Try control server 127.0.0.1 ...";
  EXPECT_NE(Log().find(try_line), std::string::npos) << Log();
  EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
}

// A reply that fails in transfer or parsing (empty, not JSON, too deep, silent) is logged as a
// send failure.
const char* const kSendFailed = "Failed to send request to control server 127.0.0.1:";
// A reply that is valid JSON but has no integer errno is logged as no response. A non-zero integer
// errno is logged with its number, and only 4 gives the invalid-id code.
const char* const kNoResponse = "There is no response from control server!";

INSTANTIATE_TEST_SUITE_P(
    Table, CtrlServAnswerTest,
    ::testing::Values(
        AnswerCase{"ErrnoZero", {"--reply", R"({"errno": 0, "server": {}})"}, 0, PW_RET_OK,
                   R"(Control server response: {"errno": 0, "server": {}} ...)"},
        AnswerCase{"ErrnoFour", {"--reply", R"({"errno": 4})"}, -3, PW_RET_INVALIDID,
                   "Incorrect response from control server (4)!"},
        AnswerCase{"ErrnoSeven", {"--reply", R"({"errno": 7})"}, -3, PW_RET_CTRLSERVERR,
                   "Incorrect response from control server (7)!"},
        AnswerCase{"EmptyObject", {"--reply", "{}"}, -3, PW_RET_CTRLSERVERR, kNoResponse},
        AnswerCase{"ErrnoAsText", {"--reply", R"({"errno": "0"})"}, -3, PW_RET_CTRLSERVERR,
                   kNoResponse},
        AnswerCase{"ErrnoNull", {"--reply", R"({"errno": null})"}, -3, PW_RET_CTRLSERVERR,
                   kNoResponse},
        AnswerCase{"ErrnoFraction", {"--reply", R"({"errno": 0.5})"}, -3, PW_RET_CTRLSERVERR,
                   kNoResponse},
        AnswerCase{"ErrnoOutOfRange", {"--reply", R"({"errno": 1e30})"}, -3, PW_RET_CTRLSERVERR,
                   kNoResponse},
        AnswerCase{"ErrnoAsObject", {"--reply", R"({"errno": {"n": 0}})"}, -3,
                   PW_RET_CTRLSERVERR, kNoResponse},
        AnswerCase{"ArrayAnswer", {"--reply", "[1]"}, -3, PW_RET_CTRLSERVERR, kNoResponse},
        AnswerCase{"NumberAnswer", {"--reply", "0"}, -3, PW_RET_CTRLSERVERR, kNoResponse},
        AnswerCase{"EmptyBody", {"--empty"}, -3, PW_RET_CTRLSERVERR, kSendFailed},
        AnswerCase{"NotJson", {"--reply", "<html>busy</html>"}, -3, PW_RET_CTRLSERVERR,
                   kSendFailed},
        AnswerCase{"NestedTooDeep", {"--reply", std::string(20000, '[')}, -3, PW_RET_CTRLSERVERR,
                   kSendFailed},
        AnswerCase{"Silence", {"--silent"}, -3, PW_RET_CTRLSERVERR, kSendFailed}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The code comes from the first server that fails. If the unreachable server comes first, the code
// is CTRLSERVERR even though an invalid-id answer follows.
TEST_F(PathwendHttpTest, FirstFailingServerDecidesTheCode) {
  ControlServer invalid({"--reply", R"({"errno": 4})"});
  ControlServer other({"--reply", R"({"errno": 7})"});
  struct Row {
    const char* name;
    std::vector<IPPair> servers;
    int code;
  } rows[] = {
      {"invalid id then unreachable",
       {IPPair("127.0.0.1", invalid.port()), IPPair("127.0.0.1", ClosedLoopbackPort())},
       PW_RET_INVALIDID},
      {"unreachable then invalid id",
       {IPPair("127.0.0.1", ClosedLoopbackPort()), IPPair("127.0.0.1", invalid.port())},
       PW_RET_CTRLSERVERR},
      {"invalid id then errno 7",
       {IPPair("127.0.0.1", invalid.port()), IPPair("127.0.0.1", other.port())},
       PW_RET_INVALIDID},
  };
  for (const Row& row : rows) {
    Json::Value answer;
    HttpResMgr* mgr = nullptr;
    int code = PW_RET_OK;
    EXPECT_EQ(CtrlServAsk(row.servers, "{}", answer, mgr, code, 5), -3) << row.name;
    EXPECT_EQ(code, row.code) << row.name;
    // On failure no manager is handed back, so there is nothing to free.
    EXPECT_EQ(mgr, nullptr) << row.name;
  }
}

TEST_F(PathwendHttpTest, LaterServerAnswersAfterFailures) {
  ControlServer bad({"--reply", "{}"});
  ControlServer good({"--reply", R"({"errno": 0, "tag": "good"})"});
  const std::vector<IPPair> servers = {IPPair("127.0.0.1", ClosedLoopbackPort()),
                                       IPPair("127.0.0.1", bad.port()),
                                       IPPair("127.0.0.1", good.port())};
  Json::Value answer;
  HttpResMgr* mgr = nullptr;
  int code = PW_RET_OK;
  // The loop goes past a refused server and an answer without errno, and stops at the first answer
  // with errno 0.
  EXPECT_EQ(CtrlServAsk(servers, "{}", answer, mgr, code, 5), 0);
  ASSERT_NE(mgr, nullptr);
  HttpResMgr::MgrFree(mgr);
  EXPECT_EQ(answer["tag"].asString(), "good");
}

TEST_F(PathwendHttpTest, ServerWithoutPortStopsTheLoop) {
  ControlServer good({"--reply", R"({"errno": 0})"});
  // The entry with port 0 gets no manager, which stops the loop with -2 and the system-error code,
  // so the good server after it is never asked.
  const std::vector<IPPair> servers = {IPPair("127.0.0.1", ClosedLoopbackPort()),
                                       IPPair("127.0.0.1", 0),
                                       IPPair("127.0.0.1", good.port())};
  Json::Value answer;
  HttpResMgr* mgr = nullptr;
  int code = PW_RET_OK;
  EXPECT_EQ(CtrlServAsk(servers, "{}", answer, mgr, code, 5), -2);
  EXPECT_EQ(code, PW_RET_SYSTEMERR);
  EXPECT_EQ(mgr, nullptr);
  EXPECT_EQ(good.Requests(), "");
  EXPECT_NE(Log().find("[ERROR] pathwend("), std::string::npos);
  EXPECT_NE(Log().find("Failed to get http manager!"), std::string::npos) << Log();
}

}  // namespace
