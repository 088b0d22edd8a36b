#ifndef QARN_PLATFORM_HOST_LOOKUP_H
#define QARN_PLATFORM_HOST_LOOKUP_H

#include <string>
#include <vector>

// Name and time-zone queries of the Linux platform layer, used by the server
// locator. Both may be called from any thread.

// Resolves `name` (a host name or a dotted IPv4 address) to IPv4 stream
// addresses and appends each as dotted text, in the resolver's order.
// 0; -1 for an empty name; -2 when resolution fails.
int ResolveIPv4(const std::string& name, std::vector<std::string>& addresses);

// The standard (non-daylight) offset of the local time zone in minutes east
// of UTC, as the TZ environment variable or the system's zone gives it.
// 0, or -1 when the zone cannot be read (`minutes` is then untouched).
int StandardUtcOffsetMinutes(int& minutes);

#endif
