// Replaces a forked child with a program: argv[0] is its path, the rest its arguments.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace rn8209_test {

// True when path is an ELF program for the machine this test was built for. A cross-built test
// runs under qemu-user (RN8209_TEST_EMULATOR), and so must the programs of the build it starts:
// without binfmt_misc the kernel cannot run them itself. Programs of the machine (a broker, a
// shell) are started as they are.
inline bool needs_emulator([[maybe_unused]] const char *path) {
#ifdef RN8209_TEST_EMULATOR
#if defined(__aarch64__)
    constexpr Elf64_Half kOwnMachine = EM_AARCH64;
#elif defined(__arm__)
    constexpr Elf64_Half kOwnMachine = EM_ARM;
#else
    constexpr Elf64_Half kOwnMachine = EM_NONE;
#endif
    // e_machine sits at the same offset in 32- and 64-bit headers.
    Elf64_Ehdr header{};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool read_all = read(fd, &header, sizeof header) == static_cast<ssize_t>(sizeof header);
    close(fd);
    return read_all && std::string(reinterpret_cast<const char *>(header.e_ident), 4) == ELFMAG &&
           header.e_machine == kOwnMachine;
#else
    return false;
#endif
}

// The command that starts argv: argv itself, or argv under the emulator (see needs_emulator).
inline std::vector<std::string> command_for(const std::vector<std::string> &argv) {
#ifdef RN8209_TEST_EMULATOR
    if (!argv.empty() && needs_emulator(argv[0].c_str())) {
        std::vector<std::string> emulated{RN8209_TEST_EMULATOR};
        emulated.insert(emulated.end(), argv.begin(), argv.end());
        return emulated;
    }
#endif
    return argv;
}

// Never returns: the child exits with 127 when the program cannot be started.
[[noreturn]] inline void exec_program(const std::vector<std::string> &argv) {
    const std::vector<std::string> command = command_for(argv);
    std::vector<char *> args;
    for (const std::string &a : command)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

}  // namespace rn8209_test
