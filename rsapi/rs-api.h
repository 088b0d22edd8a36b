#ifndef QARN_RS_API_H
#define QARN_RS_API_H

#include <cstdint>

// Content operations of the sync engines over librsync and Nettle. Paths are
// wide, NUL-terminated local paths; inputs must be regular files (a FIFO,
// socket or device is refused, never read). Each returns 0 or -1 and closes
// every file it opened. Thread-safe: no shared state.
//
// Formats: signatures and deltas are librsync's own streams, made and read
// unchanged. A signature uses MD4 strong sums of 8 bytes over blocks of 2048
// bytes with the classic rolling sum (magic 0x72730136), the same file as
// `rdiff -H md4 -R rollsum -b 2048 -S 8 signature`.

constexpr int kRsBlockLength = 2048;
constexpr int kRsStrongLength = 8;

// MD4 (RFC 1320) of the whole file into `digest`.
int RSCalcMD4(const wchar_t* path, unsigned char digest[16]);

// Signature of `basis` written to `sig`.
int RSCalcSign(const wchar_t* basis, const wchar_t* sig);

// Delta of `newfile` against signature file `sig`, written to `delta`. An
// empty or corrupt signature gives -1.
int RSCalcDelta(const wchar_t* sig, const wchar_t* newfile, const wchar_t* delta);

// `delta` applied to `basis`, the result written to `newfile`. A corrupt
// delta gives -1.
int RSPatchFile(const wchar_t* basis, const wchar_t* delta, const wchar_t* newfile);

#endif
