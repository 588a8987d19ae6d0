#include "child_process.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tarsek::testbed {
namespace {

using Clock = std::chrono::steady_clock;

// Neither WIFEXITED nor WIFSIGNALED, so the result keeps exit_code -1.
constexpr int kStatusLost = -1;

std::string errno_message(int e)
{
    return std::error_code(e, std::generic_category()).message();
}

[[noreturn]] void cannot_start(const std::string& program, const std::string& what, int e)
{
    throw std::runtime_error("run_child: cannot start " + program + ": " + what + ": " + errno_message(e));
}

// Keeps our descriptors off 0..2, so the dup2 actions in the child cannot
// clobber one another when the caller runs with a standard fd closed.
int above_stdio(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

void make_pipe(const std::string& program, Fd& read_end, Fd& write_end)
{
    int fds[2];
    // O_CLOEXEC: children spawned concurrently by other threads must not keep
    // our pipes open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        cannot_start(program, "pipe2", errno);
    read_end.reset(above_stdio(fds[0]));
    write_end.reset(above_stdio(fds[1]));
    if (!read_end.ok() || !write_end.ok())
        cannot_start(program, "fcntl(F_DUPFD_CLOEXEC)", errno);
    // Only the read end, which is its own open file description: the child's
    // stdout/stderr stay blocking.
    if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0)
        cannot_start(program, "fcntl(O_NONBLOCK)", errno);
}

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Kills and reaps the child unless it was already reaped, so that no path
// (exceptions included) leaves a running child or a zombie behind.
class Reaper {
public:
    Reaper(pid_t pid, rusage* usage) : pid_(pid), usage_(usage) {}
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;
    ~Reaper()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            wait(status);
        }
    }
    // Non-blocking; true once reaped.
    bool try_reap(int& status) { return reap(status, WNOHANG); }
    void wait(int& status) { reap(status, 0); }
    void kill() const { ::kill(pid_, SIGKILL); }

private:
    bool reap(int& status, int flags)
    {
        for (;;) {
            const pid_t r = ::wait4(pid_, &status, flags, usage_);
            if (r == pid_) {
                pid_ = -1;
                return true;
            }
            if (r == 0)
                return false;
            if (errno == EINTR)
                continue;
            // ECHILD: someone else reaped it; its status is lost.
            status = kStatusLost;
            pid_ = -1;
            return true;
        }
    }
    pid_t pid_;
    rusage* usage_;
};

// One stream read from the child.
struct Stream {
    Fd fd;
    std::string* sink = nullptr;
    std::optional<std::size_t> limit;

    // One read; returns false when nothing was available.
    bool read_once()
    {
        if (!fd.ok())
            return false;
        char buf[65536];
        std::size_t want = sizeof buf;
        if (limit)
            want = std::min(want, *limit - sink->size());
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR)
            return true;
        if (n < 0 && errno == EAGAIN)
            return false;
        if (n <= 0) {
            fd.reset();
            return false;
        }
        sink->append(buf, static_cast<std::size_t>(n));
        if (limit && sink->size() >= *limit)
            fd.reset();
        return true;
    }
};

std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> names;
    for (const auto& e : extra)
        names.push_back(name_of(e));
    std::vector<std::string> env;
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
        std::string entry(*p);
        if (std::find(names.begin(), names.end(), name_of(entry)) == names.end())
            env.push_back(std::move(entry));
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { ::posix_spawn_file_actions_init(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { ::posix_spawnattr_init(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
};

int poll_timeout_ms(Clock::time_point deadline, bool have_pidfd)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Without a pidfd, exit is noticed by polling waitpid every 10 ms.
    const long long cap = have_pidfd ? 60000 : 10;
    return static_cast<int>(std::clamp<long long>(left, 0, cap));
}

} // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options)
{
    if (argv.empty() || argv[0].empty())
        throw std::runtime_error("run_child: empty argv, no program to run");
    const std::string& program = argv[0];
    ChildResult result;

    Stream out, err;
    out.sink = &result.out;
    out.limit = options.close_stdout_after;
    err.sink = &result.err;
    Fd out_write, err_write;
    if (options.stdout_path) {
        out_write.reset(above_stdio(
            ::open(options.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644)));
        if (!out_write.ok())
            cannot_start(program, "opening " + *options.stdout_path, errno);
    } else {
        make_pipe(program, out.fd, out_write);
    }
    make_pipe(program, err.fd, err_write);

    FileActions fa;
    int rc = ::posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = ::posix_spawn_file_actions_adddup2(&fa.actions, out_write.get(), 1);
    if (rc == 0)
        rc = ::posix_spawn_file_actions_adddup2(&fa.actions, err_write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Also drops descriptors other code opened without O_CLOEXEC.
    if (rc == 0)
        rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
#endif
    if (rc != 0)
        cannot_start(program, "posix_spawn_file_actions", rc);

    // Ignored or blocked signals survive exec; a child that inherits an ignored
    // SIGPIPE would not stop when its reader goes away.
    SpawnAttr sa;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = ::posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigmask(&sa.attr, &none);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigdefault(&sa.attr, &all);
    if (rc != 0)
        cannot_start(program, "posix_spawnattr", rc);

    std::vector<std::string> args(argv.begin(), argv.end());
    std::vector<std::string> env = child_environment(options.env);
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);

    const auto start = Clock::now();
    const auto deadline = start + options.timeout;
    pid_t pid = -1;
    const bool search = program.find('/') == std::string::npos;
    rc = search ? ::posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, argp.data(), envp.data())
                : ::posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attr, argp.data(), envp.data());
    if (rc != 0)
        cannot_start(program, "posix_spawn", rc);
    Reaper reaper(pid, &result.usage);
    out_write.reset();
    err_write.reset();
    if (out.limit && *out.limit == 0)
        out.fd.reset();

    const Fd pidfd(open_pidfd(pid));
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            reaper.kill();
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        for (const Stream* s : {&out, &err}) {
            if (s->fd.ok())
                fds[n++] = pollfd{s->fd.get(), POLLIN, 0};
        }
        if (pidfd.ok())
            fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
        if (::poll(fds, n, poll_timeout_ms(deadline, pidfd.ok())) < 0 && errno != EINTR) {
            throw std::runtime_error("run_child: poll failed: " + errno_message(errno));
        }
        // One read per stream per round keeps the deadline check going even
        // when the child writes without pause.
        out.read_once();
        err.read_once();
        reaped = reaper.try_reap(status);
    }
    if (result.timed_out)
        reaper.wait(status);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

    // What the child wrote before it ended is still in the pipes. A grandchild
    // may keep them open and writing, so stop at the first empty round.
    const auto drain_deadline = Clock::now() + std::chrono::seconds(2);
    for (bool more = true; more && Clock::now() < drain_deadline;) {
        more = out.read_once();
        more = err.read_once() || more;
    }

    if (status != kStatusLost && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (status != kStatusLost && WIFSIGNALED(status))
        result.term_signal = WTERMSIG(status);
    return result;
}

} // namespace tarsek::testbed
