#include "lib/pg/addresses.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/base/fd.h"
#include "lib/pg/wire.h"

namespace pg {
namespace {

using Clock = AddressBook::Clock;
using std::chrono::milliseconds;

// A lookup that counts its calls and answers from a script: 127.0.0.1 at the
// asked port, or a failure while `failing` is set.
struct ScriptedLookup {
  int calls = 0;
  bool failing = false;

  AddressBook::Lookup Fn() {
    return [this](const std::string& host, int port) -> base::Result<Addresses> {
      ++calls;
      if (failing) return base::Fail(base::ErrorCode::kIO, "no such host " + host);
      return LookUp("127.0.0.1", port);
    };
  }
};

TEST(AddressBook, KeepsALookupForItsTimeAndNoFailureAtAll) {
  enum Step { kFind, kFindFailing, kForget };
  const struct {
    const char* name;
    std::vector<std::pair<Step, milliseconds>> steps;  // each at a time from the start
    int lookups;
  } cases[] = {
      {"found again while kept", {{kFind, milliseconds(0)}, {kFind, milliseconds(999)}}, 1},
      {"looked up again once its time is over",
       {{kFind, milliseconds(0)}, {kFind, milliseconds(1000)}, {kFind, milliseconds(1500)}},
       2},
      {"a failed lookup is not kept",
       {{kFindFailing, milliseconds(0)},
        {kFindFailing, milliseconds(1)},
        {kFind, milliseconds(2)},
        {kFind, milliseconds(3)}},
       3},
      {"forgotten on request",
       {{kFind, milliseconds(0)}, {kForget, milliseconds(1)}, {kFind, milliseconds(2)}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLookup lookup;
    AddressBook book(lookup.Fn());
    const Clock::time_point start = Clock::now();
    for (const auto& [step, at] : c.steps) {
      if (step == kForget) {
        book.Forget("db.example", 5432);
        continue;
      }
      lookup.failing = step == kFindFailing;
      auto found = book.Find("db.example", 5432, start + at);
      if (lookup.failing) {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message(), "no such host db.example");
      } else {
        ASSERT_TRUE(found) << found.error().message();
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ((*found)[0].Text(), "127.0.0.1");
        EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&(*found)[0].addr)->sin_port), 5432);
      }
    }
    EXPECT_EQ(lookup.calls, c.lookups);
  }
}

TEST(AddressBook, EachHostAndPortHasItsOwnEntryAndTheBookStaysSmall) {
  ScriptedLookup lookup;
  AddressBook book(lookup.Fn());
  const Clock::time_point now = Clock::now();
  for (int port : {5432, 6432, 5432, 6432}) {
    auto found = book.Find("db.example", port, now);
    ASSERT_TRUE(found);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&(*found)[0].addr)->sin_port), port);
  }
  EXPECT_EQ(lookup.calls, 2);
  // More pairs than the book keeps: it starts afresh and every answer stays right.
  for (int port = 1; port <= static_cast<int>(AddressBook::kMaxEntries) * 2; ++port) {
    auto found = book.Find("db.example", port, now);
    ASSERT_TRUE(found);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&(*found)[0].addr)->sin_port), port);
  }
  EXPECT_EQ(lookup.calls, 2 + 2 * static_cast<int>(AddressBook::kMaxEntries));
}

// A TCP socket bound to a free port on loopback, and the port.
std::pair<base::Fd, int> BoundOnLoopback() {
  base::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  return {std::move(s), ntohs(a.sin_port)};
}

// A connection that reached none of the addresses drops them, so that the
// next one asks the resolver again (the host may have moved); one that
// connected keeps them.
TEST(AddressBook, DialForgetsAddressesThatAcceptedNothing) {
  ScriptedLookup lookup;
  AddressBook book(lookup.Fn());

  const int closed = BoundOnLoopback().second;  // closed again: nothing listens there
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto sock = Dial("db.example", closed, book);
    ASSERT_FALSE(sock);
    EXPECT_EQ(sock.error().message(), "connection to server at \"db.example\" (127.0.0.1), port " +
                                          std::to_string(closed) + " failed: connection refused");
  }
  EXPECT_EQ(lookup.calls, 2);

  auto [listener, open] = BoundOnLoopback();
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  for (int attempt = 0; attempt < 2; ++attempt) ASSERT_TRUE(Dial("db.example", open, book));
  EXPECT_EQ(lookup.calls, 3);
}

}  // namespace
}  // namespace pg
