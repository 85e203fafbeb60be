// The login check and its rate limit.
#include "tools/web/login_guard.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

namespace rn8209_web {
namespace {

// Decides on a request by its Authorization header, keeping two tables under mutex_: the tries
// left per address, and digests of headers already found right. judge first refills the address's
// budget and refuses if less than one try is left, then lets a known header through, and only then
// takes a try and has the password hashed, with the mutex released. A right password removes the
// address's budget and records the digest. This constant caps the recorded digests.
constexpr std::size_t kAcceptedHeaders = 64;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard base64 with its padding; nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding counts only as the third or fourth character of the last group; the check
            // below then refuses a letter after it, as in "QQ=A".
            if (c == '=' && last && k >= 2) {
                ++padding;
                values[k] = 0;
                continue;
            }
            if (padding > 0 || (values[k] = base64_value(c)) < 0)
                return std::nullopt;
        }
        // Four 6-bit values make 24 bits, less one byte for each padding character: "QUI=" is 16,
        // 20, 8, 0, giving bytes 0x41, 0x42 and a dropped zero, so "AB".
        const unsigned bits =
            static_cast<unsigned>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
        out += static_cast<char>(bits >> 16);
        if (padding < 2)
            out += static_cast<char>((bits >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

std::array<unsigned char, 32> sha256(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    unsigned size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace

std::optional<BasicCredentials> basic_credentials(std::string_view authorization) {
    constexpr std::string_view kScheme = "Basic ";
    if (authorization.size() <= kScheme.size())
        return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        // The scheme is case-insensitive.
        const char c = authorization[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        const char want = kScheme[i] >= 'A' && kScheme[i] <= 'Z'
                              ? static_cast<char>(kScheme[i] - 'A' + 'a')
                              : kScheme[i];
        if (lower != want)
            return std::nullopt;
    }
    std::string_view encoded = authorization.substr(kScheme.size());
    while (!encoded.empty() && encoded.front() == ' ')
        encoded.remove_prefix(1);
    const auto decoded = base64_decode(encoded);
    if (!decoded)
        return std::nullopt;
    // Split at the first colon, so a password may contain colons: "meter:a:b" is user "meter" with
    // password "a:b".
    const auto colon = decoded->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

void LoginGuard::refill(Budget &budget, Clock::time_point now) const {
    // Tries come back in fractions: 30 s after the last refill adds 30 / 12 = 2.5, up to the cap
    // of 5. A NOW earlier than the last refill, possible when threads reach the mutex out of
    // order, changes nothing.
    const double periods = std::chrono::duration<double>(now - budget.updated) / kRefillPeriod;
    if (periods > 0) {
        budget.tries = std::min<double>(kWrongPasswordBudget, budget.tries + periods);
        budget.updated = now;
    }
}

LoginGuard::Budget &LoginGuard::budget_of(const std::string &address, Clock::time_point now) {
    if (const auto found = budgets_.find(address); found != budgets_.end())
        return found->second;
    if (budgets_.size() >= kTrackedAddresses) {
        // Forgive what has refilled; when nothing has, drop the address that waited longest.
        for (auto entry = budgets_.begin(); entry != budgets_.end();) {
            refill(entry->second, now);
            // An entry back at its full budget says the same as no entry, so dropping it loses
            // nothing.
            entry = entry->second.tries >= kWrongPasswordBudget ? budgets_.erase(entry)
                                                                : std::next(entry);
        }
        if (budgets_.size() >= kTrackedAddresses)
            budgets_.erase(std::min_element(
                budgets_.begin(), budgets_.end(),
                [](const auto &a, const auto &b) { return a.second.updated < b.second.updated; }));
    }
    return budgets_.emplace(address, Budget{kWrongPasswordBudget, now}).first->second;
}

LoginGuard::Verdict LoginGuard::judge(const std::string &address, std::string_view authorization,
                                      Clock::time_point now) {
    if (authorization.empty())
        return {Outcome::challenge, {}};
    const Digest digest = sha256(authorization);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        Budget &budget = budget_of(address, now);
        refill(budget, now);
        if (budget.tries < 1) {
            // The time until one whole try is back, rounded up: with 0.3 tries left it is 12 * 0.7
            // = 8.4, so 9 s. This comes before the lookup of known headers, so a right header has
            // to wait too.
            const auto wait = std::chrono::duration<double>(kRefillPeriod) * (1 - budget.tries);
            return {Outcome::limited,
                    std::chrono::seconds(static_cast<long>(std::ceil(wait.count())))};
        }
        // users_ is const, so a header once found right stays right for the life of this object.
        if (accepted_.count(digest)) {
            budgets_.erase(address);
            return {Outcome::allowed, {}};
        }
        // The try is counted before the slow hash, so parallel requests cannot overrun the budget.
        budget.tries -= 1;
    }
    // Hashing without the mutex lets other requests go on meanwhile. They may erase this address's
    // entry, so the budget reference must not be used from here on; the entry is erased by address
    // instead. A malformed header has cost a try like a wrong password.
    const auto credentials = basic_credentials(authorization);
    const bool right = credentials && users_.check(credentials->user, credentials->password);
    std::lock_guard<std::mutex> hold(mutex_);
    if (!right)
        return {Outcome::wrong, {}};
    budgets_.erase(address);
    // Clearing the whole set only means that those headers are hashed once more when they next
    // come.
    if (accepted_.size() >= kAcceptedHeaders)
        accepted_.clear();
    accepted_.insert(digest);
    return {Outcome::allowed, {}};
}

}  // namespace rn8209_web
