#include "black-list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "file-op.h"
#include "utility.h"

namespace {

// Each list is compared without regard to case.
const xchar* const black_ext[] = {L".tmp", L".temp", L".swp", L".lnk", nullptr};
const xchar* const black_name[] = {L"desktop.ini", L".ds_store", L"@xaDir", L"Icon\r", nullptr};
const xchar* const black_prefix[] = {L"._", L"~", nullptr};
const xchar* const black_dir[] = {L"@xaDir", nullptr};
const xchar black_char[] = L":*?\"<>|\\";

xchar AsciiLower(xchar c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

bool EqualIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool EqualsOneOf(std::wstring_view text, const xchar* const* list) {
  for (; *list; ++list) {
    if (EqualIgnoringCase(text, *list)) return true;
  }
  return false;
}

bool BeginsWithOneOf(std::wstring_view text, const xchar* const* list) {
  for (; *list; ++list) {
    const std::wstring_view prefix(*list);
    if (text.size() >= prefix.size() && EqualIgnoringCase(text.substr(0, prefix.size()), prefix)) {
      return true;
    }
  }
  return false;
}

bool HoldsBlackChar(std::wstring_view text) {
  return text.find_first_of(black_char) != std::wstring_view::npos;
}


// The status rules: a file above the size limit, or anything that is
// neither a folder nor a regular file (a link, a FIFO, a device), is
// excluded. A status that cannot be read lets the name rules decide.
const char* StatusReason(const qarnstring& path) {
  FILE_INFO info;
  const int r = FSStat(path, info);
  if (r != 0 || !info.isExist) {
    const int err = errno;
    char text[256];
    std::fprintf(stderr, "Can not obtain file info for '%s'. %s\n", WideToUtf8(path).c_str(),
                 strerror_r(err, text, sizeof text));
    return nullptr;
  }
  if (info.size > kBlackListMaxSize) return "bad attribute\n";
  if (info.type != FT_DIR && info.type != FT_FILE) return "bad attribute\n";
  return nullptr;
}

// The reason line of the rule that excludes `path`, or null.
const char* ExclusionReason(const xchar* path) {
  const std::wstring_view full(path);
  // The final component is everything after the last "/"; its extension
  // runs from its last "." (the dot included).
  const size_t slash = full.rfind(L'/');
  const std::wstring_view folders = slash == std::wstring_view::npos ? std::wstring_view()
                                                                     : full.substr(0, slash + 1);
  const std::wstring_view name = full.substr(folders.size());
  const size_t dot = name.rfind(L'.');
  const std::wstring_view ext = dot == std::wstring_view::npos ? std::wstring_view() : name.substr(dot);

  if (const char* reason = StatusReason(qarnstring(full))) return reason;
  if (EqualsOneOf(ext, black_ext)) return "bad ext\n";
  if (EqualsOneOf(name, black_name)) return "bad name\n";
  if (BeginsWithOneOf(name, black_prefix)) return "bad prefix\n";
  if (HoldsBlackChar(name)) return "bad char\n";

  // Every folder component, whole; runs of "/" part them.
  size_t i = 0;
  while (i < folders.size()) {
    if (folders[i] == L'/') {
      ++i;
      continue;
    }
    const size_t end = folders.find(L'/', i);
    const std::wstring_view component = folders.substr(i, end - i);
    if (EqualsOneOf(component, black_dir)) return "bad dir\n";
    if (HoldsBlackChar(component)) return "bad char\n";
    i = end;
  }
  return nullptr;
}

}  // namespace

int InBlackList(const xchar* path, const char** reason) {
  const char* why = ExclusionReason(path);
  if (reason) *reason = why;
  if (!why) return 0;
  std::fputs(why, stdout);
  return 1;
}
