#include "pw-utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "file-op.h"
#include "utility.h"

#include "host-lookup.h"

#ifndef PATHWEND_CTRL_SERVER_HOST
#define PATHWEND_CTRL_SERVER_HOST "ctrl.qarnivel.invalid"
#endif

namespace PW {

const char* const kDefaultCtrlServHost = PATHWEND_CTRL_SERVER_HOST;

// ---- JSON ---------------------------------------------------------------------

namespace {

// The member `key` of `obj`, or null when `obj` is no object or lacks it.
// (isMember and operator[] throw on anything but an object or null.)
const Json::Value* Member(const Json::Value& obj, const std::string& key) {
  if (!obj.isObject()) return nullptr;
  return obj.find(key.data(), key.data() + key.size());
}

}  // namespace

bool JsonGetObject(const Json::Value& obj, const std::string& key, const Json::Value*& out) {
  const Json::Value* v = Member(obj, key);
  if (!v || !v->isObject()) return false;
  out = v;
  return true;
}

bool JsonGetArray(const Json::Value& obj, const std::string& key, const Json::Value*& out) {
  const Json::Value* v = Member(obj, key);
  if (!v || !v->isArray()) return false;
  out = v;
  return true;
}

bool JsonGetString(const Json::Value& obj, const std::string& key, std::string& out) {
  const Json::Value* v = Member(obj, key);
  if (!v || !v->isString()) return false;
  out = v->asString();
  return true;
}

bool JsonGetInt(const Json::Value& obj, const std::string& key, int& out) {
  const Json::Value* v = Member(obj, key);
  // isInt also holds for a real number with an integral value in range.
  if (!v || !v->isInt()) return false;
  out = v->asInt();
  return true;
}

int JsonParse(const std::string& text, Json::Value& out) {
  try {
    Json::Reader reader;
    return reader.parse(text, out, true) ? 0 : -1;
  } catch (const std::exception&) {
    // The reader throws on input nested deeper than its stack limit.
    out = Json::Value();
    return -1;
  }
}

// ---- Time zone and control servers ------------------------------------------

int TimezoneGet(int& offset) { return StandardUtcOffsetMinutes(offset); }

namespace {

// The servers that `root` names for `offset`, appended to `servers`.
void ServersForOffset(const Json::Value& root, int offset, std::vector<IPPair>& servers) {
  const Json::Value* info = nullptr;
  const Json::Value* map = nullptr;
  if (!JsonGetObject(root, "serv_info", info) || !JsonGetArray(root, "tz_map", map)) return;
  for (const Json::Value& range : *map) {
    if (!range.isObject()) continue;
    // A bound that is missing or no integer reads as 0.
    int lower = 0;
    int upper = 0;
    JsonGetInt(range, "lower", lower);
    JsonGetInt(range, "upper", upper);
    if (offset < lower || offset > upper) continue;
    // The first range that holds the offset decides, even when it names no
    // usable server.
    const Json::Value* names = nullptr;
    if (!JsonGetArray(range, "serv", names)) return;
    for (const Json::Value& name : *names) {
      if (!name.isString()) continue;
      const Json::Value* server = nullptr;
      if (!JsonGetObject(*info, name.asString(), server)) continue;
      IPPair pair;
      JsonGetString(*server, "ip", pair.ip);
      JsonGetInt(*server, "port", pair.port);
      servers.push_back(pair);
    }
    return;
  }
}

}  // namespace

int QarnCtrlServIpGet(const std::string& path, std::vector<IPPair>& servers) {
  servers.clear();
  if (!path.empty()) {
    std::ifstream file(path, std::ios::binary);
    if (file) {
      std::ostringstream text;
      text << file.rdbuf();
      Json::Value root;
      int offset = 0;
      if (JsonParse(text.str(), root) == 0 && TimezoneGet(offset) == 0) {
        ServersForOffset(root, offset, servers);
      }
    }
  }
  if (servers.empty()) servers.emplace_back(kDefaultCtrlServHost, kDefaultCtrlServPort);
  return 0;
}

std::string TzFileProblem(const std::string& path) {
  const std::string named = "the time-zone file '" + path + "'";
  FILE* fp = FSOpenRead(Utf8ToWide(path));
  if (!fp) {
    switch (errno) {
      case ENOENT: return named + " is missing";
      case EISDIR: return named + " is a folder, not a file";
      case ELOOP: return named + " is a symbolic link or lies behind one (not followed)";
      case EINVAL: return named + " is not a regular file";
      default: return named + " cannot be read: " + std::strerror(errno);
    }
  }
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  const bool read_error = std::ferror(fp) != 0;
  std::fclose(fp);
  if (read_error) return named + " cannot be read to its end";
  Json::Value root;
  if (JsonParse(text, root) != 0) return named + " is not JSON";
  const Json::Value* member = nullptr;
  if (!JsonGetObject(root, "serv_info", member)) return named + " lacks the object \"serv_info\"";
  if (!JsonGetArray(root, "tz_map", member)) return named + " lacks the array \"tz_map\"";
  return std::string();
}

// ---- Name resolution ------------------------------------------------------

int IPResolve(const std::string& name, std::vector<std::string>& list) {
  return ResolveIPv4(name, list);
}

}  // namespace PW
