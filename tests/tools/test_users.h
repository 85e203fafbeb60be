// Users and groups made for a test, as a board's operator makes them (groupadd, useradd), and
// how a forked child becomes one of them. Making them needs root; they are removed when the
// object goes.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace rn8209_test {

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    // For a child between fork and exec (async-signal-safe calls only).
    std::function<void()> become() const {
        return [this] {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 ||
                setuid(uid) != 0)
                _exit(126);
        };
    }
};

class TestUsers {
  public:
    TestUsers() = default;
    ~TestUsers() {
        for (const std::string &user : users_)
            run("userdel " + user);
        for (const std::string &group : groups_)
            run("groupdel " + group);
    }
    TestUsers(const TestUsers &) = delete;
    TestUsers &operator=(const TestUsers &) = delete;

    // A system group; false when groupadd failed.
    bool add_group(const std::string &name) {
        if (run("groupadd --system " + name) != 0)
            return false;
        groups_.push_back(name);
        return true;
    }
    // A system user without a home, in the comma-separated GROUPS (may be empty); a user without
    // a name when useradd failed.
    TestUser add_user(const std::string &name, const std::string &groups) {
        TestUser user;
        if (run("useradd --system --no-create-home --shell /usr/sbin/nologin" +
                (groups.empty() ? "" : " --groups " + groups) + " " + name) != 0)
            return user;
        users_.push_back(name);
        const passwd *entry = getpwnam(name.c_str());
        if (entry == nullptr)
            return user;
        user.name = name;
        user.uid = entry->pw_uid;
        user.gid = entry->pw_gid;
        int count = 64;
        user.groups.resize(static_cast<size_t>(count));
        getgrouplist(name.c_str(), user.gid, user.groups.data(), &count);
        user.groups.resize(static_cast<size_t>(std::max(count, 0)));
        return user;
    }

    static int run(const std::string &command) {
        return std::system((command + " >/dev/null 2>&1").c_str());
    }

  private:
    std::vector<std::string> users_;
    std::vector<std::string> groups_;
};

}  // namespace rn8209_test
