// Basic auth with the system's crypt (libxcrypt) for bcrypt and GnuTLS's
// SHA-256 for the remembered outcomes. The passwords themselves are never
// kept beyond their check, and never written anywhere.
#include "basic_auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <strings.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http_server.h"

namespace {

using Digest = std::array<unsigned char, 32>;

// Good and bad outcomes are kept apart, so that a flood of wrong passwords
// never makes the gate forget a right one.

struct Credentials {
  std::string user;
  std::string password;
};

// Base64 of RFC 4648 with its padding, strictly; false for anything else.
bool DecodeBase64(const std::string& text, std::string* out) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return false;
  std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
  if (text.empty() || padding > 2) return padding == 0 && text.empty();
  out->clear();
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    std::size_t value = kAlphabet.find(text[i]);
    if (value == std::string::npos) return false;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out->push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return true;
}

// "Basic TOKEN", the scheme in any case (RFC 7617), into its user and
// password; false when the header is not that.
bool ParseBasic(const std::string& header, std::string* token, Credentials* credentials) {
  if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0) return false;
  std::size_t start = header.find_first_not_of(' ', 6);
  std::size_t end = header.find_last_not_of(' ');
  if (start == std::string::npos) return false;
  *token = header.substr(start, end - start + 1);
  std::string decoded;
  if (!DecodeBase64(*token, &decoded)) return false;
  std::size_t colon = decoded.find(':');
  // crypt takes a C string: a NUL would cut the password short.
  if (colon == std::string::npos || decoded.find('\0') != std::string::npos) return false;
  credentials->user = decoded.substr(0, colon);
  credentials->password = decoded.substr(colon + 1);
  return true;
}

bool ConstantTimeEqual(const char* a, const std::string& b) {
  std::size_t size = std::strlen(a);
  unsigned char differ = size == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i)
    differ |= static_cast<unsigned char>(i < size ? a[i] ^ b[i] : 1);
  return differ == 0;
}

HttpResponse Refusal(int status, const std::string& body) {
  HttpResponse response;
  response.status = status;
  response.body = body + "\n";
  if (status == 401)
    response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"ombrel-exporter\", charset=\"UTF-8\"");
  else
    response.headers.emplace_back("Retry-After", "1");
  return response;
}

class BasicAuthGate : public HttpGate {
 public:
  explicit BasicAuthGate(std::map<std::string, std::string> users)
      : users_(std::move(users)), thread_([this] { Work(); }) {}
  ~BasicAuthGate() override { Stop(); }

  GateVerdict Check(const HttpRequest& request, HttpResponse* refusal,
                    std::function<void()> wake) override {
    const std::string* header = FindHeader(request, "Authorization");
    std::string token;
    Credentials credentials;
    if (header == nullptr || !ParseBasic(*header, &token, &credentials)) {
      *refusal = Refusal(401, "unauthorized");
      return GateVerdict::kRefuse;
    }
    Digest digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, token.data(), token.size(), digest.data()) < 0) {
      *refusal = Refusal(503, "cannot check the credentials now");
      return GateVerdict::kRefuse;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (good_.count(digest) > 0) return GateVerdict::kPass;
    if (bad_.count(digest) > 0) {
      *refusal = Refusal(401, "unauthorized");
      return GateVerdict::kRefuse;
    }
    return Queue(digest, std::move(credentials), std::move(wake), refusal);
  }

  void Stop() override {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ && !thread_.joinable()) return;
      stopping_ = true;
      for (auto& [digest, check] : checks_)
        for (auto& wake : check.wakes) wakes.push_back(std::move(wake));
      checks_.clear();
      order_.clear();
      work_.notify_all();
    }
    for (auto& wake : wakes) wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct PendingCheck {
    Credentials credentials;
    std::vector<std::function<void()>> wakes;
  };

  // With the lock held: joins the check of the same credentials if one
  // waits, else queues a new one while there is room.
  GateVerdict Queue(const Digest& digest, Credentials credentials, std::function<void()> wake,
                    HttpResponse* refusal) {
    auto pending = checks_.find(digest);
    if (pending != checks_.end()) {
      pending->second.wakes.push_back(std::move(wake));
      return GateVerdict::kLater;
    }
    if (stopping_ || checks_.size() >= kBasicAuthChecksWaiting) {
      *refusal = Refusal(503, stopping_ ? "stopping" : "too many credential checks at once");
      return GateVerdict::kRefuse;
    }
    PendingCheck& check = checks_[digest];
    check.credentials = std::move(credentials);
    check.wakes.push_back(std::move(wake));
    order_.push_back(digest);
    work_.notify_one();
    return GateVerdict::kLater;
  }

  // The gate's thread: one check at a time, its requests woken after.
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || !order_.empty(); });
      if (stopping_) return;
      Digest digest = order_.front();
      order_.erase(order_.begin());
      auto pending = checks_.find(digest);
      if (pending == checks_.end()) continue;  // cleared by Stop
      // Moved out, not copied, so that the zeroing below clears the one copy.
      Credentials credentials = std::move(pending->second.credentials);
      lock.unlock();
      bool good = Verify(credentials);
      std::memset(credentials.password.data(), 0, credentials.password.size());
      lock.lock();
      std::set<Digest>& outcomes = good ? good_ : bad_;
      if (outcomes.size() >= kBasicAuthRemembered) outcomes.clear();
      outcomes.insert(digest);
      auto done = checks_.find(digest);
      if (done == checks_.end()) continue;  // woken by Stop already
      std::vector<std::function<void()>> wakes = std::move(done->second.wakes);
      checks_.erase(done);
      lock.unlock();
      for (auto& wake : wakes) wake();
      lock.lock();
    }
  }

  // Off the lock: bcrypt takes tens of milliseconds on purpose.
  bool Verify(const Credentials& credentials) const {
    // A name not listed is checked against another user's hash, and fails
    // whatever the outcome: it takes a bcrypt's time, so it does not show.
    auto found = users_.find(credentials.user);
    if (users_.empty()) return false;
    const std::string& hash = found != users_.end() ? found->second : users_.begin()->second;
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_rn(credentials.password.c_str(), hash.c_str(), data.get(),
                                  static_cast<int>(sizeof *data));
    bool same = hashed != nullptr && ConstantTimeEqual(hashed, hash);
    std::memset(data.get(), 0, sizeof *data);
    return same && found != users_.end();
  }

  const std::map<std::string, std::string> users_;
  std::mutex mutex_;
  std::condition_variable work_;
  bool stopping_ = false;
  std::set<Digest> good_;
  std::set<Digest> bad_;
  std::map<Digest, PendingCheck> checks_;
  std::vector<Digest> order_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<HttpGate> MakeBasicAuthGate(std::map<std::string, std::string> users) {
  return std::make_shared<BasicAuthGate>(std::move(users));
}
