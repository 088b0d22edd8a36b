#ifndef QARN_RS_API_H
#define QARN_RS_API_H

#include <cstdint>
#include <string>

// Content operations of the sync engines over librsync and Nettle. Paths are
// wide, NUL-terminated local paths; inputs must be regular files (a FIFO,
// socket or device is refused, never read). Each returns 0 or -1 (unless said
// otherwise) and closes every file it opened. Thread-safe: no shared state.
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

// What RSPrepareUpload gives when signature file `sig` cannot be opened or
// is not a whole signature: the caller makes a whole copy instead.
constexpr int kRsBadSignature = -2;

// Everything an upload of `newfile` needs, from one read of it: the delta
// against signature file `sig` written to `content` (with `sig` null or
// empty, a whole copy of the file), the file's new signature written to
// `new_sig`, and the MD4 of exactly the bytes read into `digest` with their
// count in `*size`. The outputs are byte for byte what RSCalcDelta (or a
// copy), RSCalcSign and RSCalcMD4 give for those bytes, so a `digest` equal
// to one taken before proves the outputs describe that content.
// Returns 0; kRsBadSignature when `sig` cannot be loaded (nothing written);
// -1 for any other failure, e.g. an input that is not a regular file or an
// output that cannot be written (the outputs' content is then undefined).
// A file larger than 64 KiB is worked on by two threads of its own beside
// the caller's, both ended before it returns.
// `stable`: the caller proves afterwards that the file did not change from
// before the call until after it returned (by its stamp). Against a
// signature of ours, the new signature's sums of the blocks the delta copies
// whole from the old file are then the old signature's (the delta found
// them equal), and only the other blocks are read again and hashed, instead
// of hashing every block during the read.
int RSPrepareUpload(const wchar_t* sig, const wchar_t* newfile, const wchar_t* content, const wchar_t* new_sig,
                    unsigned char digest[16], uint64_t* size, bool stable = false);

// What the in-memory RSPrepareUpload gives when the content would be larger
// than its limit: the read stopped there, `content` holds no more than the
// limit.
constexpr int kRsTooLarge = -3;

// RSPrepareUpload with the content (the delta or the copy) kept in `content`
// instead of a file, for a file small enough to hold in memory: at most
// `limit` bytes of it. Content that would be larger (the file grew while it
// was read, a delta larger than the file) ends the work with kRsTooLarge.
int RSPrepareUpload(const wchar_t* sig, const wchar_t* newfile, std::string& content, size_t limit,
                    const wchar_t* new_sig, unsigned char digest[16], uint64_t* size);

// `delta` applied to `basis`, the result written to `newfile`. A corrupt
// delta gives -1.
int RSPatchFile(const wchar_t* basis, const wchar_t* delta, const wchar_t* newfile);
// The same, also giving the MD4 of the result and its size, taken as it is
// written (no second read of it).
int RSPatchFile(const wchar_t* basis, const wchar_t* delta, const wchar_t* newfile, unsigned char digest[16],
                uint64_t* size);

#endif
