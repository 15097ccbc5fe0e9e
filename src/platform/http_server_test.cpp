// The HTTP server in process, on real sockets: a client that hangs up while
// its request waits is told to whoever waits for it, at once, and one
// answered in time is not.
#include "http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "connection_guard.h"

namespace {

using std::chrono::seconds;

// The server with a handler that keeps each request's reply for the test.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerSettings settings;
    settings.listenAddress = "127.0.0.1:0";
    std::string error;
    ASSERT_EQ(StartHttpServer(settings,
                              [this](const HttpRequest& request,
                                     const std::shared_ptr<HttpReply>& reply) {
                                reply->WhenGone([this] {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  ++gone_;
                                  changed_.notify_all();
                                });
                                std::lock_guard<std::mutex> lock(mutex_);
                                client_ = request.client;
                                reply_ = reply;
                                changed_.notify_all();
                              },
                              &error),
              0)
        << error;
    std::string address = HttpServerAddress();
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reply_) reply_->Send(HttpResponse{});
      reply_.reset();
    }
    StopHttpServer();
  }

  // A client that has sent a whole request and waits.
  int Ask() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return fd;
  }

  // Waits until the handler holds a reply, or `gone` hang-ups were told.
  bool WaitForReply() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [this] { return reply_ != nullptr; });
  }
  bool WaitForGone(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [this, count] { return gone_ >= count; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<HttpReply> reply_;
  std::string client_;
  int gone_ = 0;
  int port_ = 0;
};

TEST_F(HttpServerTest, AClientThatHangsUpIsToldAndItsConnectionFreed) {
  std::uint64_t before = ConnectionCounts().hungUp;
  int fd = Ask();
  ASSERT_TRUE(WaitForReply());
  EXPECT_EQ(client_, "127.0.0.1");
  close(fd);
  EXPECT_TRUE(WaitForGone(1));
  EXPECT_EQ(ConnectionCounts().hungUp, before + 1);
  // The reply is done with: a late answer goes nowhere, and the connection closes.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_->Send(HttpResponse{});
    reply_.reset();
  }
  for (int i = 0; i < 1000 && ConnectionCounts().open > 0; ++i) usleep(10000);
  EXPECT_EQ(ConnectionCounts().open, 0u);
}

TEST_F(HttpServerTest, AClientAnsweredInTimeIsNotTold) {
  int fd = Ask();
  ASSERT_TRUE(WaitForReply());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    HttpResponse response;
    response.body = "done\n";
    reply_->Send(response);
    reply_.reset();
  }
  std::string got;
  char buffer[1024];
  pollfd wait{fd, POLLIN, 0};
  while (got.find("done\n") == std::string::npos && poll(&wait, 1, 10000) == 1) {
    ssize_t size = recv(fd, buffer, sizeof buffer, 0);
    if (size <= 0) break;
    got.append(buffer, static_cast<std::size_t>(size));
  }
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  close(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(gone_, 0);
}

}  // namespace
