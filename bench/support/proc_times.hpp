#pragma once
// CPU time read from /proc, to tell which side of a client/server benchmark is the bound: the
// server's main thread (a Node server near a whole core that almost never sleeps is the limit,
// not the client) and this process's own threads apart from the bench's helpers.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

namespace zelvatro::bench {

// CPU seconds and voluntary context switches of one thread so far.
struct ThreadTimes {
    double cpu_s = 0;
    long sleeps = 0;
};

namespace detail {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// utime + stime of a /proc stat text, in seconds (0 when unreadable).
inline double stat_cpu_seconds(const std::string& text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    // Fields after the command: state is field 3, utime 14, stime 15.
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace detail

// The main thread of process `pid` (its thread id is the pid).
inline ThreadTimes main_thread_times(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    ThreadTimes t;
    t.cpu_s = detail::stat_cpu_seconds(detail::read_file(dir + "/stat"));
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.sleeps = std::stol(line.substr(24));
    return t;
}

// CPU seconds of this process's threads so far, leaving out the bench's own helpers: threads
// named "bench-..." (the background load, a drain of a child's output).
inline double own_cpu_seconds() {
    double total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string comm = detail::read_file(dir + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm.rfind("bench-", 0) == 0) continue;
        total += detail::stat_cpu_seconds(detail::read_file(dir + "/stat"));
    }
    ::closedir(tasks);
    return total;
}

// The server's main thread over a round of `calls` calls that took `seconds`.
struct ServerUse {
    double core = 0;             // share of one core
    double us_per_call = 0;      // CPU per call
    double sleeps_per_call = 0;  // voluntary context switches per call
};

inline ServerUse server_use(const ThreadTimes& before, const ThreadTimes& after, int calls, double seconds) {
    ServerUse u;
    u.core = (after.cpu_s - before.cpu_s) / seconds;
    u.us_per_call = (after.cpu_s - before.cpu_s) * 1e6 / calls;
    u.sleeps_per_call = static_cast<double>(after.sleeps - before.sleeps) / calls;
    return u;
}

inline void report_server(benchmark::State& state, const ServerUse& u, const std::string& prefix = "") {
    state.counters[prefix + "server_core"] = u.core;
    state.counters[prefix + "server_us_per_call"] = u.us_per_call;
    state.counters[prefix + "server_sleeps_per_call"] = u.sleeps_per_call;
}

}  // namespace zelvatro::bench
