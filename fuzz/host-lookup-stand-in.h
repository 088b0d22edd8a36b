// The fuzz targets' stand-in for the platform's name lookup: it answers
// from the text alone, so no input ever reaches a resolver.
#ifndef QARN_FUZZ_HOST_LOOKUP_STAND_IN_H
#define QARN_FUZZ_HOST_LOOKUP_STAND_IN_H

namespace fuzz {

// The standard offset that StandardUtcOffsetMinutes reports.
extern int g_utc_offset_minutes;

}  // namespace fuzz

#endif
