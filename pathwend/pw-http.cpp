// The HTTP client of the server locator, over libcurl's easy interface.

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "pw-utils.h"
#include "utility.h"

namespace PW {

// Guards the one-time curl_global_init, so clients made from several threads start the library
// only once.
pthread_mutex_t HttpResMgr::m_lock = PTHREAD_MUTEX_INITIALIZER;
bool HttpResMgr::m_init = false;
const char* const HttpResMgr::kUserAgent = "Qarnivel/Bjlovydhq-1.0-2218";

namespace {

// Returns the buffer to its empty state, so a stream freed mid-transfer still keeps the header's
// invariant and can be freed again.
void FreeStream(CharStream& cs) {
  std::free(cs.data);
  cs.data = nullptr;
  cs.length = 0;
  cs.size = 0;
}

}  // namespace

// Returning anything other than size * nmemb makes libcurl abort the transfer with a write error,
// which ReqSnd reports as -2.
size_t write_char_stream(void* ptr, size_t size, size_t nmemb, void* stream) {
  auto* cs = static_cast<CharStream*>(stream);
  if (!cs) return 0;
  // A product that wraps, or a reply beyond the limit, aborts the transfer.
  if (size != 0 && nmemb > kMaxReplyBytes / size) {
    FreeStream(*cs);
    return 0;
  }
  const size_t n = size * nmemb;
  // The `>=` keeps one byte for the terminator: with 1048000 bytes held, a 600-byte piece gives
  // 1048600 >= 1048576 and aborts.
  if (cs->length + n >= kMaxReplyBytes) {
    FreeStream(*cs);
    return 0;
  }
  // Grows when fewer than n + 1 bytes are free, doubling from 512: with size 512, length 500 and n
  // 100, the buffer grows to 1024, which is at least 601.
  if (cs->size - cs->length < n + 1) {
    size_t grown = cs->size == 0 ? 512 : cs->size * 2;
    if (grown < cs->length + n + 1) grown = cs->length + n + 1;
    char* data = cs->data == nullptr ? static_cast<char*>(std::calloc(grown, 1))
                                     : static_cast<char*>(std::realloc(cs->data, grown));
    if (!data) {
      FreeStream(*cs);
      return 0;
    }
    cs->data = data;
    cs->size = grown;
  }
  if (n > 0) std::memcpy(cs->data + cs->length, ptr, n);
  cs->length += n;
  cs->data[cs->length] = '\0';
  return n;
}

HttpResMgr* HttpResMgr::MgrGet(const std::string& ip, int port, const std::string& path,
                               int timeout) {
  if (ip.empty() || port <= 0) return nullptr;
  CriticalSection cs(&m_lock);
  cs.start();
  if (!m_init) {
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return nullptr;
    m_init = true;
  }
  cs.end();
  return new HttpResMgr(ip, port, path, timeout);
}

void HttpResMgr::MgrFree(HttpResMgr* mgr) { delete mgr; }

int HttpResMgr::ReqSnd(HTTP_ACT act, const std::string& body, HTTP_CB cb, void* arg) {
  const std::string url =
      "http://" + m_ip + ":" + std::to_string(m_port) + "/" + m_path;
  CURL* curl = curl_easy_init();
  if (!curl) return -1;

  // A fresh buffer for each request; every path after the handle is made frees it below.
  CharStream stream;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_char_stream);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &stream);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(m_to));
  // No signals for time-outs: other threads of the process must not see them.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl does not copy POSTFIELDS; `body` must stay alive until curl_easy_perform returns,
  // which it does here as the caller's argument.
  if (act == HA_POST) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());

  int result = 0;
  m_failure.clear();
  const CURLcode performed = curl_easy_perform(curl);
  if (performed != CURLE_OK) {
    m_failure = curl_easy_strerror(performed);
    result = -2;
  } else if (cb) {
    if (stream.length >= stream.size) {
      // Nothing arrived: make room for the terminator of an empty text.
      char* data = static_cast<char*>(std::realloc(stream.data, stream.size + 256));
      if (data) {
        stream.data = data;
        stream.size += 256;
      } else {
        FreeStream(stream);
      }
    }
    if (stream.data) stream.data[stream.length] = '\0';
    if (cb(stream.data, arg) < 0) result = -3;
  }
  // The reply is freed once the callback returns, so a callback must not keep the pointer.
  FreeStream(stream);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace PW
