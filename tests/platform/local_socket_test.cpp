// Local stream sockets: lines both ways, the ends of a line, the end of a stream, and who may
// take a socket path.
#include "platform/local_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/temp_root.h"

namespace qrvn::platform {
namespace {

// Guards a wait against a hang only; never reached when the code works.
constexpr uint32_t kSafetyMs = 10000;

using Read = LocalStream::ReadResult;

TEST(LocalSocket, LinesBothWays) {
  testing::TempRoot root;
  std::string path = root.File("s.sock");
  std::string error;
  auto listener = LocalListener::Listen(path, &error);
  ASSERT_TRUE(listener) << error;
  auto client = LocalStream::Connect(path, &error);
  ASSERT_TRUE(client) << error;
  auto server = listener->Accept(kSafetyMs);
  ASSERT_TRUE(server);

  // Line ends of either kind; a line split over several writes; a long line in pieces.
  ASSERT_TRUE(client->Write("one\r\ntwo\nthr"));
  ASSERT_TRUE(client->Write("ee\n" + std::string(LocalStream::kMaxLine + 10, 'x') + "\nlast"));
  std::string line;
  const std::string expected[] = {"one", "two", "three", std::string(LocalStream::kMaxLine, 'x'),
                                  std::string(10, 'x')};
  for (const std::string& e : expected) {
    ASSERT_EQ(server->ReadLine(line, kSafetyMs), Read::Line);
    EXPECT_EQ(line, e);
  }
  // "last" has no line end yet: nothing to give until more comes or the peer closes.
  EXPECT_EQ(server->ReadLine(line, 0), Read::Timeout);

  ASSERT_TRUE(server->Write("answer\n"));
  ASSERT_EQ(client->ReadLine(line, kSafetyMs), Read::Line);
  EXPECT_EQ(line, "answer");

  client.reset();
  ASSERT_EQ(server->ReadLine(line, kSafetyMs), Read::Line);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(server->ReadLine(line, kSafetyMs), Read::Closed);
  EXPECT_FALSE(server->Write("nobody listens\n"));  // and no SIGPIPE ends the test
}

TEST(LocalSocket, WhoMayTakeAPath) {
  testing::TempRoot root;
  std::string path = root.File("s.sock");
  std::string error;
  {
    auto first = LocalListener::Listen(path, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(LocalListener::Listen(path, &error));
    EXPECT_EQ(error, path + ": another program listens there");
  }
  // Gone with its listener.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::string why;
  EXPECT_FALSE(LocalStream::Connect(path, &why));
  EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;

  // A socket file that a dead listener left behind is taken over.
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(LocalListener::Listen(path, &error)) << error;

  // Anything else at the path is never removed.
  std::string file = root.File("plain");
  std::ofstream(file) << "keep";
  EXPECT_FALSE(LocalListener::Listen(file, &error));
  EXPECT_EQ(error, file + ": exists and is not a socket");
  EXPECT_TRUE(std::filesystem::exists(file));

  EXPECT_FALSE(LocalListener::Listen(root.File(std::string(200, 'p')), &error));
  EXPECT_NE(error.find("a socket path must be 1 to"), std::string::npos) << error;
}

// A burst of clients that connect before the listener accepts any of them all get through,
// up to the longest queue the system allows (4096 on a default Linux).
TEST(LocalSocket, ABurstOfClientsWaitsForAccept) {
  testing::TempRoot root;
  const std::string path = root.File("s.sock");
  std::string error;
  auto listener = LocalListener::Listen(path, &error);
  ASSERT_TRUE(listener) << error;
  int systemMost = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> systemMost;
  const int burst = systemMost > 0 ? std::min(500, systemMost) : 500;
  std::vector<std::unique_ptr<LocalStream>> clients;
  for (int i = 0; i < burst; ++i) {
    clients.push_back(LocalStream::Connect(path, &error));
    ASSERT_TRUE(clients.back()) << "client " << i << ": " << error;
  }
  for (int i = 0; i < burst; ++i) ASSERT_TRUE(listener->Accept(kSafetyMs)) << i;
}

TEST(LocalSocket, WakeUpEndsAWaitingAccept) {
  testing::TempRoot root;
  std::string error;
  auto listener = LocalListener::Listen(root.File("s.sock"), &error);
  ASSERT_TRUE(listener) << error;
  EXPECT_FALSE(listener->Accept(0));
  bool returned = false;
  Thread waiter;
  ASSERT_TRUE(waiter.Start([&] { returned = listener->Accept(kInfinite) == nullptr; }));
  listener->WakeUp();
  ASSERT_TRUE(waiter.Join(kSafetyMs));
  EXPECT_TRUE(returned);
}

// Out of descriptors, a waiting connection cannot be taken: Accept says why (so that a loop
// around it can tell and need not spin), and takes it once a descriptor is free again.
TEST(LocalSocket, AcceptWithoutADescriptorSaysWhyAndTakesTheConnectionLater) {
  testing::TempRoot root;
  std::string error;
  auto listener = LocalListener::Listen(root.File("s.sock"), &error);
  ASSERT_TRUE(listener) << error;
  auto client = LocalStream::Connect(listener->Path(), &error);
  ASSERT_TRUE(client) << error;
  testing::DescriptorsUsedUp usedUp;
  ASSERT_TRUE(usedUp.Active());
  std::string why;
  const bool refused = listener->Accept(kSafetyMs, &why) == nullptr;
  usedUp.Restore();
  EXPECT_TRUE(refused);
  EXPECT_NE(why.find("accept"), std::string::npos) << why;
  why.clear();
  EXPECT_TRUE(listener->Accept(kSafetyMs, &why)) << why;
  EXPECT_EQ(why, "");
}

TEST(LocalSocket, WritesWithoutWaitingAndWaitsForRoom) {
  testing::TempRoot root;
  std::string error;
  auto listener = LocalListener::Listen(root.File("s.sock"), &error);
  ASSERT_TRUE(listener) << error;
  auto client = LocalStream::Connect(listener->Path(), &error);
  ASSERT_TRUE(client) << error;
  auto server = listener->Accept(kSafetyMs);
  ASSERT_TRUE(server);
  auto waiter = WriteWaiter::Create(&error);
  ASSERT_TRUE(waiter) << error;

  // The socket takes lines until it is full, then nothing; no write waits.
  const std::string text = std::string(1000, 'x') + "\n";
  size_t written = 0;
  for (;;) {
    const std::optional<size_t> n = server->WriteSome(text);
    ASSERT_TRUE(n.has_value());
    written += *n;
    if (*n < text.size()) break;
  }
  EXPECT_EQ(server->WriteSome(text), 0u);

  // A wake-up that came before the wait ends it; the full stream is not ready.
  std::vector<bool> ready;
  waiter->WakeUp();
  waiter->WakeUp();
  waiter->Wait({server.get()}, ready);
  EXPECT_EQ(ready, std::vector<bool>{false});

  // Once the peer reads everything, the stream is ready again.
  std::string line;
  size_t read = 0;
  while (read < written - written % text.size()) {
    ASSERT_EQ(client->ReadLine(line, kSafetyMs, 2 * text.size()), Read::Line);
    read += line.size() + 1;
  }
  waiter->Wait({server.get()}, ready);
  EXPECT_EQ(ready, std::vector<bool>{true});

  // A peer that has gone: the wait reports the stream, the write says so.
  client.reset();
  waiter->Wait({server.get()}, ready);
  EXPECT_EQ(ready, std::vector<bool>{true});
  EXPECT_FALSE(server->WriteSome(text).has_value());
}

}  // namespace
}  // namespace qrvn::platform
