#ifndef QARN_HARD_LINKS_H
#define QARN_HARD_LINKS_H

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "qarn-types.h"

// The names one file has in the watched folder. A file with more than one
// name (hard links) changes under all of them at once, while the watcher
// reports only the name written: the other names are looked up here, so
// that each is queued as changed too and none goes out of step.
//
// The names of a file are found by one walk of the folder, then kept while
// the file's count of names stays the same and every kept name still names
// it; any other change (a name added, removed or moved) walks again at the
// next look. Names outside the folder are counted by the file system but
// never found: they are none of this folder's business. One owner, no lock.
class HardLinks {
 public:
  // `root`: the watched folder; `skip`: the name of an entry directly in it
  // that is never looked into (the working directory).
  HardLinks(qarnstring root, qarnstring skip);

  // The other names in the folder ("/a/b", as `path`) of the file at `path`;
  // empty for a file of one name, and when it cannot be examined.
  std::vector<qarnstring> OthersOf(const qarnstring& path);

 private:
  using Id = std::pair<uint64_t, uint64_t>;  // device, inode
  struct Names {
    uint64_t links = 0;             // the count of names when they were found
    std::vector<qarnstring> paths;  // every name found in the folder
  };
  // Still true of the file `id` with `links` names: every kept name names it.
  bool Holds(const Names& names, const Id& id, uint64_t links) const;
  // Walks `dir` ("" for the root) for the names of `id`, until `links` are found.
  void Find(const qarnstring& dir, const Id& id, uint64_t links, std::vector<qarnstring>& found) const;

  qarnstring root_;
  qarnstring skip_;
  std::map<Id, Names> known_;
};

#endif
