#ifndef QARN_CONFIG_H
#define QARN_CONFIG_H

#include <cstdio>
#include <map>
#include <string>

#include "qarn-types.h"

// Reader of UTF-8 text files made of "key = value" lines: the daemon's
// configuration file and the logger's level file. Keys are case-sensitive;
// "#" starts a comment at the start of a line or after white space; a value
// holding blanks, or an empty value, is written in double or single quotes.
// A plain local object, not thread-safe.
class Config {
 public:
  enum { OK = 0, EMPTY = 1, INVALID = 2 };  // outcome of parsing one line

  // Longest line, in bytes before its line end, that is read.
  static constexpr size_t kMaxLine = 8191;

  // Parses `file` into the map, later lines replacing earlier values. Returns
  // 0, also when the file cannot be opened (the map is then unchanged), or -1
  // on a syntax error, which empties the whole map. Reading stops silently at
  // a line longer than kMaxLine. One CR before each LF is ignored. When
  // `bad_line` is given it receives the number (from 1) of the line with the
  // syntax error, or 0; `why`, when given, what is wrong with that line in
  // words ("the quote (\") that opens the value is not closed on its line").
  int read(const char* file, int* bad_line = nullptr, std::string* why = nullptr);
  // The same from the stream `fp`, open for reading and left open.
  int read(FILE* fp, int* bad_line = nullptr, std::string* why = nullptr);

  // Parses one line (without its line end) into `key` and `value` (UTF-8).
  // For an INVALID line `why`, when given, receives the cause in words.
  static int parse(const std::string& line, std::string& key, std::string& value, std::string* why = nullptr);

  // The value under `key`; an absent key is inserted with an empty value.
  qarnstring& operator[](const qarnstring& key) { return store[key]; }

  // The value read as a decimal int: leading blanks, an optional sign and the
  // digits up to the first other character. 0 when there is no number or it
  // does not fit an int.
  int get_int(const qarnstring& key);

  // True exactly when the value is "true".
  bool get_bool(const qarnstring& key) { return store[key] == L"true"; }

  std::map<qarnstring, qarnstring>::iterator begin() { return store.begin(); }
  std::map<qarnstring, qarnstring>::iterator end() { return store.end(); }

 private:
  std::map<qarnstring, qarnstring> store;
};

#endif
