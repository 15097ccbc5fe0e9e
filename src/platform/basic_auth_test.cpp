// The basic auth gate in process: which credentials pass, what a refusal
// says, and that a credential once checked is answered at once.
#include "basic_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "http_server.h"
#include "tls_material.h"

namespace {

// A wake that a test can wait for.
class Waker {
 public:
  std::function<void()> Wake() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++wakes_;
      woken_.notify_all();
    };
  }
  bool WaitFor(int wakes) {
    std::unique_lock<std::mutex> lock(mutex_);
    return woken_.wait_for(lock, std::chrono::seconds(60), [&] { return wakes_ >= wakes; });
  }
  int wakes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  int wakes_ = 0;
};

HttpRequest WithAuthorization(const std::string& value) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/metrics";
  request.headers.emplace_back("Host", "127.0.0.1");
  if (!value.empty()) request.headers.emplace_back("authorization", value);
  return request;
}

// The gate's final word on `request`, waiting through its checks.
GateVerdict Verdict(HttpGate& gate, const HttpRequest& request, HttpResponse* refusal,
                    int* laters) {
  Waker waker;
  *laters = 0;
  for (int round = 0; round < 3; ++round) {
    GateVerdict verdict = gate.Check(request, refusal, waker.Wake());
    if (verdict != GateVerdict::kLater) return verdict;
    ++*laters;
    if (!waker.WaitFor(*laters)) break;
  }
  return GateVerdict::kLater;
}

TEST(BasicAuthTest, PassesListedPasswordsAndRefusesTheRest) {
  std::string alice = BcryptHash("open sesame", 4, "$2b$");
  std::string bob = BcryptHash("p:ss wörd", 5, "$2y$");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  std::shared_ptr<HttpGate> gate = MakeBasicAuthGate({{"alice", alice}, {"bob", bob}});
  struct Case {
    const char* name;
    std::string header;
    bool passes;
    bool checked;  // a bcrypt was needed
  } cases[] = {
      {"alice", "Basic YWxpY2U6b3BlbiBzZXNhbWU=", true, true},             // alice:open sesame
      {"alice again, remembered", "Basic YWxpY2U6b3BlbiBzZXNhbWU=", true, false},
      {"scheme in any case", "basic  YWxpY2U6b3BlbiBzZXNhbWU=", true, false},
      {"bob, colon and UTF-8", "Basic Ym9iOnA6c3Mgd8O2cmQ=", true, true},  // bob:p:ss wörd
      {"wrong password", "Basic YWxpY2U6b3BlbiBzZXNhbWU", false, false},  // bad padding
      {"wrong password", "Basic YWxpY2U6T3BlbiBzZXNhbWU=", false, true},  // alice:Open sesame
      {"wrong password again, remembered", "Basic YWxpY2U6T3BlbiBzZXNhbWU=", false, false},
      {"another's password", "Basic Ym9iOm9wZW4gc2VzYW1l", false, true},  // bob:open sesame
      {"unknown user", "Basic ZXZlOm9wZW4gc2VzYW1l", false, true},        // eve:open sesame
      {"empty password", "Basic YWxpY2U6", false, true},                 // alice:
      {"no colon", "Basic YWxpY2U=", false, false},                      // alice
      {"NUL in password", "Basic YWxpY2U6b3BlbgBzZXNhbWU=", false, false},
      {"not base64", "Basic YWxp*2U6b3BlbiBzZXNhbWU=", false, false},
      {"other scheme", "Bearer YWxpY2U6b3BlbiBzZXNhbWU=", false, false},
      {"no credentials", "Basic ", false, false},
      {"no header", "", false, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    HttpResponse refusal;
    int laters = 0;
    GateVerdict verdict = Verdict(*gate, WithAuthorization(test.header), &refusal, &laters);
    EXPECT_EQ(verdict, test.passes ? GateVerdict::kPass : GateVerdict::kRefuse);
    EXPECT_EQ(laters, test.checked ? 1 : 0);
    if (test.passes) continue;
    EXPECT_EQ(refusal.status, 401);
    ASSERT_EQ(refusal.headers.size(), 1u);
    EXPECT_EQ(refusal.headers[0].first, "WWW-Authenticate");
    EXPECT_EQ(refusal.headers[0].second.rfind("Basic ", 0), 0u) << refusal.headers[0].second;
  }
  gate->Stop();
}

TEST(BasicAuthTest, OneCheckForRequestsWithTheSameCredentials) {
  std::shared_ptr<HttpGate> gate = MakeBasicAuthGate({{"alice", BcryptHash("open sesame")}});
  HttpRequest request = WithAuthorization("Basic YWxpY2U6b3BlbiBzZXNhbWU=");
  Waker waker;
  HttpResponse refusal;
  int laters = 0;
  for (int i = 0; i < 20; ++i) {
    GateVerdict verdict = gate->Check(request, &refusal, waker.Wake());
    if (verdict == GateVerdict::kLater) ++laters;
    else EXPECT_EQ(verdict, GateVerdict::kPass);
  }
  // Every request that waited is woken, once.
  ASSERT_TRUE(waker.WaitFor(laters));
  EXPECT_EQ(gate->Check(request, &refusal, waker.Wake()), GateVerdict::kPass);
  gate->Stop();
  EXPECT_EQ(waker.wakes(), laters);
  // Stopped, a credential already known still passes; a new one is refused at once.
  EXPECT_EQ(gate->Check(request, &refusal, waker.Wake()), GateVerdict::kPass);
  EXPECT_EQ(gate->Check(WithAuthorization("Basic Ym9iOmI="), &refusal, waker.Wake()),
            GateVerdict::kRefuse);
  EXPECT_EQ(refusal.status, 503);
}

}  // namespace

namespace {

// "Basic " and the base64 of `text`, made by hand: three bytes to four letters.
std::string BasicHeader(const std::string& text) {
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  for (std::size_t i = 0; i < text.size(); i += 3) {
    unsigned bits = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) bits |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) bits |= static_cast<unsigned char>(text[i + 2]);
    out += kLetters[(bits >> 18) & 63];
    out += kLetters[(bits >> 12) & 63];
    out += i + 1 < text.size() ? kLetters[(bits >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kLetters[bits & 63] : '=';
  }
  return out;
}

TEST(BasicAuthTest, WrongPasswordsNeverMakeItForgetARightOne) {
  std::shared_ptr<HttpGate> gate = MakeBasicAuthGate({{"alice", BcryptHash("open sesame")}});
  HttpResponse refusal;
  int laters = 0;
  HttpRequest right = WithAuthorization(BasicHeader("alice:open sesame"));
  ASSERT_EQ(Verdict(*gate, right, &refusal, &laters), GateVerdict::kPass);
  // More wrong passwords than are remembered, each checked once, a batch
  // at a time within the bound on checks waiting.
  std::size_t wrong = kBasicAuthRemembered + 10;
  for (std::size_t sent = 0; sent < wrong;) {
    Waker waker;
    int batch = 0;
    for (; batch < 32 && sent < wrong; ++batch, ++sent) {
      HttpRequest request = WithAuthorization(BasicHeader("alice:guess " + std::to_string(sent)));
      ASSERT_EQ(gate->Check(request, &refusal, waker.Wake()), GateVerdict::kLater);
    }
    ASSERT_TRUE(waker.WaitFor(batch));
  }
  EXPECT_EQ(gate->Check(right, &refusal, [] {}), GateVerdict::kPass);
  gate->Stop();
}

}  // namespace
