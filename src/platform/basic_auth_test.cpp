// The basic auth gate in process: which credentials pass, what a refusal
// says, and that a credential once checked is answered at once.
#include "basic_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// A gate on `users`, checking with `check` (the system's crypt if empty).
std::shared_ptr<HttpGate> Gate(std::map<std::string, std::string> users, PasswordCheck check = {}) {
  std::string error;
  std::shared_ptr<HttpGate> gate = MakeBasicAuthGate(std::move(users), &error, std::move(check));
  EXPECT_TRUE(gate) << error;
  return gate;
}

HttpRequest WithAuthorization(const std::string& value, const std::string& client = "127.0.0.1") {
  HttpRequest request;
  request.client = client;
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
  std::shared_ptr<HttpGate> gate = Gate({{"alice", alice}, {"bob", bob}});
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
  std::shared_ptr<HttpGate> gate = Gate({{"alice", BcryptHash("open sesame")}});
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
  std::shared_ptr<HttpGate> gate = Gate({{"alice", BcryptHash("open sesame")}});
  HttpResponse refusal;
  int laters = 0;
  HttpRequest right = WithAuthorization(BasicHeader("alice:open sesame"));
  ASSERT_EQ(Verdict(*gate, right, &refusal, &laters), GateVerdict::kPass);
  // More wrong passwords than are remembered, each checked once, a batch
  // at a time within the bounds on checks waiting, each from its own address.
  std::size_t wrong = kBasicAuthRemembered + 10;
  for (std::size_t sent = 0; sent < wrong;) {
    Waker waker;
    int batch = 0;
    for (; batch < 32 && sent < wrong; ++batch, ++sent) {
      HttpRequest request = WithAuthorization(BasicHeader("alice:guess " + std::to_string(sent)),
                                              "10.0.0." + std::to_string(batch));
      ASSERT_EQ(gate->Check(request, &refusal, waker.Wake()), GateVerdict::kLater);
    }
    ASSERT_TRUE(waker.WaitFor(batch));
  }
  EXPECT_EQ(gate->Check(right, &refusal, [] {}), GateVerdict::kPass);
  gate->Stop();
}

}  // namespace

namespace {

// A password check that holds each check until the test lets it end, and
// tells the passwords and hashes it was given, in order.
class HeldChecks {
 public:
  PasswordCheck Check() {
    return [state = state_](const std::string& password, const std::string& hash) {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->checked.push_back({password, hash});
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released >= state->checked.size(); });
      return false;
    };
  }
  // Waits until `count` checks have begun.
  bool WaitBegun(std::size_t count) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return state_->checked.size() >= count; });
  }
  void Release(std::size_t count) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released += count;
    state_->changed.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> checked() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->checked;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> checked;
    std::size_t released = 0;
  };
  // Shared with the gate's thread, which a stopped gate leaves to end alone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// `password` for alice, asked from `client`.
GateVerdict Ask(HttpGate& gate, const std::string& client, const std::string& password,
                Waker* waker, HttpResponse* refusal) {
  return gate.Check(WithAuthorization(BasicHeader("alice:" + password), client), refusal,
                    waker->Wake());
}

// A gate whose checks are held, with a first check from `client` under way.
class HeldGateTest : public testing::Test {
 protected:
  void Begin(const std::string& client, const std::string& password, Waker* waker) {
    gate = Gate({{"alice", BcryptHash("right")}}, held.Check());
    ASSERT_EQ(Ask(*gate, client, password, waker, &refusal), GateVerdict::kLater);
    ASSERT_TRUE(held.WaitBegun(1));
  }

  HeldChecks held;
  std::shared_ptr<HttpGate> gate;
  HttpResponse refusal;
};

TEST_F(HeldGateTest, AddressesTakeTurnsSoAFloodLocksNoOneOut) {
  Waker flood, other;
  ASSERT_NO_FATAL_FAILURE(Begin("10.0.0.1", "guess 0", &flood));
  // The check under way aside, one address has a few places, no more.
  for (std::size_t i = 1; i <= kBasicAuthChecksPerAddress; ++i)
    EXPECT_EQ(Ask(*gate, "10.0.0.1", "guess " + std::to_string(i), &flood, &refusal),
              GateVerdict::kLater);
  EXPECT_EQ(Ask(*gate, "10.0.0.1", "one too many", &flood, &refusal), GateVerdict::kRefuse);
  EXPECT_EQ(refusal.status, 503);
  EXPECT_EQ(Ask(*gate, "10.0.0.2", "right", &other, &refusal), GateVerdict::kLater);
  held.Release(100);
  ASSERT_TRUE(other.WaitFor(1));
  ASSERT_TRUE(flood.WaitFor(1 + static_cast<int>(kBasicAuthChecksPerAddress)));
  // The other address's check came second of those waiting, not last.
  std::vector<std::pair<std::string, std::string>> order = held.checked();
  ASSERT_EQ(order.size(), 2 + kBasicAuthChecksPerAddress);
  EXPECT_EQ(order[0].first, "guess 0");
  EXPECT_EQ(order[1].first, "guess 1");
  EXPECT_EQ(order[2].first, "right");
  gate->Stop();
}

TEST_F(HeldGateTest, WhenEveryPlaceIsTakenTheBusiestAddressMakesRoom) {
  Waker waker;
  ASSERT_NO_FATAL_FAILURE(Begin("10.1.0.0", "first", &waker));
  std::size_t addresses = kBasicAuthChecksWaiting / kBasicAuthChecksPerAddress;
  for (std::size_t a = 0; a < addresses; ++a)
    for (std::size_t i = 0; i < kBasicAuthChecksPerAddress; ++i)
      ASSERT_EQ(Ask(*gate, "10.2.0." + std::to_string(a),
                    std::to_string(a) + "/" + std::to_string(i), &waker, &refusal),
                GateVerdict::kLater);
  EXPECT_EQ(waker.wakes(), 0);
  // A new address gets in; one check of a full address is dropped, and its
  // request, woken, is refused.
  Waker newcomer;
  EXPECT_EQ(Ask(*gate, "10.3.0.1", "right", &newcomer, &refusal), GateVerdict::kLater);
  ASSERT_TRUE(waker.WaitFor(1));
  std::string last = std::to_string(kBasicAuthChecksPerAddress - 1);
  EXPECT_EQ(Ask(*gate, "10.2.0.0", "0/" + last, &waker, &refusal), GateVerdict::kRefuse);
  EXPECT_EQ(refusal.status, 503);
  // Asked again afterwards, the same credentials are checked as any.
  EXPECT_EQ(Ask(*gate, "10.2.0.0", "0/" + last, &waker, &refusal), GateVerdict::kRefuse);
  EXPECT_EQ(refusal.status, 503) << "its address is still full";
  held.Release(1000);
  ASSERT_TRUE(newcomer.WaitFor(1));
  gate->Stop();
}

TEST_F(HeldGateTest, StopDoesNotWaitForACheckUnderWay) {
  Waker waker;
  ASSERT_NO_FATAL_FAILURE(Begin("10.0.0.1", "costly", &waker));
  ASSERT_EQ(Ask(*gate, "10.0.0.1", "waiting", &waker, &refusal), GateVerdict::kLater);
  // The check never ends while the gate stops: Stop returns all the same,
  // each request woken, and refused when it asks again.
  std::mutex mutex;
  std::condition_variable stopped;
  bool done = false;
  std::thread stopping([&] {
    gate->Stop();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    stopped.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(stopped.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
  }
  EXPECT_TRUE(waker.WaitFor(2));
  EXPECT_EQ(Ask(*gate, "10.0.0.1", "costly", &waker, &refusal), GateVerdict::kRefuse);
  EXPECT_EQ(refusal.status, 503);
  held.Release(1);
  stopping.join();
  gate.reset();  // the gate's thread, left alone, keeps what it needs
}

int Cost(const std::string& setting) { return std::stoi(setting.substr(4, 2)); }

TEST(BasicAuthTest, ANameNotListedIsCheckedAtTheListedCost) {
  std::string four = BcryptHash("a", 4), five = BcryptHash("a", 5), six = BcryptHash("a", 6);
  struct Case {
    const char* name;
    std::map<std::string, std::string> users;
    int cost;
  } cases[] = {
      {"one user", {{"alice", six}}, 6},
      {"most have it", {{"a", four}, {"b", six}, {"c", six}}, 6},
      {"most have it, lower", {{"a", four}, {"b", four}, {"c", six}}, 4},
      {"as many: the highest", {{"a", four}, {"b", five}}, 5},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::string setting = BasicAuthDummySetting(test.users);
    EXPECT_EQ(Cost(setting), test.cost);
    EXPECT_EQ(crypt_checksalt(setting.c_str()), CRYPT_SALT_OK) << setting;
  }
  // The gate checks a name not listed against it, and a listed one against its own.
  HeldChecks held;
  held.Release(10);
  std::shared_ptr<HttpGate> gate = Gate({{"alice", five}}, held.Check());
  HttpResponse refusal;
  int laters = 0;
  for (const char* who : {"alice:x", "mallory:x"})
    EXPECT_EQ(Verdict(*gate, WithAuthorization(BasicHeader(who)), &refusal, &laters),
              GateVerdict::kRefuse);
  std::vector<std::pair<std::string, std::string>> checked = held.checked();
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[0].second, five);
  EXPECT_EQ(checked[1].second, BasicAuthDummySetting({{"alice", five}}));
  EXPECT_EQ(Cost(checked[1].second), 5);
  gate->Stop();
}

}  // namespace
