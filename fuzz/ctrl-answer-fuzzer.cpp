// Feeds arbitrary bytes as a control server's answer: the reply callback
// parses it, and the candidate list is drawn from it. Names are resolved by
// the stand-in of host-lookup-stand-in.cpp, which never asks the network.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz-support.h"
#include "pathwend.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value answer;
  const int rc = HttpResToJson(text.c_str(), &answer);
  Check(rc == 0 || rc == -1);
  if (rc != 0) return 0;
  int err = 0;
  (void)PW::JsonGetInt(answer, "errno", err);
  std::vector<PW::IPPair> list;
  std::string servID = "unchanged";
  Check(IPListGet(answer, list, servID) == 0);
  for (size_t i = 0; i < list.size(); ++i) {
    const PW::IPPair& p = list[i];
    Check(!p.ip.empty());
    Check(p.mode == PW::LAN || p.mode == PW::WAN || p.mode == PW::Zentrabind);
    // No address and port is listed twice.
    for (size_t j = 0; j < i; ++j) Check(!(list[j].ip == p.ip && list[j].port == p.port));
  }
  return 0;
}
