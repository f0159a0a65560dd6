#pragma once
// Test helper: runs a function in a forked child process that reports lines back through a pipe,
// so a test can kill the child with SIGKILL at a known point (a crash, as far as the child's
// files are concerned). The child never returns into the test framework: it ends with _exit.
// Fork before the test starts threads of its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>

namespace zelvatro::test {

class ForkedChild {
public:
    // `body` gets a function that sends one line to the parent.
    explicit ForkedChild(std::function<void(const std::function<void(const std::string&)>&)> body) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(fds[0]);
            int out = fds[1];
            // Named, so that threads the body leaves running may go on using it.
            std::function<void(const std::string&)> report = [out](const std::string& line) {
                std::string text = line + "\n";
                const char* p = text.data();
                std::size_t left = text.size();
                while (left > 0) {
                    ssize_t n = ::write(out, p, left);
                    if (n <= 0) ::_exit(3);
                    p += n;
                    left -= static_cast<std::size_t>(n);
                }
            };
            try {
                body(report);
            } catch (...) {
                ::_exit(2);
            }
            // Stay alive until killed, like a process caught mid-run.
            for (;;) ::pause();
        }
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~ForkedChild() {
        kill();
        if (fd_ >= 0) ::close(fd_);
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    // The next line from the child, or nullopt after the timeout or when the child is gone.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0) continue;
            if (r == 0) return std::nullopt;
            char chunk[512];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // SIGKILL and reap; safe to repeat.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace zelvatro::test
