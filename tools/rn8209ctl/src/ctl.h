// rn8209ctl's command line: parses the arguments, runs the command and turns every failure into
// one line on standard error and the exit code: 0 done, 1 the daemon refused or failed,
// 2 usage, 3 no daemon.
#pragma once

namespace rn8209_ctl {

int run(int argc, char **argv);

}  // namespace rn8209_ctl
