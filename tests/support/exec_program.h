// Replaces a forked child with a program: argv[0] is its path, the rest its arguments.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace rn8209_test {

// Never returns: the child exits with 127 when the program cannot be started.
[[noreturn]] inline void exec_program(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

}  // namespace rn8209_test
