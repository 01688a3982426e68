// AddressBook: the addresses of a host and port, as the system's resolver
// gives them, kept for a short while.
//
// Every page opens a connection of its own, and looking a host name up reads
// the resolver's configuration and hosts file each time: several system
// calls on every connection (10-25 us for "localhost" here). The book keeps
// a successful lookup for `kKeptFor` and hands the same list out meanwhile.
// A failed lookup is never kept, and a caller that reached none of the
// listed addresses forgets them, so that the next connection looks the name
// up again. Nothing runs in the background: an entry is looked at, and
// replaced, only when it is asked for.
//
// All calls may run on several threads at once.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace pg {

// One address to connect to, with the socket kind it takes.
struct Address {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
  // The address as text ("127.0.0.1", "::1").
  std::string Text() const;
};

using Addresses = std::vector<Address>;

class AddressBook {
 public:
  using Clock = std::chrono::steady_clock;
  // Looks `host` up for stream sockets to `port`; a failure (kIO) carries
  // the resolver's reason.
  using Lookup = std::function<base::Result<Addresses>(const std::string& host, int port)>;

  static constexpr Clock::duration kKeptFor = std::chrono::seconds(1);
  // Distinct host and port pairs kept; beyond that the book starts afresh.
  static constexpr std::size_t kMaxEntries = 16;

  explicit AddressBook(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The addresses of `host` and `port` as of at most kKeptFor before `now`.
  base::Result<Addresses> Find(const std::string& host, int port, Clock::time_point now);
  // Drops what is kept for `host` and `port`.
  void Forget(const std::string& host, int port);

  // The one book of the process, over the system's resolver.
  static AddressBook& System();

 private:
  struct Entry {
    Addresses addresses;
    Clock::time_point looked_up;
  };

  Lookup lookup_;
  std::mutex mu_;
  std::map<std::pair<std::string, int>, Entry> entries_;
};

// The system's resolver: getaddrinfo for stream sockets, the port as a number.
base::Result<Addresses> LookUp(const std::string& host, int port);

}  // namespace pg
