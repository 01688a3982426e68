#include "lib/pg/addresses.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "lib/base/system_error.h"

namespace pg {

std::string Address::Text() const {
  char buf[INET6_ADDRSTRLEN] = "?";
  const void* in =
      family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr);
  inet_ntop(family, in, buf, sizeof buf);
  return buf;
}

base::Result<Addresses> LookUp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Fail(
        base::ErrorCode::kIO,
        fmt::format("could not translate host name \"{}\" to address: {}", host,
                    rc == EAI_SYSTEM ? base::SystemErrorText(errno) : base::ResolverErrorText(rc)));
  }
  Addresses out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address& a = out.emplace_back();
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
  }
  freeaddrinfo(list);
  return out;
}

base::Result<Addresses> AddressBook::Find(const std::string& host, int port,
                                          Clock::time_point now) {
  const auto key = std::make_pair(host, port);
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (now - it->second.looked_up < kKeptFor) return it->second.addresses;
      entries_.erase(it);
    }
  }
  // Look up outside the lock: other connections go on meanwhile.
  auto found = lookup_(host, port);
  if (!found || found->empty()) return found;
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.insert_or_assign(key, Entry{*found, now});
  return found;
}

void AddressBook::Forget(const std::string& host, int port) {
  std::lock_guard lock(mu_);
  entries_.erase(std::make_pair(host, port));
}

AddressBook& AddressBook::System() {
  static AddressBook book(LookUp);
  return book;
}

}  // namespace pg
