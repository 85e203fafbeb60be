// The users rn8209-web lets in: a file of "USER:HASH" lines, HASH a crypt(3) hash as mkpasswd or
// `openssl passwd -6` make it (yescrypt "$y$", SHA-512 "$6$", bcrypt "$2b$"...). A clear password,
// a hash of a method libcrypt counts as legacy (DES, MD5, SHA-256) or a damaged hash is refused
// when the file is read, so that the file never holds a password anyone can read off it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rn8209_web {

class PasswordFile {
  public:
    // The file at PATH; nothing, with PROBLEM set to a sentence naming the file and line, when it
    // cannot be read or a line is not a user with a usable hash. Blank lines and lines starting
    // with '#' are skipped.
    static std::optional<PasswordFile> load(const std::string &path, std::string &problem);
    // The same from TEXT, PATH naming it in PROBLEM.
    static std::optional<PasswordFile> parse(std::string_view text, const std::string &path,
                                             std::string &problem);

    // True when USER is in the file and PASSWORD hashes to its hash. Takes the time of one hash
    // whether or not the user exists.
    bool check(std::string_view user, std::string_view password) const;

    std::size_t size() const { return users_.size(); }

  private:
    struct User {
        std::string name;
        std::string hash;
    };
    std::vector<User> users_;
};

}  // namespace rn8209_web
