// The run directory: atomic, durable writes of one file per run.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.hpp"

namespace zelvatro::program::detail {

namespace {

constexpr std::string_view kTempMarker = ".tmp-";

// Turns an errno value into a P_STORE_FAILED diagnostic, with the system's text for it appended.
[[noreturn]] void store_failed(const std::string& what, int err) {
    throw ProgramDiagnosticError("P_STORE_FAILED", what + ": " + std::strerror(err));
}

// Loops because write() may take only part of the text. EINTR retries; any other error throws with
// fd still open, and the caller's catch closes it.
void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            store_failed("cannot write a run file", errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// Creates and opens the directory, then takes an exclusive lock on runtime.lock in it. Each
// failure closes what was opened so far before throwing.
RunStore::RunStore(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::error_code ec;
    std::filesystem::create_directories(directory_, ec);
    if (ec) throw ProgramDiagnosticError("P_STORE_FAILED", "cannot create the run directory: " + ec.message());
    dir_fd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) store_failed("cannot open the run directory", errno);
    lock_fd_ = ::openat(dir_fd_, "runtime.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        int err = errno;
        ::close(dir_fd_);
        store_failed("cannot open the run directory lock", err);
    }
    // LOCK_NB makes a second runtime on the same directory fail at once with P_STORE_LOCKED rather
    // than block.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(lock_fd_);
        ::close(dir_fd_);
        if (err == EWOULDBLOCK)
            throw ProgramDiagnosticError("P_STORE_LOCKED", "another program runtime uses this run directory");
        store_failed("cannot lock the run directory", err);
    }
    // Temporary files are left only by a write that died before its rename; none is a run.
    int scan_fd = ::dup(dir_fd_);
    if (DIR* dir = scan_fd >= 0 ? ::fdopendir(scan_fd) : nullptr) {
        std::vector<std::string> stale;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name(entry->d_name);
            if (name.find(kTempMarker) != std::string_view::npos) stale.emplace_back(name);
        }
        ::closedir(dir);
        for (const auto& name : stale) ::unlinkat(dir_fd_, name.c_str(), 0);
    } else if (scan_fd >= 0) {
        ::close(scan_fd);
    }
}

RunStore::~RunStore() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

// The digest of the compact JSON array, without the 7-character "sha256:" prefix, leaves 64 hex
// digits. Encoding the pair as a JSON array keeps ("a:b","c") apart from ("a","b:c").
std::string RunStore::stem(std::string_view owner_scope, std::string_view run_id) {
    return sha256_text(json::array({json(owner_scope), json(run_id)}).dump(-1)).substr(7);
}

void RunStore::write(const std::string& stem, const std::string& text, bool creating) {
    // Shared with close(): a write that has begun finishes before the directory is released.
    std::shared_lock lock(close_mutex_);
    if (closed_) throw ProgramDiagnosticError("P_RUNTIME_STOPPED", "the program runtime has stopped");
    auto injected = [&](StoreStep step) { return fault_ ? fault_(step) : 0; };
    // The pid and a per-store counter make each temporary name distinct, and O_EXCL refuses a name
    // that already exists.
    std::string temp = stem + std::string(kTempMarker) + std::to_string(::getpid()) + "-" +
                       std::to_string(counter_.fetch_add(1));
    int fd = ::openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) store_failed("cannot create a run file", errno);
    try {
        // An injected fault returns an errno-like code; 0 lets the real step run.
        if (int err = injected(StoreStep::write)) store_failed("cannot write a run file", err);
        write_all(fd, text);
        int err = injected(StoreStep::sync);
        if (err == 0 && ::fsync(fd) != 0) err = errno;
        if (err != 0) store_failed("cannot sync a run file", err);
    } catch (...) {
        ::close(fd);
        ::unlinkat(dir_fd_, temp.c_str(), 0);
        throw;
    }
    ::close(fd);
    std::string final_name = stem + ".json";
    // renameat() replaces any earlier file of the run in one step, so a reader sees the old text
    // or the new, never a mix.
    int err = injected(StoreStep::rename);
    if (err == 0 && ::renameat(dir_fd_, temp.c_str(), dir_fd_, final_name.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir_fd_, temp.c_str(), 0);
        store_failed("cannot rename a run file", err);
    }
    err = injected(StoreStep::sync_directory);
    if (err == 0 && ::fsync(dir_fd_) != 0) err = errno;
    if (err == 0) return;
    if (creating) {
        // A new run's file is in place but not known to last: take it back, so that a start
        // reported failed never runs. One that cannot be removed is a run every reader finds:
        // the start stands.
        if (::unlinkat(dir_fd_, final_name.c_str(), 0) != 0) return;
        ::fsync(dir_fd_);
    }
    store_failed("cannot sync the run directory", err);
}

// Reads to end of file in 64 KiB chunks. It does not take close_mutex_, so reads still work after
// close().
std::optional<std::string> RunStore::read(const std::string& stem) const {
    std::string name = stem + ".json";
    int fd = ::openat(dir_fd_, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        store_failed("cannot open a run file", errno);
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            store_failed("cannot read a run file", err);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void RunStore::set_fault(std::function<int(StoreStep)> fault) {
    // Taken exclusively, so the new fault applies only to writes that begin after in-progress ones
    // finish.
    std::unique_lock lock(close_mutex_);
    fault_ = std::move(fault);
}

// Taking the mutex exclusively waits for writes under way. Only the lock file is closed, releasing
// the flock for another runtime; dir_fd_ stays open until the destructor.
void RunStore::close() {
    std::unique_lock lock(close_mutex_);
    if (closed_) return;
    closed_ = true;
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

}  // namespace zelvatro::program::detail
