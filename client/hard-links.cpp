/*
 * Finds the other names a hard-linked file has inside the watched folder. OthersOf stats the file,
 * then reuses the names kept for its device and inode in known_ only while Holds confirms the
 * count of names is unchanged and each kept name still stats to the same id. Otherwise Find walks
 * the folder again from the root and replaces the entry.
 */
#include "hard-links.h"

#include <algorithm>

#include "file-op.h"
#include "log.h"

namespace {

const wchar_t kComponent[] = L"detector_debug";

// Files of several names kept at once: a folder has few; past this many
// the oldest looks are simply found again.
constexpr size_t kKeptFiles = 256;

}  // namespace

HardLinks::HardLinks(qarnstring root, qarnstring skip) : root_(std::move(root)), skip_(std::move(skip)) {}

std::vector<qarnstring> HardLinks::OthersOf(const qarnstring& path) {
  FILE_STAMP stamp;
  if (FSStamp(root_ + path, stamp) != 0 || stamp.links < 2) return {};
  const Id id(stamp.dev, stamp.ino);
  auto found = known_.find(id);
  // The folder is walked again if the file is new, its kept names are stale, or `path` itself is
  // not among them.
  if (found == known_.end() || !Holds(found->second, id, stamp.links) ||
      std::find(found->second.paths.begin(), found->second.paths.end(), path) == found->second.paths.end()) {
    // Only a new id empties the whole map, and only once it holds kKeptFiles entries.
    if (found == known_.end() && known_.size() >= kKeptFiles) known_.clear();
    Names names;
    names.links = stamp.links;
    Find(qarnstring(), id, stamp.links, names.paths);
    found = known_.insert_or_assign(id, std::move(names)).first;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] detector-win(%d): '%s' has %d names in the folder\n",
                   __LINE__, path.c_str(), static_cast<int>(found->second.paths.size()));
  }
  std::vector<qarnstring> others;
  for (const qarnstring& p : found->second.paths) {
    if (p != path) others.push_back(p);
  }
  return others;
}

bool HardLinks::Holds(const Names& names, const Id& id, uint64_t links) const {
  if (names.links != links) return false;
  for (const qarnstring& p : names.paths) {
    FILE_STAMP stamp;
    if (FSStamp(root_ + p, stamp) != 0 || Id(stamp.dev, stamp.ino) != id) return false;
  }
  return true;
}

void HardLinks::Find(const qarnstring& dir, const Id& id, uint64_t links, std::vector<qarnstring>& found) const {
  DIR_HANDLE listing;
  FSOpenDir(root_ + dir, 1, listing);
  DIR_ENTRY entry;
  std::vector<qarnstring> folders;
  // Names outside the folder keep `found` below `links`, so such a file costs a walk of the whole
  // folder.
  while (found.size() < links && FSReadDir(listing, entry) > 0) {
    if (entry.name == L"." || entry.name == L"..") continue;
    if (dir.empty() && entry.name == skip_) continue;
    const qarnstring path = dir + L"/" + entry.name;
    if (entry.type == FT_DIR) {
      folders.push_back(path);
    } else if (entry.type == FT_FILE && entry.dev == id.first && entry.ino == id.second) {
      found.push_back(path);
    }
  }
  FSCloseDir(listing);
  // Subfolders are searched only after the listing is closed, so a single directory listing is
  // open at a time.
  for (const qarnstring& folder : folders) {
    if (found.size() >= links) break;
    Find(folder, id, links, found);
  }
}
