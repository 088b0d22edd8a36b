#ifndef QARN_EXCEP_LIST_H
#define QARN_EXCEP_LIST_H

#include <pthread.h>

#include <map>
#include <string>
#include <vector>

#include "event.h"
#include "qarn-types.h"

// The exception list: events that failed lastingly, kept across restarts in
// a text file ("excep.list" in the database folder), one record per path.
//
// File format, one record per line ended by LF, fields separated by one
// space:
//   <type> <flags> <sync id> <path in UTF-8, to the end of the line>
// e.g. "3 34 1205 /docs/a b.txt". The second and third numbers may be empty
// (read as 0). Records are written in path order, by UTF-16 code units.
// Size, time, hash and the new path of a rename are not stored.
//
// An ExcepList object belongs to one operation of one thread. The file is
// shared: add and erase hold the process-wide `mutex` from their read to the
// end of their write. That mutex is taken after the task manager's mutex.
class ExcepList {
 public:
  // Orders paths by UTF-16 code units, as the file's records are ordered.
  struct Utf16Less {
    bool operator()(const qarnstring& a, const qarnstring& b) const;
  };
  typedef std::map<qarnstring, Event, Utf16Less> Map;

  // Adds the file's records to `list` (a later record of a path replaces an
  // earlier one). A missing file adds nothing. A line that does not parse
  // (or is longer than 8191 bytes) is logged and skipped; the other records
  // are kept. 0, -1 when a line was skipped, -2 (logged) when the file
  // exists but cannot be read wholly: not a regular file (a FIFO is never
  // waited on, a link never followed), no permission, a read error.
  int read(const std::string& file);
  int read(const qarnstring& file);

  // Replaces the file with the records of `list`: a temporary file beside it
  // is written and renamed over it, so a failed write leaves the old file
  // whole. 0, or -1 (logged) when the file could not be written.
  int write(const std::string& file);
  int write(const qarnstring& file);

  // Under `mutex`: reads the file, stores `e` under its path, writes the
  // file. -1 (logged, nothing stored) for a path holding a line break, a
  // file that cannot be read (it is left as it is), or a failed write.
  static int add(const qarnstring& file, const Event& e);

  // Under `mutex`: reads the file, removes the record of `e`'s path if
  // there is one, writes the file. 0, or -1 when the file cannot be read
  // (it is left as it is) or the write failed.
  static int erase(const qarnstring& file, const Event& e);

  // add or erase of one event.
  struct Change {
    bool add;
    Event e;
  };
  // Under `mutex`: reads the file once, makes `changes` in order as add and
  // erase would, writes the file once (one disk sync for all). `results`
  // gets each change's result as add or erase would give it.
  static void apply(const qarnstring& file, const std::vector<Change>& changes, std::vector<int>& results);

  // Splits one line (without its LF) into an event. 0, or -1 when it is not
  // a record: numbers missing, out of range or not followed by one space,
  // a type that is no event type or a rename (whose new path is not
  // stored), or a path that does not name a place inside the watched
  // folder (no leading "/", or an empty, "." or ".." component).
  static int parse(const std::string& line, Event& e);

  Map::const_iterator begin() const { return list.begin(); }
  Map::const_iterator end() const { return list.end(); }

  static void lock() { pthread_mutex_lock(&mutex); }
  static void unlock() { pthread_mutex_unlock(&mutex); }

  Map list;
  static pthread_mutex_t mutex;
};

#endif
