#include "host-lookup-stand-in.h"

#include <arpa/inet.h>

#include "host-lookup.h"

namespace fuzz {

int g_utc_offset_minutes = 0;

}  // namespace fuzz

// Only a dotted IPv4 address resolves (to itself); any other name fails as
// an unknown one would.
int ResolveIPv4(const std::string& name, std::vector<std::string>& addresses) {
  if (name.empty()) return -1;
  in_addr addr{};
  if (inet_pton(AF_INET, name.c_str(), &addr) != 1) return -2;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) return -2;
  addresses.emplace_back(text);
  return 0;
}

int StandardUtcOffsetMinutes(int& minutes) {
  minutes = fuzz::g_utc_offset_minutes;
  return 0;
}
