/*
 * Builds an in-memory tree of directories and files whose names are interned in a shared
 * StringBuffer, and walks that tree backwards. StringBuffer keeps each distinct wide text once in
 * chunked storage, found through an open-addressed hash table, so equal names share one pointer
 * that stays put while the table and chunks grow. FileList owns its DirNode objects in a vector
 * whose index is a directory's id, with the root at 0, and splits paths at "/", making missing
 * directories on the way. The reverse_iterator yields entries with full paths, the greater name
 * first within a directory, and each directory after everything inside it.
 */
#include "file-list.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "log.h"

namespace {
const wchar_t* const kComponent = L"flist_debug";
}  // namespace

// ---- StringBuffer --------------------------------------------------------------

StringBuffer::StringBuffer() {
  chunk[0].capacity = kFirstChunk;
  chunk[0].data = new wchar_t[kFirstChunk];
  used = 1;
}

StringBuffer::~StringBuffer() {
  for (int i = 0; i < used; ++i) delete[] chunk[i].data;
}

namespace {
constexpr size_t kFirstSlots = 1024;
}  // namespace

void StringBuffer::Grow() {
  // The table starts at 1024 slots and then doubles, so its size is always a power of two and hash
  // & mask picks a slot. Only slots are re-placed; the texts stay where they are, so every String
  // handed out stays valid.
  std::vector<Slot> bigger(dic.empty() ? kFirstSlots : 2 * dic.size());
  const size_t mask = bigger.size() - 1;
  for (const Slot& s : dic) {
    if (!s.text) continue;
    size_t i = s.hash & mask;
    while (bigger[i].text) i = (i + 1) & mask;
    bigger[i] = s;
  }
  dic.swap(bigger);
}

int StringBuffer::insert(std::wstring_view text, String& out) {
  text = text.substr(0, text.find(L'\0'));  // what a C string of it holds
  const size_t hash = std::hash<std::wstring_view>()(text);
  // Keeps the table at most 70% full, so the probe loop below always meets an empty slot. With
  // 1024 slots, a call made while 716 are filled gives 7170 > 7168 and doubles the table, even if
  // the text turns out to be held already.
  if ((dic_filled + 1) * 10 > dic.size() * 7) Grow();
  const size_t mask = dic.size() - 1;
  size_t slot = hash & mask;
  // A hit returns the held pointer, so equal texts always share one address. The first empty slot
  // reached is where a new text goes.
  for (; dic[slot].text; slot = (slot + 1) & mask) {
    const wchar_t* held = dic[slot].text;
    // Equal texts: the same characters, and the held one ends there too.
    if (dic[slot].hash == hash && std::wcsncmp(held, text.data(), text.size()) == 0 && held[text.size()] == L'\0') {
      out.ptr = held;
      return 0;
    }
  }
  const size_t need = text.size() + 1;
  int target = -1;
  // First fit: the earliest chunk with room for the text and its NUL takes it, so space left in
  // older chunks is still used.
  for (int i = 0; i < used; ++i) {
    if (chunk[i].capacity - chunk[i].offset >= need) {
      target = i;
      break;
    }
  }
  if (target < 0) {
    // All kChunks are in use, so nothing is stored; texts already held are still found.
    if (used == kChunks) return -1;
    // The new chunk doubles the larger of the last chunk's size and the need (last 4096, need 10
    // gives 8192), so a text longer than any chunk still fits.
    const size_t capacity = 2 * std::max(chunk[used - 1].capacity, need);
    chunk[used].capacity = capacity;
    chunk[used].offset = 0;
    chunk[used].data = new wchar_t[capacity];
    target = used++;
  }
  wchar_t* place = chunk[target].data + chunk[target].offset;
  std::copy(text.begin(), text.end(), place);
  place[text.size()] = L'\0';
  chunk[target].offset += need;
  // slot is still the empty slot the probe ended on, since nothing changed the table after the
  // probe.
  dic[slot].hash = hash;
  dic[slot].text = place;
  ++dic_filled;
  out.ptr = place;
  return 0;
}

// ---- FileList ------------------------------------------------------------------

FileList::FileList(StringBuffer& shared) : buf(shared), root(new DirNode) {
  // The root is named "/" and gets id 0 as the first entry of node, which owns every DirNode for
  // the destructor.
  buf.insert(L"/", root->name);
  node.push_back(root);
}

FileList::~FileList() {
  for (DirNode* n : node) delete n;
}

FileList::DirNode* FileList::NodeOf(int id) const {
  // A negative or too-large id gives null, so the overloads taking an id answer -1.
  if (id < 0 || static_cast<size_t>(id) >= node.size()) return nullptr;
  return node[static_cast<size_t>(id)];
}

int FileList::AddDirectory(int parent, const qarnstring& name, uint32_t mtime) {
  DirNode* p = NodeOf(parent);
  return p ? AddDirectory(p, name, mtime) : -1;
}

int FileList::AddDirectory(DirNode* parent, const qarnstring& name, uint32_t mtime) {
  StringBuffer::String s;
  if (buf.insert(name, s) != 0) return -1;
  FileNode probe;
  probe.name = s;
  // One directory cannot hold a file and a directory of the same name. The name stays interned
  // even when refused; the result is the new node's index, its id.
  if (parent->file.count(probe) || parent->dir.count(s)) return -1;
  DirNode* d = new DirNode;
  d->name = s;
  d->parent = parent;
  d->mtime = mtime;
  node.push_back(d);
  parent->dir.emplace(s, d);
  return static_cast<int>(node.size() - 1);
}

FileList::DirNode* FileList::WalkPath(const qarnstring& path, const wchar_t* message, int* created) {
  DirNode* at = root;
  size_t pos = 0;
  // Empty components from leading, trailing or repeated "/" are skipped: "/a//b/" walks a, then b,
  // and "" stays at the root.
  while (pos < path.size()) {
    if (path[pos] == L'/') {
      ++pos;
      continue;
    }
    size_t end = path.find(L'/', pos);
    if (end == qarnstring::npos) end = path.size();
    const qarnstring name = path.substr(pos, end - pos);
    pos = end;
    StringBuffer::String s;
    if (buf.insert(name, s) != 0) return nullptr;
    FileNode probe;
    probe.name = s;
    // A component that names a file ends the walk with null; directories already made for earlier
    // components remain.
    if (at->file.count(probe)) return nullptr;
    Logger::LogMsg(Logger::L_DEBUG, kComponent, message, __LINE__, name.c_str());
    auto it = at->dir.find(s);
    if (it != at->dir.end()) {
      at = it->second;
      continue;
    }
    // Directories made on the way get mtime 0, and created counts them.
    const int id = AddDirectory(at, name, 0);
    if (id < 0) return nullptr;
    ++*created;
    at = node[static_cast<size_t>(id)];
  }
  return at;
}

int FileList::AddDirectory(const qarnstring& path, uint32_t mtime) {
  int created = 0;
  DirNode* d = WalkPath(path, L"[DEBUG] flist(%d): adding directory '%s'\n", &created);
  if (!d) return -1;
  // Only the last directory takes mtime. The result is how many directories were made, 0 when all
  // existed.
  d->mtime = mtime;
  return created;
}

int FileList::AddFile(int parent, std::wstring_view name, uint32_t mtime, uint64_t size) {
  DirNode* p = NodeOf(parent);
  return p ? AddFile(p, name, mtime, size) : -1;
}

int FileList::AddFile(DirNode* parent, std::wstring_view name, uint32_t mtime, uint64_t size) {
  FileNode f;
  if (buf.insert(name, f.name) != 0) return -1;
  return AddInterned(parent, f.name, mtime, size);
}

int FileList::AddInterned(DirNode* parent, StringBuffer::String name, uint32_t mtime, uint64_t size) {
  // -1 when a directory has this name, or when a file of this name is already there and the set
  // insert fails.
  if (parent->dir.count(name)) return -1;
  FileNode f;
  f.name = name;
  f.mtime = mtime;
  f.size = size;
  return parent->file.insert(f).second ? 0 : -1;
}

int FileList::AddFile(const qarnstring& path, uint32_t mtime, uint64_t size) {
  if (path.empty() || path.back() == L'/') return -1;
  const std::wstring_view whole(path);
  const size_t slash = whole.rfind(L'/');
  // "docs/a.txt" gives name "a.txt" and dir "docs"; "a.txt" and "/a.txt" both give dir "", which
  // walks to the root.
  const std::wstring_view name = slash == std::wstring_view::npos ? whole : whole.substr(slash + 1);
  const std::wstring_view dir = slash == std::wstring_view::npos ? std::wstring_view() : whole.substr(0, slash);
  // Files come mostly folder by folder: the folder of the last one is kept.
  // A directory node never goes nor turns into a file, so it stays valid.
  DirNode* parent = last_parent;
  // The cache compares the directory text exactly, so "docs" and "/docs" miss each other but reach
  // the same node.
  if (!parent || dir != last_parent_path) {
    int created = 0;
    parent = WalkPath(qarnstring(dir), L"[DEBUG] flist(%d): searching parent '%s'\n", &created);
    if (!parent) return -1;
    last_parent = parent;
    last_parent_path = dir;
  }
  StringBuffer::String interned;
  if (buf.insert(name, interned) != 0) return -1;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] flist(%d): adding file '%s'\n", __LINE__, interned.c_str());
  return AddInterned(parent, interned, mtime, size);
}

FileList::reverse_iterator FileList::rbegin() const {
  reverse_iterator it;
  it.flist = this;
  it.get_last_of(root);
  return it;
}

FileList::reverse_iterator FileList::rend() const {
  reverse_iterator it;
  it.flist = this;
  it.cur = root;
  it.state = reverse_iterator::PRINT_ME;
  return it;
}

int FileList::ComparePath(const qarnstring& a, const qarnstring& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // Where paths differ, "/" sorts before every other character, so ComparePath("a/b", "a-b") is
    // -1 although '-' is below '/'. A path that is a prefix of the other comes first.
    if (a[i] == L'/') return -1;
    if (b[i] == L'/') return 1;
    return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// ---- The walk ------------------------------------------------------------------

void FileList::reverse_iterator::get_last_of(DirNode* d) {
  while (true) {
    // Each stack entry's iterators start at end, and prev of them is the current candidate. A
    // parent's dir_it stays just past the child being walked.
    stack.push_back({d, d->file.end(), d->dir.end()});
    cur = d;
    if (d->dir.empty()) {
      state = d->file.empty() ? PRINT_ME : PRINT_FILE;
      break;
    }
    // Descends into the last subdirectory unless the last file's name is greater. A directory with
    // no entries is itself the entry (PRINT_ME).
    if (!d->file.empty() && std::prev(d->file.end())->name > std::prev(d->dir.end())->first) {
      state = PRINT_FILE;
      break;
    }
    d = std::prev(d->dir.end())->second;
  }
  set_entry();
}

FileList::reverse_iterator& FileList::reverse_iterator::operator++() {
  if (stack.empty()) return *this;
  if (state == PRINT_ME) {
    // The root's own entry is the last one; the next step empties the stack and the entry.
    if (cur == flist->root) {
      stack.clear();
      ent = Entry();
      return *this;
    }
    // A finished subdirectory: back to its parent, whose dir_it then steps past it (PRINT_DIR).
    stack.pop_back();
    state = PRINT_DIR;
  }
  stack_entry& top = stack.back();
  cur = top.node;
  if (state == PRINT_FILE) --top.file_it;
  if (state == PRINT_DIR) --top.dir_it;
  const bool files_left = top.file_it != top.node->file.begin();
  const bool dirs_left = top.dir_it != top.node->dir.begin();
  if (!files_left) {
    if (!dirs_left) {
      state = PRINT_ME;
    } else {
      get_last_of(std::prev(top.dir_it)->second);
      return *this;
    }
  } else if (dirs_left && !(std::prev(top.file_it)->name > std::prev(top.dir_it)->first)) {
    get_last_of(std::prev(top.dir_it)->second);
    return *this;
  } else {
    state = PRINT_FILE;
  }
  set_entry();
  return *this;
}

void FileList::reverse_iterator::set_entry() {
  // The path of the directory on top of the stack: the entries of one
  // directory come one after another, so it is built once for them.
  if (dir_node != stack.back().node) {
    dir_node = stack.back().node;
    dir.clear();
    // A stack of root, docs, x gives "/docs/x"; the root's path is "".
    for (size_t i = 1; i < stack.size(); ++i) {
      dir += L'/';
      dir += stack[i].node->name.c_str();
    }
  }
  if (state == PRINT_FILE) {
    const FileNode& f = *std::prev(stack.back().file_it);
    // attrb 0 marks a file: "/docs/x/a.txt", or "/a.txt" directly under the root.
    ent.attrb = 0;
    ent.path.assign(dir);
    ent.path += L'/';
    ent.path += f.name.c_str();
    ent.mtime = f.mtime;
    ent.size = f.size;
    return;
  }
  ent.attrb = 1;
  ent.path.assign(dir);
  // attrb 1 marks a directory, whose path is its own since it is still on top of the stack. The
  // root reports mtime 0 even if AddDirectory set one.
  ent.mtime = cur == flist->root ? 0 : cur->mtime;
  ent.size = 0;
}
