// HTTP basic login against a password file, with wrong passwords rate-limited per client
// address. Safe to call from several server threads at once.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tools/web/password_file.h"

namespace rn8209_web {

class LoginGuard {
  public:
    using Clock = std::chrono::steady_clock;

    // Each address may get this many passwords wrong in a row; then one more try every
    // kRefillPeriod (five a minute) until it gets one right.
    static constexpr int kWrongPasswordBudget = 5;
    static constexpr std::chrono::seconds kRefillPeriod{12};
    // Addresses remembered at once; beyond it the one whose last wrong try is oldest goes.
    static constexpr std::size_t kTrackedAddresses = 1024;

    enum class Outcome {
        allowed,
        challenge,  // no credentials: 401, asking for them
        wrong,      // wrong or malformed credentials: 401 as well
        limited,    // too many wrong passwords from this address: 429, retry after `retry_after`
    };
    struct Verdict {
        Outcome outcome = Outcome::challenge;
        std::chrono::seconds retry_after{0};
    };

    explicit LoginGuard(PasswordFile users) : users_(std::move(users)) {}

    // The verdict on a request from ADDRESS with the Authorization header AUTHORIZATION (empty
    // when the request has none) at NOW. A request without credentials costs no try: a browser
    // always asks once without them.
    Verdict judge(const std::string &address, std::string_view authorization,
                  Clock::time_point now);

  private:
    struct Budget {
        double tries = kWrongPasswordBudget;
        Clock::time_point updated;
    };
    using Digest = std::array<unsigned char, 32>;

    void refill(Budget &budget, Clock::time_point now) const;
    Budget &budget_of(const std::string &address, Clock::time_point now);

    const PasswordFile users_;
    std::mutex mutex_;
    std::map<std::string, Budget> budgets_;  // addresses with a wrong try not yet forgiven
    // Digests of Authorization headers that were right: a page load sends the same header with
    // every request, and a hash of a strong method takes long on a small board.
    std::set<Digest> accepted_;
};

// The user and password of an Authorization header "Basic base64(user:password)"; nothing for
// any other header.
struct BasicCredentials {
    std::string user;
    std::string password;
};
std::optional<BasicCredentials> basic_credentials(std::string_view authorization);

}  // namespace rn8209_web
