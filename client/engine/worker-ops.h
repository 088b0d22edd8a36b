#ifndef QARN_WORKER_OPS_H
#define QARN_WORKER_OPS_H

#include "file-event-db.h"
#include "file-op.h"
#include "qarn-types.h"
#include "utility.h"

// Content routines shared by the workers of every protocol version. Each
// takes the worker's log name ("worker", "worker-v2", "worker-v3") for its
// messages, logged under "worker_debug". They run on the calling thread and
// share no state.

// The MD4 of the file as 32 lower-case hexadecimal characters. 0, or -1
// with `hash` untouched.
int CalculateMD4(const qarnstring& path, qarnstring& hash, const wchar_t* worker = L"worker");

// The 32 lower-case hexadecimal digits of an MD4 digest.
qarnstring HexDigest(const unsigned char digest[16]);

// 0 when the file's MD4 equals `expected` exactly (case counts), else -1; a
// hash that cannot be computed never matches.
int FileIntegrityCheck(const qarnstring& path, const qarnstring& expected, const wchar_t* worker = L"worker");

// Writes the signature of `path` to the name `sig` reserved.
int CalculateSignature(const qarnstring& path, const TempFile& sig, const wchar_t* worker = L"worker");

// Writes the delta of `path` against signature file `sig_path` to the name
// `delta` reserved. -1 (with a note) when no delta can be made, e.g. the
// stored signature is missing or corrupt: see CalculateDeltaOrCopy.
int CalculateDelta(const qarnstring& sig_path, const qarnstring& path, const TempFile& delta,
                   const wchar_t* worker = L"worker");

// The content to upload: a delta against `sig_path` when one is given and
// can be made, else a whole copy of the file. `content` must be a fresh
// TempFile; it is reserved here. `is_delta` tells which was made. 0, or -1
// when neither could be made.
int CalculateDeltaOrCopy(const qarnstring& sig_path, const qarnstring& path, TempFile& content, bool& is_delta,
                         const wchar_t* worker = L"worker");

// True when the local path differs from what the record says: a change of
// kind, size or time, or (with a non-empty `hash` of the current content) a
// different content hash. Existence is the caller's test.
bool LocallyModified(const FILE_INFO& cur, const ClientFileEventInfo& rec, const qarnstring& hash,
                     const wchar_t* worker = L"worker");

// True when `cur` was written so close to the moment its record `rec` was
// made that a later change within the same second would not show in size
// and time: the cheap check must not be trusted then, the content hash
// decides. A failed attempt retried later, or an event that waited in the
// queue, is judged the same as one handled at once.
bool RacilyClean(const FILE_INFO& cur, const ClientFileEventInfo& rec);

// Records the server's version of an object: `record` (built from the
// server's description), with `sig`'s reserved path as its signature path
// when `sig` holds one. On success the signature file is made permanent and
// `superseded` (the signature file the path's previous record named; empty
// for none) is deleted unless the new record still names it; on failure
// nothing is deleted but the new signature, which stays temporary and goes
// with its last owner. 0 or -1.
int CommitDatabase(ClientFileEventInfo record, TempFile& sig, const wchar_t* worker = L"worker",
                   const qarnstring& superseded = qarnstring());

#endif
