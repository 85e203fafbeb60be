// Reading the password file and checking a password with libcrypt.
#include "tools/web/password_file.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace rn8209_web {
namespace {

constexpr std::string_view kHowToHash = "make one with 'mkpasswd' or 'openssl passwd -6'";

// crypt(3) of PASSWORD with the method and salt of SETTING; empty when libcrypt refuses it.
std::string hash_of(std::string_view password, const std::string &setting) {
    auto data = std::make_unique<crypt_data>();
    const std::string phrase(password);
    const char *out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
    return out == nullptr ? std::string() : std::string(out);
}

// Compares without leaving the position of the first difference in the time taken.
bool same_text(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Why HASH is not a usable crypt(3) hash, or nothing when it is.
std::optional<std::string> hash_problem(const std::string &hash) {
    if (hash.empty() || hash.front() != '$')
        return std::string(
                   "is not a crypt(3) hash: the file holds hashes, never a clear "
                   "password (") +
               std::string(kHowToHash) + ")";
    switch (crypt_checksalt(hash.c_str())) {
        case CRYPT_SALT_OK:
        case CRYPT_SALT_TOO_CHEAP:
            break;
        case CRYPT_SALT_METHOD_LEGACY:
        case CRYPT_SALT_METHOD_DISABLED:
            return std::string("uses a hash method libcrypt counts as legacy, too weak to keep (") +
                   std::string(kHowToHash) + ")";
        default:
            return std::string("is not a crypt(3) hash libcrypt knows (") +
                   std::string(kHowToHash) + ")";
    }
    // A whole hash has the length of any password's hash with its setting; a cut one does not.
    if (hash_of("", hash).size() != hash.size())
        return std::string("is not a whole crypt(3) hash (") + std::string(kHowToHash) + ")";
    return std::nullopt;
}

}  // namespace

std::optional<PasswordFile> PasswordFile::load(const std::string &path, std::string &problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "cannot read the password file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path, problem);
}

std::optional<PasswordFile> PasswordFile::parse(std::string_view text, const std::string &path,
                                                std::string &problem) {
    PasswordFile file;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const auto colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) {
            problem = where + "not USER:HASH";
            return std::nullopt;
        }
        User user{line.substr(0, colon), line.substr(colon + 1)};
        if (const auto why = hash_problem(user.hash)) {
            problem = where + "the password of \"" + user.name + "\" " + *why;
            return std::nullopt;
        }
        for (const User &earlier : file.users_) {
            if (earlier.name == user.name) {
                problem = where + "\"" + user.name + "\" is given twice";
                return std::nullopt;
            }
        }
        file.users_.push_back(std::move(user));
    }
    if (file.users_.empty()) {
        problem = "the password file " + path + " holds no user";
        return std::nullopt;
    }
    return file;
}

bool PasswordFile::check(std::string_view user, std::string_view password) const {
    const User *found = nullptr;
    for (const User &u : users_) {
        if (u.name == user)
            found = &u;
    }
    // An unknown user costs the same hash as a known one, so the time tells nothing.
    const std::string &hash = found ? found->hash : users_.front().hash;
    const std::string computed = hash_of(password, hash);
    return found != nullptr && !computed.empty() && same_text(computed, hash);
}

}  // namespace rn8209_web
