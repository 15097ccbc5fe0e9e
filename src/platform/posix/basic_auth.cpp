// Basic auth with the system's crypt (libxcrypt) for bcrypt and GnuTLS's
// HMAC-SHA-256, under a key drawn at start, for the remembered outcomes.
// The passwords themselves are never kept beyond their check, and never
// written anywhere.
#include "basic_auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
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


// Off any lock: bcrypt takes tens of milliseconds on purpose.
bool CryptCheck(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* hashed =
      crypt_rn(password.c_str(), hash.c_str(), data.get(), static_cast<int>(sizeof *data));
  bool same = hashed != nullptr && ConstantTimeEqual(hashed, hash);
  std::memset(data.get(), 0, sizeof *data);
  return same;
}

struct PendingCheck {
  Credentials credentials;
  std::vector<std::function<void()>> wakes;
};

// What the gate and its thread share. Kept by both, so that a stopped
// gate can leave a check under way to end on its own: a costly hash is
// never waited for.
struct AuthQueue {
  std::map<std::string, std::string> users;
  std::string dummy;  // the setting a name not listed is checked against
  PasswordCheck check;
  std::array<unsigned char, 32> key{};
  std::mutex mutex;
  std::condition_variable work;
  bool stopping = false;
  std::set<Digest> good, bad;
  std::map<Digest, PendingCheck> checks;  // the one under way among them
  bool underWay = false;
  // Each address's checks in order, and the addresses in their turns.
  std::map<std::string, std::deque<Digest>> byClient;
  std::deque<std::string> turns;
  // Requests whose check was dropped for another address's: each is
  // refused when it asks again.
  std::map<Digest, std::size_t> dropped;
};

// With the lock held: the next check, taken from the address whose turn
// it is, that address then going to the end of the turns if it has more.
bool NextCheck(AuthQueue& queue, Digest* digest, Credentials* credentials) {
  while (!queue.turns.empty()) {
    std::string client = std::move(queue.turns.front());
    queue.turns.pop_front();
    std::deque<Digest>& waiting = queue.byClient[client];
    if (waiting.empty()) {
      queue.byClient.erase(client);
      continue;
    }
    *digest = waiting.front();
    waiting.pop_front();
    if (waiting.empty()) queue.byClient.erase(client);
    else queue.turns.push_back(client);
    auto pending = queue.checks.find(*digest);
    if (pending == queue.checks.end()) continue;
    // Moved out, not copied, so that the zeroing after the check clears the one copy.
    *credentials = std::move(pending->second.credentials);
    queue.underWay = true;
    return true;
  }
  return false;
}

// Off the lock. A name not listed is checked against the dummy setting,
// and fails whatever the outcome: it takes a listed name's bcrypt time.
bool Verify(const AuthQueue& queue, const Credentials& credentials) {
  auto found = queue.users.find(credentials.user);
  const std::string& hash = found != queue.users.end() ? found->second : queue.dummy;
  bool same = queue.check(credentials.password, hash);
  return same && found != queue.users.end();
}

// With the lock held: the outcome remembered, and the requests that
// waited for it handed back to be woken.
std::vector<std::function<void()>> Settle(AuthQueue& queue, const Digest& digest, bool good) {
  queue.underWay = false;
  std::set<Digest>& outcomes = good ? queue.good : queue.bad;
  if (outcomes.size() >= kBasicAuthRemembered) outcomes.clear();
  outcomes.insert(digest);
  auto done = queue.checks.find(digest);
  if (done == queue.checks.end()) return {};  // woken by Stop already
  std::vector<std::function<void()>> wakes = std::move(done->second.wakes);
  queue.checks.erase(done);
  return wakes;
}

// The gate's thread: one check at a time, its requests woken after.
void Work(const std::shared_ptr<AuthQueue>& queue) {
  std::unique_lock<std::mutex> lock(queue->mutex);
  for (;;) {
    queue->work.wait(lock, [&] { return queue->stopping || !queue->turns.empty(); });
    if (queue->stopping) return;
    Digest digest{};
    Credentials credentials;
    if (!NextCheck(*queue, &digest, &credentials)) continue;
    lock.unlock();
    bool good = Verify(*queue, credentials);
    std::memset(credentials.password.data(), 0, credentials.password.size());
    lock.lock();
    if (queue->stopping) return;
    std::vector<std::function<void()>> wakes = Settle(*queue, digest, good);
    lock.unlock();
    for (auto& wake : wakes) wake();
    lock.lock();
  }
}

// With the lock held: drops the newest check of the address with the most
// waiting, when it has more than `client` has, to make room for `client`;
// its requests are woken to be refused. False when there is none to drop.
bool DropForAnother(AuthQueue& queue, const std::string& client,
                    std::vector<std::function<void()>>* wakes) {
  auto busiest = queue.byClient.end();
  for (auto it = queue.byClient.begin(); it != queue.byClient.end(); ++it)
    if (busiest == queue.byClient.end() || it->second.size() > busiest->second.size()) busiest = it;
  auto own = queue.byClient.find(client);
  std::size_t ownCount = own == queue.byClient.end() ? 0 : own->second.size();
  if (busiest == queue.byClient.end() || busiest->second.size() <= ownCount + 1) return false;
  Digest digest = busiest->second.back();
  busiest->second.pop_back();
  auto pending = queue.checks.find(digest);
  if (pending == queue.checks.end()) return true;
  std::memset(pending->second.credentials.password.data(), 0,
              pending->second.credentials.password.size());
  if (queue.dropped.size() >= kBasicAuthRemembered) queue.dropped.clear();  // clients gone
  queue.dropped[digest] += pending->second.wakes.size();
  for (auto& wake : pending->second.wakes) wakes->push_back(std::move(wake));
  queue.checks.erase(pending);
  return true;
}

// With the lock held: why a new check from `client` cannot wait, or null
// when it can, a place made for it if need be.
const char* NoRoom(AuthQueue& queue, const std::string& client,
                   std::vector<std::function<void()>>* dropped) {
  if (queue.stopping) return "stopping";
  auto own = queue.byClient.find(client);
  if (own != queue.byClient.end() && own->second.size() >= kBasicAuthChecksPerAddress)
    return "too many credential checks from this address at once";
  std::size_t waiting = queue.checks.size() - (queue.underWay ? 1 : 0);
  if (waiting >= kBasicAuthChecksWaiting && !DropForAnother(queue, client, dropped))
    return "too many credential checks at once";
  return nullptr;
}

HttpResponse Busy(const char* why) { return Refusal(503, why); }

class BasicAuthGate : public HttpGate {
 public:
  explicit BasicAuthGate(std::shared_ptr<AuthQueue> queue)
      : queue_(std::move(queue)), thread_([queue = queue_] { Work(queue); }) {}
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
    if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, queue_->key.data(), queue_->key.size(), token.data(),
                         token.size(), digest.data()) < 0) {
      *refusal = Busy("cannot check the credentials now");
      return GateVerdict::kRefuse;
    }
    std::vector<std::function<void()>> dropped;
    GateVerdict verdict = Decide(digest, std::move(credentials), request.client, std::move(wake),
                                 refusal, &dropped);
    for (auto& other : dropped) other();
    return verdict;
  }

  // Returns at once: a check under way ends on its own thread, which keeps
  // what it needs, and its outcome is thrown away.
  void Stop() override {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard<std::mutex> lock(queue_->mutex);
      if (!thread_.joinable()) return;
      queue_->stopping = true;
      for (auto& [digest, check] : queue_->checks)
        for (auto& wake : check.wakes) wakes.push_back(std::move(wake));
      queue_->checks.clear();
      queue_->byClient.clear();
      queue_->turns.clear();
      queue_->work.notify_all();
      thread_.detach();
    }
    for (auto& wake : wakes) wake();
  }

 private:
  GateVerdict Decide(const Digest& digest, Credentials credentials, const std::string& client,
                     std::function<void()> wake, HttpResponse* refusal,
                     std::vector<std::function<void()>>* dropped) {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    if (queue_->good.count(digest) > 0) return GateVerdict::kPass;
    auto drop = queue_->dropped.find(digest);
    if (drop != queue_->dropped.end()) {
      if (--drop->second == 0) queue_->dropped.erase(drop);
      *refusal = Busy("too many credential checks at once");
      return GateVerdict::kRefuse;
    }
    if (queue_->bad.count(digest) > 0) {
      *refusal = Refusal(401, "unauthorized");
      return GateVerdict::kRefuse;
    }
    return Queue(digest, std::move(credentials), client, std::move(wake), refusal, dropped);
  }

  // With the lock held: joins the check of the same credentials if one
  // waits, else queues a new one while the address and the gate have room.
  GateVerdict Queue(const Digest& digest, Credentials credentials, const std::string& client,
                    std::function<void()> wake, HttpResponse* refusal,
                    std::vector<std::function<void()>>* dropped) {
    AuthQueue& queue = *queue_;
    auto pending = queue.checks.find(digest);
    if (pending != queue.checks.end()) {
      pending->second.wakes.push_back(std::move(wake));
      return GateVerdict::kLater;
    }
    const char* full = NoRoom(queue, client, dropped);
    if (full != nullptr) {
      *refusal = Busy(full);
      return GateVerdict::kRefuse;
    }
    PendingCheck& check = queue.checks[digest];
    check.credentials = std::move(credentials);
    check.wakes.push_back(std::move(wake));
    std::deque<Digest>& waiting = queue.byClient[client];
    if (waiting.empty()) queue.turns.push_back(client);
    waiting.push_back(digest);
    queue.work.notify_one();
    return GateVerdict::kLater;
  }

  std::shared_ptr<AuthQueue> queue_;
  std::thread thread_;
};

}  // namespace

int BcryptCost(const std::string& hash) {
  if (hash.size() < 7 || !std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5])))
    return 0;
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

std::string BasicAuthDummySetting(const std::map<std::string, std::string>& users) {
  std::map<int, int> costs;  // cost to how many hashes have it
  for (const auto& [user, hash] : users) ++costs[BcryptCost(hash)];
  int cost = 4, most = 0;
  for (const auto& [each, count] : costs)
    if (count >= most && each >= 4) cost = each, most = count;
  // A fixed salt: the setting is no secret, and no password is its own.
  char digits[3] = {static_cast<char>('0' + cost / 10), static_cast<char>('0' + cost % 10), '\0'};
  return std::string("$2b$") + digits + "$abcdefghijklmnopqrstuu";
}

std::shared_ptr<HttpGate> MakeBasicAuthGate(std::map<std::string, std::string> users,
                                            std::string* error, PasswordCheck check) {
  auto queue = std::make_shared<AuthQueue>();
  int status = gnutls_rnd(GNUTLS_RND_KEY, queue->key.data(), queue->key.size());
  if (status < 0) {
    *error = std::string("cannot draw a key for the credentials' outcomes: ") +
             gnutls_strerror(status);
    return nullptr;
  }
  queue->dummy = BasicAuthDummySetting(users);
  queue->users = std::move(users);
  queue->check = check ? std::move(check) : PasswordCheck(CryptCheck);
  return std::make_shared<BasicAuthGate>(std::move(queue));
}
