/*
 * Runs programs with posix_spawnp and either collects their whole result or hands over their
 * output as a stream. run_tool makes the pipes, starts the process, closes the child's ends on our
 * side, moves data until every pipe is closed, and only then reaps the process; tool_output turns
 * a status other than 0 into an exception. tool_process leaves the process running with its output
 * readable through a FILE, and ends and reaps it in the destructor. Pipe ends belong to fd_owner
 * objects, so early returns and exceptions close them.
 */
#include "vorn-test/run-tool.hh"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace vorn::test {
namespace {

// A descriptor closed when the owner goes.
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    // A copy would close the same number twice, the second time perhaps hitting a descriptor
    // opened since.
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Both ends close on exec: a process started by another thread at the same time keeps neither.
void make_pipe(fd_owner& read_end, fd_owner& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    // Both owners must be empty on entry: a descriptor already held would be overwritten without
    // being closed.
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

// Our environment with the entries of extra put over the ones of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // The compared prefix includes the '=', so an extra PATH=/a replaces PATH=/b but leaves
        // PATHX=/c alone.
        for (const auto& x : extra)
            replaced = replaced || entry.substr(0, x.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!replaced)
            env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into words, which must stay alive and unchanged while they are used. The
// closing null is what exec expects at the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& words)
{
    std::vector<char*> p;
    for (auto& w : words)
        p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

// Follows the shell's convention: a process ended by SIGKILL, signal 9, gives 137.
int status_of(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

int wait_for_exit(pid_t pid)
{
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status_of(st);
}

// Starts the program; in, out and err become its descriptors 0, 1 and 2. Without in its standard
// input is /dev/null; without out or err it keeps ours, or writes its output to /dev/null when
// discard_out. Gives 0 and the process, or the error that kept it from starting.
int spawn(const std::string& program, const std::vector<std::string>& args,
          const run_options& options, int in, int out, int err, bool discard_out, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec, but the copy that dup2 makes is not, so the program keeps
    // just its descriptors 0, 1 and 2.
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else if (discard_out)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    // The child changes directory before the exec, so a relative program path with a slash is
    // resolved from options.dir.
    if (!options.dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
    std::vector<std::string> argv_words{program};
    argv_words.insert(argv_words.end(), args.begin(), args.end());
    std::vector<std::string> env_words = child_environment(options.env);
    auto argv = pointers(argv_words);
    auto envp = pointers(env_words);
    // The spawn functions return the error number instead of setting errno, hence rc is passed on
    // as it is.
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Writes to a pipe whose reader may have gone: that is EPIPE here, never a SIGPIPE that would end
// the test program.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t n)
{
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // A SIGPIPE from write goes to the calling thread, so blocking it here is enough and leaves
    // other threads alone.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    ssize_t w = ::write(fd, data, n);
    int saved = errno;
    // The blocked signal is now pending. It is taken off with a zero timeout before the old mask
    // returns, or restoring the mask would deliver it.
    if (w < 0 && saved == EPIPE) {
        timespec none{0, 0};
        sigtimedwait(&pipe_signal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return w;
}

std::string command_line(const std::string& program, const std::vector<std::string>& args)
{
    std::string line = program;
    for (const auto& a : args)
        line += " " + a;
    return line;
}

} // namespace

run_result run_tool(const std::string& program, const std::vector<std::string>& args,
                    const run_options& options)
{
    fd_owner in_read, in_write, out_read, out_write, err_read, err_write;
    // A pipe that is not made leaves its owners at -1, which spawn reads as the absence of that
    // stream.
    if (!options.input.empty())
        make_pipe(in_read, in_write);
    if (!options.discard_output)
        make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    run_result result;
    pid_t pid = -1;
    int rc = spawn(program, args, options, in_read.fd, out_write.fd, err_write.fd,
                   options.discard_output, pid);
    // Our copies of the child's ends must go: with out_write open here, reading would never reach
    // the end, and with in_read open a vanished reader would not show as EPIPE.
    in_read.reset();
    out_write.reset();
    err_write.reset();
    if (rc != 0) {
        // 127 is also the shell's status for a command that it cannot find.
        result.status = 127;
        result.err = program + ": " + std::strerror(rc) + "\n";
        return result;
    }
    // Without this, a large input could block in write while the program blocks on its own full
    // output pipe.
    if (in_write.fd >= 0)
        ::fcntl(in_write.fd, F_SETFL, O_NONBLOCK);

    // Feeds the input and drains both outputs at once, so that no pipe fills up and stalls it.
    struct stream {
        fd_owner* owner;
        std::string* sink; // where its bytes go; null for the input's end
    };
    const stream all[3] = {
        {&in_write, nullptr}, {&out_read, &result.out}, {&err_read, &result.err}};
    std::size_t written = 0;
    while (in_write.fd >= 0 || out_read.fd >= 0 || err_read.fd >= 0) {
        // Closed streams are left out, so polled runs parallel to fds: without input, entry 0 is
        // the standard output.
        stream polled[3] = {};
        pollfd fds[3] = {};
        nfds_t n = 0;
        for (const auto& p : all) {
            if (p.owner->fd < 0)
                continue;
            polled[n] = p;
            fds[n] = {p.owner->fd, static_cast<short>(p.sink ? POLLIN : POLLOUT), 0};
            ++n;
        }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::kill(pid, SIGKILL);
            wait_for_exit(pid);
            throw std::system_error(e, std::generic_category(), "poll");
        }
        for (nfds_t i = 0; i < n; ++i) {
            // Hang-up and error are reported unasked, so they get here too, and the read or write
            // below finds out which it is.
            if (!fds[i].revents)
                continue;
            fd_owner& owner = *polled[i].owner;
            if (!polled[i].sink) {
                ssize_t w = write_without_sigpipe(owner.fd, options.input.data() + written,
                                                  options.input.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                // A reader that has gone reads no more of it.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size())
                    owner.reset();
                continue;
            }
            char buf[65536];
            ssize_t r = ::read(owner.fd, buf, sizeof buf);
            if (r > 0)
                polled[i].sink->append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                owner.reset();
        }
    }
    // The loop ends when the outputs close, not when the program exits; a descendant that holds
    // them open prolongs it.
    result.status = wait_for_exit(pid);
    return result;
}

std::string tool_output(const std::string& program, const std::vector<std::string>& args,
                        const run_options& options)
{
    run_result r = run_tool(program, args, options);
    if (r.status != 0)
        throw std::runtime_error(command_line(program, args) + ": exit status " +
                                 std::to_string(r.status) + ": " + r.err);
    // A member of a local is not moved implicitly on return, so the move saves a copy.
    return std::move(r.out);
}

tool_process::tool_process(const std::string& program, const std::vector<std::string>& args,
                           bool with_stderr)
{
    fd_owner out_read, out_write;
    make_pipe(out_read, out_write);
    int rc =
        spawn(program, args, {}, -1, out_write.fd, with_stderr ? out_write.fd : -1, false, _pid);
    // The destructor does not run when a constructor throws, so each failure here cleans up for
    // itself.
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot start " + program);
    out_write.reset();
    _out = ::fdopen(out_read.fd, "r");
    if (!_out) {
        int e = errno;
        ::kill(_pid, SIGTERM);
        wait();
        throw std::system_error(e, std::generic_category(), "fdopen");
    }
    // The FILE now owns the descriptor; keeping it here would close it twice.
    out_read.fd = -1;
}

tool_process::~tool_process()
{
    if (_pid > 0) {
        ::kill(_pid, SIGTERM);
        wait();
    }
    if (_out)
        std::fclose(_out);
}

int tool_process::wait()
{
    // A second call gives -1, and the cleared _pid keeps the destructor from signalling a reused
    // process id. Read the output before calling: a program stuck on a full pipe does not exit.
    if (_pid <= 0)
        return -1;
    int status = wait_for_exit(_pid);
    _pid = -1;
    return status;
}

} // namespace vorn::test
