/*
 * Turns a host name into IPv4 addresses as dotted text through getaddrinfo, and reads the local
 * zone's standard offset through tzset and the C library's timezone value.
 */
#include "host-lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>

int ResolveIPv4(const std::string& name, std::vector<std::string>& addresses) {
  if (name.empty()) return -1;
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* found = nullptr;
  // On failure nothing is appended, and no result list exists to free.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return -2;
  for (const struct addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
    char text[INET_ADDRSTRLEN];
    // Entries are appended, so earlier contents of `addresses` stay in front.
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  return 0;
}

int StandardUtcOffsetMinutes(int& minutes) {
  tzset();
  // `timezone` holds the standard offset in seconds west of UTC, whatever
  // daylight saving is in force now.
  minutes = static_cast<int>(-timezone / 60);
  return 0;
}
