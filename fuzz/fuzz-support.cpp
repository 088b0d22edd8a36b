#include "fuzz-support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

// Writes as much of `data` as the socket takes without waiting; the count.
size_t WriteWhatFits(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return done;
}

void WriteRest(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the reader gave up and closed its end
    }
  }
  shutdown(fd, SHUT_WR);
}

}  // namespace

void Setup() {
  static const bool done = [] {
    Channel::SetWaitSlice(5);
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

FedChannel::FedChannel(const uint8_t* data, size_t size) : ch(8192) {
  Setup();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  peer = fds[0];
  const size_t sent = WriteWhatFits(peer, data, size);
  if (sent == size) {
    shutdown(peer, SHUT_WR);
  } else {
    // The input lives until the test returns, which joins this thread first.
    writer = std::thread(WriteRest, peer, data + sent, size - sent);
  }
  if (ch.Attach(fds[1]) != 0) std::abort();
}

FedChannel::~FedChannel() {
  // Closing the channel first ends a writer still blocked on a full socket.
  ch.Close();
  if (writer.joinable()) writer.join();
  close(peer);
}

const std::string& TempFolder() {
  static const std::string folder = [] {
    // In memory where there is such a folder: the exception list syncs its
    // file on every write, which a disk makes slow.
    std::string name = access("/dev/shm", W_OK) == 0 ? "/dev/shm/qarn-fuzz-XXXXXX" : "/tmp/qarn-fuzz-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) std::abort();
    // The targets remove their files; the folder goes at the end.
    static std::string made = name;
    std::atexit([] { rmdir(made.c_str()); });
    return name;
  }();
  return folder;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, fp) == size;
  return std::fclose(fp) == 0 && ok;
}

}  // namespace fuzz
