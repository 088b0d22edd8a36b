#ifndef QARN_WATCH_INFO_ROWS_H
#define QARN_WATCH_INFO_ROWS_H

#include <string>
#include <utility>
#include <vector>

// The rows (watchpath, daestatus) of the watch-info database at `path`, in
// the order written; empty when it cannot be read.
using WatchInfoRows = std::vector<std::pair<std::string, int>>;
WatchInfoRows ReadWatchInfoRows(const std::string& path);

#endif
