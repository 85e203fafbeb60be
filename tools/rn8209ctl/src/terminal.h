// What rn8209ctl needs from the terminal: stop signals as a flag, whether a stream is a terminal,
// whether it draws UTF-8, and answers typed at a prompt.
#pragma once

#include <csignal>
#include <optional>
#include <string>

namespace rn8209_ctl {

// Set by SIGINT, SIGTERM and SIGHUP once catch_stop_signals() ran.
extern volatile std::sig_atomic_t stop_requested;

// Installs the handlers without SA_RESTART, so that a blocking wait returns and sees the flag.
void catch_stop_signals();

bool is_terminal(int fd);
// The locale of the environment encodes text as UTF-8 (block characters can be drawn).
bool utf8_terminal();

struct Interrupted {};

// Writes PROMPT to FD, then waits for one line on standard input, without its newline.
// Returns nullopt at end of input; throws interrupted when a stop signal arrives.
std::optional<std::string> ask(int fd, const std::string &prompt);

// Writes TEXT to FD completely (a terminal may take it in parts).
void put(int fd, const std::string &text);

}  // namespace rn8209_ctl
