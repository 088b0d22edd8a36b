#include "faults.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "error-code.h"
#include "file-op.h"
#include "proto-client.h"
#include "proto-common.h"
#include "utility.h"

namespace {

constexpr unsigned kBlock = 8192;  // bytes of one content block, as the codec sends them

struct Name {
  const char* text;
  int value;
};

constexpr Name kExchanges[] = {
    {"connect", static_cast<int>(FaultExchange::kConnect)}, {"pull", static_cast<int>(FaultExchange::kPull)},
    {"upload", static_cast<int>(FaultExchange::kUpload)},   {"download", static_cast<int>(FaultExchange::kDownload)},
    {"remove", static_cast<int>(FaultExchange::kRemove)},
};
constexpr Name kActions[] = {
    {"drop", static_cast<int>(FaultAction::kDrop)},         {"stall", static_cast<int>(FaultAction::kStall)},
    {"pause", static_cast<int>(FaultAction::kPause)},
    {"result", static_cast<int>(FaultAction::kResult)},     {"corrupt", static_cast<int>(FaultAction::kCorrupt)},
    {"wrong-hash", static_cast<int>(FaultAction::kWrongHash)}, {"longer", static_cast<int>(FaultAction::kLonger)},
    {"shorter", static_cast<int>(FaultAction::kShorter)},   {"path", static_cast<int>(FaultAction::kPath)},
    {"event", static_cast<int>(FaultAction::kEvent)},       {"sid", static_cast<int>(FaultAction::kSid)},
};
constexpr Name kStages[] = {
    {"request", static_cast<int>(FaultStage::kRequest)},   {"header", static_cast<int>(FaultStage::kHeader)},
    {"sections", static_cast<int>(FaultStage::kSections)}, {"content", static_cast<int>(FaultStage::kContent)},
    {"answer", static_cast<int>(FaultStage::kAnswer)},     {"grant", static_cast<int>(FaultStage::kGrant)},
};

template <size_t N>
bool Lookup(const Name (&names)[N], const std::string& word, int* value) {
  for (const Name& n : names) {
    if (word == n.text) {
      *value = n.value;
      return true;
    }
  }
  return false;
}

// Splits off the next blank-separated word of `rest`.
std::string NextWord(std::string& rest) {
  const size_t start = rest.find_first_not_of(" \t");
  if (start == std::string::npos) {
    rest.clear();
    return std::string();
  }
  const size_t end = rest.find_first_of(" \t", start);
  std::string word = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
  rest = end == std::string::npos ? std::string() : rest.substr(end);
  return word;
}

// The text of a quoted argument ("..." with \0, \\ and \"); false when it is
// not one.
bool Unquote(const std::string& quoted, std::string& out) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  out.clear();
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '\\') {
      if (i + 2 >= quoted.size()) return false;
      c = quoted[++i];
      if (c == '0') c = '\0';
      else if (c != '\\' && c != '"') return false;
    } else if (c == '"') {
      return false;
    }
    out += c;
  }
  return true;
}

// One line (comment and blanks already trimmed) as a fault; false when it
// cannot be read.
bool ParseLine(const std::string& line, Fault& f) {
  std::string rest = line;
  int value = 0;
  if (!Lookup(kExchanges, NextWord(rest), &value)) return false;
  f.exchange = static_cast<FaultExchange>(value);
  std::string word = NextWord(rest);
  if (!word.empty() && word[0] == '/') {
    f.scope = word.substr(1);
    word = NextWord(rest);
  }
  if (!Lookup(kActions, word, &value)) return false;
  f.action = static_cast<FaultAction>(value);
  switch (f.action) {
    case FaultAction::kDrop:
    case FaultAction::kStall:
    case FaultAction::kPause:
      if (!Lookup(kStages, NextWord(rest), &value)) return false;
      f.stage = static_cast<FaultStage>(value);
      break;
    case FaultAction::kResult: {
      const std::string code = NextWord(rest);
      char* end = nullptr;
      const long n = std::strtol(code.c_str(), &end, 10);
      // 0 is the session's "nothing scripted".
      if (code.empty() || *end != '\0' || n < 1 || n > 255) return false;
      f.code = static_cast<int>(n);
      break;
    }
    case FaultAction::kEvent: {
      for (uint8_t* byte : {&f.type, &f.status}) {
        const std::string word = NextWord(rest);
        char* end = nullptr;
        const long n = std::strtol(word.c_str(), &end, 10);
        if (word.empty() || *end != '\0' || n < 0 || n > 255) return false;
        *byte = static_cast<uint8_t>(n);
      }
      const size_t start = rest.find_first_not_of(" \t");
      if (start == std::string::npos || !Unquote(rest.substr(start), f.text)) return false;
      rest.clear();
      break;
    }
    case FaultAction::kSid: {
      const std::string word = NextWord(rest);
      if (word == "base") {
        f.sid = FaultSid::kBase;
      } else if (word == "below") {
        f.sid = FaultSid::kBelow;
      } else {
        char* end = nullptr;
        f.number = std::strtoull(word.c_str(), &end, 10);
        if (word.empty() || *end != '\0') return false;
      }
      break;
    }
    case FaultAction::kPath: {
      const size_t start = rest.find_first_not_of(" \t");
      if (start == std::string::npos || !Unquote(rest.substr(start), f.text)) return false;
      rest.clear();
      break;
    }
    default:
      break;
  }
  return NextWord(rest).empty();
}

std::string Trimmed(const std::string& line) {
  const size_t hash = line.find('#');
  std::string text = line.substr(0, hash);
  const size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

void Announce(const Fault& f, const char* suffix = "") {
  std::printf("fault: %s%s\n", f.line.c_str(), suffix);
  std::fflush(stdout);
}

// The store form of a path as sent: without its leading "/".
std::string StoreForm(const qarnstring& wire) {
  return WideToUtf8(!wire.empty() && wire[0] == L'/' ? wire.substr(1) : wire);
}

}  // namespace

std::vector<Fault> ParseFaults(const std::string& text, std::string* errors) {
  std::vector<Fault> faults;
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    const std::string line = Trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    Fault f;
    f.line = line;
    if (ParseLine(line, f)) {
      faults.push_back(f);
    } else if (errors) {
      *errors += "line " + std::to_string(number) + ": " + line + "\n";
    }
  }
  return faults;
}

Faults::Faults(Channel& ch, std::string control_file) : ch_(ch), file_(std::move(control_file)) {}

std::vector<Fault> Faults::Load() const {
  if (file_.empty()) return {};
  std::string text;
  if (FILE* fp = FSOpenRead(Utf8ToWide(file_))) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), fp)) > 0) text.append(buf, n);
    std::fclose(fp);
  }
  std::string errors;
  std::vector<Fault> faults = ParseFaults(text, &errors);
  if (!errors.empty()) std::fprintf(stderr, "sync-server: fault lines not understood:\n%s", errors.c_str());
  return faults;
}

bool Faults::Begin(uint8_t cmd, uint8_t version) {
  cmd_ = cmd;
  path_.clear();
  answered_ = false;
  go_ahead_ = false;
  upload_pending_ = false;
  switch (cmd) {
    case SCMD_REQUEST_CONNECT: exchange_ = FaultExchange::kConnect; break;
    case SCMD_EVT_PULL: exchange_ = FaultExchange::kPull; break;
    case SCMD_EVT_SEND: exchange_ = FaultExchange::kDownload; break;
    case SCMD_EVT_REMOVE: exchange_ = FaultExchange::kRemove; break;
    case SCMD_EVT_RECV:
      exchange_ = FaultExchange::kUpload;
      upload_pending_ = version == 1 || version == 2;
      break;
    default: exchange_ = FaultExchange::kNone; break;
  }
  faults_ = exchange_ == FaultExchange::kNone ? std::vector<Fault>() : Load();
  // Requests without a path are whole once their header is read.
  const bool pathless = exchange_ == FaultExchange::kConnect || exchange_ == FaultExchange::kPull;
  return !pathless || Strike(FaultStage::kRequest, path_);
}

bool Faults::Object(const std::string& path) {
  path_ = path;
  return upload_pending_ || Strike(FaultStage::kRequest, path_);
}

bool Faults::Classify(bool removal, bool go_ahead) {
  upload_pending_ = false;
  exchange_ = removal ? FaultExchange::kRemove : FaultExchange::kUpload;
  go_ahead_ = go_ahead;
  return Strike(FaultStage::kRequest, path_);
}

const Fault* Faults::Find(FaultAction action, const std::string& path) const {
  if (upload_pending_) return nullptr;
  for (const Fault& f : faults_) {
    if (f.exchange == exchange_ && f.action == action && (f.scope.empty() || f.scope == path)) return &f;
  }
  return nullptr;
}

const Fault* Faults::FindStage(FaultStage stage, const std::string& path) const {
  for (FaultAction action : {FaultAction::kDrop, FaultAction::kStall, FaultAction::kPause}) {
    const Fault* f = Find(action, path);
    if (f && f->stage == stage) return f;
  }
  return nullptr;
}

bool Faults::Strike(FaultStage stage, const std::string& path) {
  if (dropped_) return false;
  const Fault* f = FindStage(stage, path);
  if (!f) return true;
  Play(*f);
  return !dropped_;
}

void Faults::Play(const Fault& f) {
  ch_.FlushWrite(0);
  Announce(f);
  if (f.action != FaultAction::kDrop) {
    // Nothing more goes out, nothing is read, until the line is lifted.
    WaitLifted(f);
    Announce(f, " lifted");
    if (f.action == FaultAction::kPause) return;
  }
  ch_.Close();
  dropped_ = true;
}

void Faults::WaitLifted(const Fault& f) const {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<Fault> now = Load();
    if (std::none_of(now.begin(), now.end(), [&](const Fault& g) { return g.line == f.line; })) return;
  }
}

int Faults::Result() {
  const Fault* f = Find(FaultAction::kResult, path_);
  if (!f || dropped_) return 0;
  Announce(*f);
  return f->code;
}

bool Faults::Answer(uint8_t cmd, int result) {
  if (dropped_ || cmd != cmd_) return false;
  // Protocol 1's upload: the OK that lets the content come is not the answer.
  if (go_ahead_ && !answered_ && result == SPROTO_RES_OK) {
    answered_ = true;
    return false;
  }
  if (const Fault* f = FindStage(FaultStage::kHeader, path_)) {
    ProtoWriteHeader(ch_, 0, cmd);
    Play(*f);
    return true;
  }
  Strike(FaultStage::kAnswer, path_);
  return false;
}

void Faults::Grant() { Strike(FaultStage::kGrant, path_); }

int Faults::WritePath(const qarnstring& wire) {
  const std::string path = StoreForm(wire);
  if (!Strike(FaultStage::kSections, path)) return ERR_IO;
  const Fault* f = Find(FaultAction::kPath, path);
  if (!f) return ProtoWriteSection(ch_, SPROTO_ID_PATH, wire);
  Announce(*f);
  // The text as it travels: UTF-8 with its terminating NUL.
  const std::string data = f->text + '\0';
  return ProtoWriteSection(ch_, SPROTO_ID_PATH, data.data(), static_cast<int>(data.size()));
}

std::vector<const Fault*> Faults::ExtraEvents(const std::vector<std::string>& paths) {
  std::vector<const Fault*> extra(paths.size(), nullptr);
  bool unscoped_placed = false;  // an unscoped one goes before the first event only
  for (size_t i = 0; i < paths.size() && !dropped_; ++i) {
    const Fault* f = Find(FaultAction::kEvent, paths[i]);
    if (!f || (f->scope.empty() && unscoped_placed)) continue;
    unscoped_placed = unscoped_placed || f->scope.empty();
    Announce(*f);
    extra[i] = f;
  }
  return extra;
}

uint64_t Faults::Sid(uint64_t base, uint64_t sync_id) {
  const Fault* f = dropped_ ? nullptr : Find(FaultAction::kSid, path_);
  if (!f) return sync_id;
  Announce(*f);
  switch (f->sid) {
    case FaultSid::kBase: return base;
    case FaultSid::kBelow: return base > 0 ? base - 1 : 0;
    default: return f->number;
  }
}

std::string Faults::Hash(const std::string& hash) {
  const Fault* f = Find(FaultAction::kWrongHash, path_);
  if (!f || hash.empty()) return hash;
  Announce(*f);
  std::string wrong = hash;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  return wrong;
}

int Faults::SendContent(uint8_t kind, FILE* stream) {
  const Fault* cut = FindStage(FaultStage::kContent, path_);
  const Fault* change = nullptr;
  for (FaultAction a : {FaultAction::kCorrupt, FaultAction::kLonger, FaultAction::kShorter}) {
    if (!change) change = Find(a, path_);
  }
  if (dropped_) return ERR_IO;
  if (!cut && !change) return ProtoWriteFile(ch_, kind, stream);
  std::string bytes;
  std::rewind(stream);
  char buf[kBlock];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), stream)) > 0) bytes.append(buf, n);
  if (change) {
    Announce(*change);
    if (change->action == FaultAction::kLonger) {
      bytes += 'x';
    } else if (change->action == FaultAction::kShorter) {
      if (!bytes.empty()) bytes.pop_back();
    } else if (!bytes.empty()) {
      bytes[bytes.size() / 2] ^= 0x5a;
    }
  }
  const int rc = SendBytes(kind, bytes, cut);
  if (rc != 0 || !cut || cut->action == FaultAction::kPause) return rc;
  Play(*cut);
  return ERR_IO;
}

int Faults::SendBytes(uint8_t kind, const std::string& bytes, const Fault* cut) {
  int rc = ProtoWriteSection(ch_, SPROTO_ID_DELTATYPE, kind);
  if (rc == 0) rc = ProtoWriteSection(ch_, SPROTO_ID_DELTALEN, static_cast<uint64_t>(bytes.size()));
  const size_t stop = cut ? bytes.size() / 2 : bytes.size();
  const bool pause = cut && cut->action == FaultAction::kPause;
  bool paused = false;  // the pause at the halfway point is over
  uint32_t number = 0;
  for (size_t at = 0; rc == 0 && at < bytes.size(); at += kBlock, ++number) {
    const unsigned len = static_cast<unsigned>(std::min<size_t>(kBlock, bytes.size() - at));
    if ((rc = ProtoWriteSection(ch_, SPROTO_ID_DELTAID, number)) != 0) break;
    if (paused || at + len <= stop) {
      rc = ProtoWriteSection(ch_, SPROTO_ID_DELTADATA, bytes.data() + at, static_cast<int>(len));
      continue;
    }
    // The block that holds the halfway point goes out up to it: its
    // section announces every byte of the block. A stop ends the transfer
    // there; a pause waits, then sends the rest.
    rc = ch_.WriteByte(SPROTO_ID_DELTADATA);
    if (rc == 0) rc = ch_.WriteInt16(static_cast<uint16_t>(len));
    if (rc == 0 && stop > at) rc = ch_.Write(bytes.data() + at, static_cast<unsigned>(stop - at));
    if (rc != 0 || !pause) break;
    Play(*cut);
    paused = true;
    rc = ch_.Write(bytes.data() + stop, static_cast<unsigned>(at + len - stop));
  }
  // Empty content has no halfway point: the pause comes after its length.
  if (rc == 0 && pause && !paused) Play(*cut);
  return rc == 0 ? ch_.FlushWrite(0) : rc;
}

int Faults::ReceiveContent(uint8_t* kind, const qarnstring& path) {
  const Fault* cut = FindStage(FaultStage::kContent, path_);
  if (dropped_) return ERR_IO;
  if (cut && cut->action == FaultAction::kPause) Play(*cut);
  if (!cut || cut->action == FaultAction::kPause) return ProtoReadFile(ch_, kind, path);
  // Half of the first block is read; nothing is stored.
  uint64_t length = 0;
  uint32_t number = 0;
  char buf[3 + kBlock / 2];
  if (ProtoReadSection(ch_, SPROTO_ID_DELTATYPE, kind) >= 0 && ProtoReadSection(ch_, SPROTO_ID_DELTALEN, &length) >= 0 &&
      length > 0 && ProtoReadSection(ch_, SPROTO_ID_DELTAID, &number) >= 0) {
    ch_.Read(buf, 3 + static_cast<unsigned>(std::min<uint64_t>(length, kBlock) / 2));
  }
  Play(*cut);
  return ERR_IO;
}
