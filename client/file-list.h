#ifndef QARN_FILE_LIST_H
#define QARN_FILE_LIST_H

#include <cstdint>
#include <cwchar>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "qarn-types.h"

// An arena of interned names: each distinct name is stored once. Lists built
// on one thread may share one; the two lists of a rescan have one each, as
// they are built on two threads. Texts never move once placed: a String
// stays valid while its StringBuffer lives. Not thread-safe.
class StringBuffer {
 public:
  // A reference to an interned text (a shared empty text by default).
  struct String {
    const wchar_t* ptr = L"";
    const wchar_t* c_str() const { return ptr; }
    bool operator==(const String& o) const { return wcscmp(ptr, o.ptr) == 0; }
    bool operator<(const String& o) const { return wcscmp(ptr, o.ptr) < 0; }
    bool operator>(const String& o) const { return wcscmp(ptr, o.ptr) > 0; }
  };

  StringBuffer();
  ~StringBuffer();
  StringBuffer(const StringBuffer&) = delete;
  StringBuffer& operator=(const StringBuffer&) = delete;

  // Sets `out` to the interned copy of `text` (made when missing; the text
  // ends at its first NUL, if any). 0, or -1 when every chunk is full
  // (nothing changes then).
  int insert(std::wstring_view text, String& out);

  // Chunks in use (for tests and diagnostics).
  int chunks_used() const { return used; }
  size_t chunk_capacity(int i) const { return chunk[i].capacity; }

  static constexpr int kChunks = 32;
  static constexpr size_t kFirstChunk = 512;

 private:
  struct Chunk {
    size_t capacity = 0;  // wide characters
    size_t offset = 0;    // in use
    wchar_t* data = nullptr;
  };
  // The dictionary of every text placed: a hash table with open addressing
  // (a rescan looks up every name of the folder and of the database), its
  // size a power of two, at most 70 % full; a slot with no text is free.
  struct Slot {
    size_t hash = 0;
    const wchar_t* text = nullptr;
  };
  void Grow();
  std::vector<Slot> dic;
  size_t dic_filled = 0;
  Chunk chunk[kChunks];
  int used = 0;
};

// An in-memory tree of directories and files with times and sizes: the two
// views a rescan compares (the folder on disk and the event database). Names
// are ordered by wcscmp; within one directory a name is a file or a
// directory, never both. The list owns its nodes; the StringBuffer is shared
// and must outlive it. Not thread-safe.
class FileList {
 public:
  struct FileNode {
    StringBuffer::String name;
    uint32_t mtime = 0;
    uint64_t size = 0;
    bool operator<(const FileNode& o) const { return name < o.name; }
  };

  struct DirNode {
    StringBuffer::String name;
    DirNode* parent = nullptr;
    std::map<StringBuffer::String, DirNode*> dir;
    std::set<FileNode> file;
    uint32_t mtime = 0;
  };

  // One item of the walk.
  struct Entry {
    int attrb = 0;     // 0 a file, 1 a directory
    qarnstring path;   // "/a/b.txt"; empty at the end
    uint32_t mtime = 0;
    uint64_t size = 0; // 0 for a directory
    bool is_file() const { return attrb == 0; }
    bool is_dir() const { return attrb == 1; }
  };

  // Walks every entry but the root from the greatest path to the lowest:
  // within a directory names in descending order, a directory after all of
  // its content (the exact reverse of a pre-order walk in ascending order).
  // Valid while its list lives unchanged.
  class reverse_iterator {
   public:
    enum State { PRINT_ME = 0, PRINT_DIR = 1, PRINT_FILE = 2 };

    reverse_iterator& operator++();
    const Entry& operator*() const { return ent; }
    const Entry* operator->() const { return &ent; }
    // Equal when list, directory and state agree (stacks are not compared).
    bool operator==(const reverse_iterator& o) const {
      return flist == o.flist && cur == o.cur && state == o.state;
    }
    bool operator!=(const reverse_iterator& o) const { return !(*this == o); }

   private:
    friend class FileList;
    struct stack_entry {
      DirNode* node;
      std::set<FileNode>::iterator file_it;                           // items before it are pending
      std::map<StringBuffer::String, DirNode*>::iterator dir_it;      // likewise
    };
    void get_last_of(DirNode* d);
    void set_entry();

    const FileList* flist = nullptr;
    DirNode* cur = nullptr;
    std::vector<stack_entry> stack;
    State state = PRINT_ME;
    Entry ent;
    // The path of directory `dir_node` (set_entry's cache).
    const DirNode* dir_node = nullptr;
    qarnstring dir;
  };

  explicit FileList(StringBuffer& buf);
  ~FileList();
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // Under a parent given by id (the root is 0) or node. The new directory's
  // id, or -1 when the name exists already (as either kind), the id names no
  // node or the buffer is full.
  int AddDirectory(int parent, const qarnstring& name, uint32_t mtime);
  int AddDirectory(DirNode* parent, const qarnstring& name, uint32_t mtime);
  // By a path from the root ("a/b", "/a//b"): creates the missing directories
  // (time 0) and sets the time of the last one. The number created, or -1
  // when a file stands in the way (what was created stays).
  int AddDirectory(const qarnstring& path, uint32_t mtime);

  // 0, or -1 when the name exists already (as either kind; the first file
  // keeps its time and size), the parent is unknown or the buffer is full.
  int AddFile(int parent, std::wstring_view name, uint32_t mtime, uint64_t size);
  int AddFile(DirNode* parent, std::wstring_view name, uint32_t mtime, uint64_t size);
  // By a path from the root; missing directories are created with time 0.
  // -1 also for an empty path or one ending in "/".
  int AddFile(const qarnstring& path, uint32_t mtime, uint64_t size);

  reverse_iterator rbegin() const;
  reverse_iterator rend() const;

  // The order of the walk for two entry paths: negative when `a` comes later
  // in the walk than `b` (is lower), 0 equal, positive when greater. "/" is
  // lower than every other character; a path that begins the other is lower.
  static int ComparePath(const qarnstring& a, const qarnstring& b);

 private:
  // Walks (and creates) the directories of `path`; the node reached, or null
  // when a file stands in the way. `created` counts new directories.
  DirNode* WalkPath(const qarnstring& path, const wchar_t* message, int* created);
  DirNode* NodeOf(int id) const;
  // AddFile with the name already interned.
  int AddInterned(DirNode* parent, StringBuffer::String name, uint32_t mtime, uint64_t size);

  StringBuffer& buf;
  DirNode* root;
  std::vector<DirNode*> node;
  // The parent folder the last AddFile by path reached, and its path.
  DirNode* last_parent = nullptr;
  qarnstring last_parent_path;
};

#endif
