// The connected sockets of the handler targets: a listening socket file in a private folder
// and, per input, a connection whose client end is bound to a socket file of this process's
// own user (a socketpair has no file, so the client check would refuse every request before
// it is read). The folder and its files are removed at exit.
#ifndef VN_FUZZ_COMMON_SOCKET_H
#define VN_FUZZ_COMMON_SOCKET_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzsock {

inline std::string& folder() {
  static std::string dir;
  return dir;
}
inline int& listener() {
  static int fd = -1;
  return fd;
}
inline sockaddr_un address(const char* file) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", folder().c_str(), file);
  return a;
}

// Makes the folder ("/tmp/<prefix>-XXXXXX") and listens on its file "s".
inline bool listen_in(const char* prefix) {
  std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(t.data())) return false;
  folder() = t;
  std::atexit([] {
    std::remove((folder() + "/s").c_str());
    std::remove((folder() + "/c").c_str());
    std::remove(folder().c_str());
  });
  listener() = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a = address("s");
  return listener() >= 0 && bind(listener(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
         listen(listener(), 4) == 0;
}

// Both ends of one connection: the client's bound to the file "c", the server's accepted.
struct Connection {
  int client = -1, server = -1;
  // False, with nothing left open, when the client end cannot be bound or connected.
  bool open() {
    client = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un me = address("c"), srv = address("s");
    unlink(me.sun_path);
    if (bind(client, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&srv), sizeof srv) != 0) {
      close(client);
      client = -1;
      return false;
    }
    server = accept(listener(), nullptr, nullptr);
    return true;
  }
  ~Connection() {
    if (server >= 0) close(server);
    if (client >= 0) {
      close(client);
      unlink(address("c").sun_path);
    }
  }
};

}  // namespace fuzzsock

#endif
