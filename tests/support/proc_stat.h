// What /proc tells of a running process and its threads: CPU time and memory.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "support/file_contents.h"

namespace rn8209_test {

// User plus system CPU time in seconds from the text of a stat file (/proc/PID/stat, or a
// thread's /proc/PID/task/TID/stat); 0 when the text is not one.
inline double stat_cpu_seconds(const std::string &stat_text) {
    const size_t name_end = stat_text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 > stat_text.size())
        return 0;
    std::istringstream fields(stat_text.substr(name_end + 2));
    std::string field;
    double ticks = 0;
    // Fields 3 on: state, ppid, ...; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when the process has none.
inline double status_kib(pid_t pid, const std::string &key) {
    std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + ":", 0) == 0)
            return std::stod(line.substr(key.size() + 1));
    }
    return 0;
}

// The stat file of the thread of pid that carries this name, or empty when there is none.
inline std::string thread_stat_path(pid_t pid, const std::string &name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string found;
    if (DIR *dir = opendir(tasks.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string task = tasks + "/" + entry->d_name;
            if (entry->d_name[0] != '.' && read_text(task + "/comm") == name + "\n")
                found = task + "/stat";
        }
        closedir(dir);
    }
    return found;
}

}  // namespace rn8209_test
