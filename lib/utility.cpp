/*
 * Converts between UTF-8 and wide strings, writing U+FFFD for anything malformed, and wraps both
 * conversions with a cut at the first NUL and a size limit for callers that want a status. The
 * rest are small helpers: escaping text for a log, reading one bounded line, folding a path
 * lexically and testing whether it lies under a folder, a temporary file shared by count among
 * copies, and a guard that locks a pthread mutex at most once.
 */
#include "utility.h"

#include <vector>

#include "file-op.h"
#include "log.h"

namespace {
const wchar_t* const kComponent = L"utility_debug";
constexpr char32_t kReplacement = 0xFFFD;

// Values past U+10FFFF and the surrogate range D800–DFFF have no UTF-8 form, so both conversions
// turn them into U+FFFD.
bool IsScalarValue(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }
}  // namespace

qarnstring Utf8ToWide(std::string_view s) {
  qarnstring out;
  Utf8ToWide(s, out);
  return out;
}

void Utf8ToWide(std::string_view s, qarnstring& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    uint32_t min;
    // Lead bytes C0, C1 and F5–FF start no valid sequence and get the single replacement below.
    // The min value catches overlong forms: E0 80 80 decodes to 0, which is below 0x800, so it is
    // replaced once and all three bytes are skipped.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
    else {
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    int k = 1;
    // Stops at a byte that is no continuation or at the end of input, so k counts the lead byte
    // plus the continuation bytes found. For E2 82 followed by 'A', k is 2, one U+FFFD is written,
    // and 'A' is read next.
    for (; k < len && i + k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (k < len || cp < min || !IsScalarValue(cp)) {
      // A malformed sequence: replace its lead byte and go on after it, or
      // after the continuation bytes it did have when they were complete.
      out += static_cast<wchar_t>(kReplacement);
      i += (k < len) ? static_cast<size_t>(k) : static_cast<size_t>(len);
      continue;
    }
    out += static_cast<wchar_t>(cp);
    i += len;
  }
}

std::string WideToUtf8(std::wstring_view w) {
  // Written through a pointer into room for the longest form (four bytes a
  // character), then cut to size: paths are converted many times a file, and
  // appending byte by byte cost more than the rest of the conversion.
  std::string out(w.size() * 4, '\0');
  char* p = out.data();
  for (wchar_t wc : w) {
    uint32_t cp = static_cast<uint32_t>(wc);
    if (cp < 0x80) {
      *p++ = static_cast<char>(cp);
      continue;
    }
    if (!IsScalarValue(cp)) cp = kReplacement;
    if (cp < 0x800) {
      *p++ = static_cast<char>(0xC0 | (cp >> 6));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (cp >> 12));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

qarnstring EscapedForLog(const qarnstring& text, size_t max) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  qarnstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    // This is reached only when text is longer than max, and escapes can make the output longer
    // than max characters.
    if (i == max) {
      out += L"...";
      break;
    }
    const wchar_t c = text[i];
    if (c == L'\\' || c == L'\'') {
      out += L'\\';
      out += c;
    } else if (c == L'\0') {
      out += L"\\0";
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      // Other C0 and C1 controls become \x and two hex digits, so a tab gives \x09; all of them
      // are below 0xa0, so two digits suffice.
      out += L"\\x";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

int UTF8ToNativeStr(const std::string& in, qarnstring& out) {
  const std::string_view text(in.c_str());  // up to the first NUL
  if (text.empty()) {
    out.clear();
    return 0;
  }
  qarnstring result = Utf8ToWide(text);
  // out is swapped in only on success, so after -1 it keeps its old contents; the limit counts
  // wide units here and bytes in NativeStrToUTF8.
  if (result.size() > kMaxConvertUnits) return -1;
  out.swap(result);
  return 0;
}

int NativeStrToUTF8(const qarnstring& in, std::string& out) {
  const std::wstring_view text(in.c_str());
  if (text.empty()) {
    out.clear();
    return 0;
  }
  std::string result = WideToUtf8(text);
  if (result.size() > kMaxConvertUnits) return -1;
  out.swap(result);
  return 0;
}

// ---- Text files ----------------------------------------------------------------

bool ReadTextLine(FILE* fp, size_t max, std::string& line, bool& too_long) {
  // Returns true when anything was read, even a lone newline, and false only at end of file with
  // nothing read. Bytes past max are consumed and dropped with too_long set, so the next call
  // starts on the next line.
  line.clear();
  too_long = false;
  int c;
  bool any = false;
  while ((c = std::fgetc(fp)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() < max) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  return any;
}

// ---- Paths -------------------------------------------------------------------

qarnstring MakeAbsolutePath(const qarnstring& path, const qarnstring& base) {
  // The path is folded lexically, without the file system: "../c/./d" with base "/a/b" keeps a and
  // b, pops b, then adds c and d, giving "/a/c/d". A ".." at the root is dropped, and no parts
  // give "/".
  const qarnstring full = (!path.empty() && path[0] == L'/') ? path : base + L"/" + path;
  std::vector<qarnstring> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find(L'/', i);
    if (j == qarnstring::npos) j = full.size();
    const qarnstring part = full.substr(i, j - i);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  qarnstring out;
  for (const auto& part : parts) out += L"/" + part;
  return out.empty() ? L"/" : out;
}

bool IsPathWithin(const qarnstring& path, const qarnstring& folder) {
  if (folder == L"/") return !path.empty() && path[0] == L'/';
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == L'/');
}

// ---- TempFile ----------------------------------------------------------------

qarnstring TempFile::default_prefix = L"/tmp";

TempFile::TempFile(const qarnstring& folder)
    : tmp_prefix(folder.empty() ? default_prefix : folder), shared(nullptr) {}

TempFile::~TempFile() { release(); }

int TempFile::initialize(const qarnstring& folder) {
  // Only TempFile objects constructed later see this folder, because each one copies the prefix
  // when it is built.
  default_prefix = folder;
  return 0;
}

int TempFile::create() {
  if (shared) return -1;
  if (FSMktemp(tmp_prefix, path) != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, L"[ERROR] utility(%d): failed to create TempFile ...\n",
                   __LINE__);
    return -1;
  }
  shared = new Shared;
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] utility(%d): creating TempFile '%s'\n",
                 __LINE__, path.c_str());
  return 0;
}

void TempFile::remove() {
  Logger::LogMsg(Logger::L_DEBUG, kComponent, L"[DEBUG] utility(%d): removing TempFile '%s'\n",
                 __LINE__, path.c_str());
  // Deletes the file whatever other owners or the permanent flag say, then drops this object's
  // share.
  if (!path.empty()) FSRemove(path, false);
  if (shared && --shared->owners == 0) delete shared;
  shared = nullptr;
  path.clear();
}

// Lets go of this object's share; the last owner deletes a file that no
// owner made permanent.
void TempFile::release() {
  if (!shared) return;
  if (--shared->owners == 0) {
    const bool keep = shared->permanent;
    delete shared;
    if (!keep && !path.empty()) FSRemove(path, false);
  }
  shared = nullptr;
  path.clear();
}

TempFile& TempFile::operator=(const TempFile& other) {
  // Without this check, release would drop the share and clear path before they are copied from
  // the same object.
  if (this == &other) return *this;
  release();
  tmp_prefix = other.tmp_prefix;
  path = other.path;
  shared = other.shared;
  if (shared) ++shared->owners;
  return *this;
}

// ---- CriticalSection ---------------------------------------------------------

CriticalSection::CriticalSection(pthread_mutex_t* mutex) : lock_mutex(mutex), in_lock(false) {}

void CriticalSection::start() {
  // in_lock keeps start and end paired: a second start does not lock again, and an end without a
  // start does not unlock.
  if (in_lock) return;
  pthread_mutex_lock(lock_mutex);
  in_lock = true;
}

void CriticalSection::end() {
  if (!in_lock) return;
  pthread_mutex_unlock(lock_mutex);
  in_lock = false;
}
