// The external encoder runs as a child in a process group of its own, started without a shell.
// A second thread writes the cube to its standard input while this thread reads its answer, so
// that a command that answers before it has read everything cannot deadlock the exchange. Every
// way out of the call kills the group and reaps the child.
#include "convert/savewebm-filter.hh"

#include "convert/fd-outbuf.hh"
#include "vorn/assert.hh"
#include "vorn/cube.hh"
#include "vorn/nrrd-output.hh"
#include "vorn/split-command.hh"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <fcntl.h>
#include <ostream>
#include <pthread.h>
#include <stdexcept>
#include <streambuf>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vorn::convert {

std::vector<std::string> filter_command(const cube_enc_opts& opts)
{
    vorn_assert(opts.filter);
    std::vector<std::string> words = split_command(*opts.filter);
    auto add = [&](const char* name, const std::optional<int>& value) {
        if (value)
            words.push_back(std::string(name) + std::to_string(*value));
    };
    add("--cq-level=", opts.cq_level);
    add("--cpu-used=", opts.cpu_used);
    add("--threads=", opts.threads);
    add("--passes=", opts.passes);
    return words;
}

namespace {

// A file descriptor closed when it goes.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : _fd(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }
    void reset(int fd)
    {
        reset();
        _fd = fd;
    }
    void reset()
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

private:
    int _fd = -1;
};

// A pipe whose ends are closed on exec, so that no other child started meanwhile inherits them.
void open_pipe(unique_fd& rd, unique_fd& wr)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("failed to launch");
    rd.reset(p[0]);
    wr.reset(p[1]);
}

// The writer thread: sends the cube as a raw NRRD file, then closes the command's input.
// SIGPIPE is blocked on this thread, so a command that stops reading makes the write fail with
// EPIPE instead of ending the process; the pending signal is taken back before the thread ends.
template <class T>
void send_cube(int fd, const T* voxels, std::uint32_t w, std::uint32_t h, std::uint32_t d,
               std::exception_ptr& error)
{
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    unique_fd hold(fd);
    try {
        fd_outbuf buf(fd);
        std::ostream out(&buf);
        nrrd_output nrrd(out, false);
        out << "# convert temp file\n";
        constexpr cube_type type = sizeof(T) == 1 ? cube_type::u8 : cube_type::u16;
        nrrd.finish_impl(voxels, type, w, h, d, std::uint64_t{w} * sizeof(T),
                         std::uint64_t{w} * h * sizeof(T));
    } catch (...) {
        error = std::current_exception();
    }
    hold.reset();
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Starts words[0] in a new process group with its standard input and output on in_fd and
// out_fd. The child dies with this thread (PR_SET_PDEATHSIG), and reports a failed exec through
// a close-on-exec pipe.
pid_t launch(const std::vector<std::string>& words, int in_fd, int out_fd)
{
    std::vector<char*> argv;
    for (const auto& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    unique_fd err_rd, err_wr;
    open_pipe(err_rd, err_wr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("failed to launch");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::signal(SIGPIPE, SIG_DFL);
        bool ok = (in_fd == 0 ? ::fcntl(0, F_SETFD, 0) : ::dup2(in_fd, 0)) >= 0 &&
                  (out_fd == 1 ? ::fcntl(1, F_SETFD, 0) : ::dup2(out_fd, 1)) >= 0;
        if (ok)
            ::execvp(argv[0], argv.data());
        int e = errno;
        (void)!::write(err_wr.get(), &e, sizeof e);
        ::_exit(127);
    }
    // Also set here, so that the group exists before the parent may signal it.
    ::setpgid(pid, pid);
    err_wr.reset();
    int e = 0;
    ssize_t n;
    do {
        n = ::read(err_rd.get(), &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error("failed to launch");
    }
    return pid;
}

// The running command: on destruction kills its group, lets the writer finish and reaps the
// child (which, until then, keeps the group's id from being reused).
class child_guard {
public:
    explicit child_guard(pid_t pid) : _pid(pid) {}
    child_guard(const child_guard&) = delete;
    child_guard& operator=(const child_guard&) = delete;
    ~child_guard()
    {
        // Once the child is reaped its id may belong to someone else: wait() has already
        // killed the group.
        if (!_reaped)
            ::kill(-_pid, SIGKILL);
        if (writer.joinable())
            writer.join();
        if (!_reaped) {
            int status;
            while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Waits for the child's end without reaping it, kills what is left of the group, then
    // reaps. Returns the wait status.
    int wait()
    {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        ::kill(-_pid, SIGKILL);
        int status = 0;
        while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
        _reaped = true;
        return status;
    }

    std::thread writer;

private:
    pid_t _pid;
    bool _reaped = false;
};

// Reads into buf; 0 at the end of the stream, -1 on an error.
ssize_t read_some(int fd, char* buf, std::size_t n)
{
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

// Parses the beginning of the count line as strtol does with base 10; false without digits.
bool parse_count(const std::string& line, long long& count)
{
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-'))
        negative = line[i++] == '-';
    if (i >= line.size() || line[i] < '0' || line[i] > '9')
        return false;
    long long v = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        v = std::min<long long>(v * 10 + (line[i] - '0'), 1LL << 40);
    count = negative ? -v : v;
    return true;
}

} // namespace

template <class T>
void savewebm_filter(std::ostream& out, const T* voxels, std::uint32_t w, std::uint32_t h,
                     std::int32_t d, const cube_enc_opts& opts)
{
    // clang-format off
    vorn_assert(opts.filter);
    // clang-format on
    std::vector<std::string> words = filter_command(opts);
    if (words.empty())
        throw std::runtime_error("failed to launch");

    // Declared before the guard: the writer thread may set it until the guard has joined it.
    std::exception_ptr write_error;
    unique_fd in_rd, in_wr, out_rd, out_wr;
    open_pipe(in_rd, in_wr);
    open_pipe(out_rd, out_wr);
    child_guard child(launch(words, in_rd.get(), out_wr.get()));
    in_rd.reset();
    out_wr.reset();

    auto depth = static_cast<std::uint32_t>(std::max<std::int32_t>(d, 0));
    child.writer =
        std::thread(send_cube<T>, in_wr.get(), voxels, w, h, depth, std::ref(write_error));
    in_wr.release(); // the writer closes it

    // The count line: at most 64 KiB before its line feed.
    constexpr std::size_t max_line = 65536;
    char buf[4096];
    std::string line;
    std::string rest;
    bool eof = false;
    for (;;) {
        ssize_t n = read_some(out_rd.get(), buf, sizeof buf);
        if (n < 0)
            throw std::runtime_error("error read chk");
        if (n == 0) {
            eof = true;
            break;
        }
        const char* nl = std::find(buf, buf + n, '\n');
        line.append(buf, static_cast<std::size_t>(nl - buf));
        if (nl != buf + n) {
            rest.assign(nl + 1, static_cast<std::size_t>(buf + n - nl - 1));
            break;
        }
        if (line.size() > max_line)
            throw std::runtime_error("error parse chk");
    }
    if (eof && line.empty())
        throw std::runtime_error("error read chk");
    long long count = 0;
    if (!parse_count(line, count))
        throw std::runtime_error("error parse chk");
    count = static_cast<std::int32_t>(std::clamp<long long>(count, INT32_MIN, INT32_MAX));

    // The file: reading stops one byte past the announced count, so that a command that never
    // stops cannot fill memory; the count check below then fails.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::max<long long>(count, 0)) + 1;
    std::uint64_t written = 0;
    auto put = [&](const char* p, std::size_t n) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, limit - written));
        if (!out.write(p, static_cast<std::streamsize>(n)))
            throw std::runtime_error("error write file");
        written += n;
    };
    put(rest.data(), rest.size());
    while (!eof && written < limit) {
        ssize_t n = read_some(out_rd.get(), buf, sizeof buf);
        if (n < 0)
            throw std::runtime_error("error read");
        if (n == 0)
            break;
        put(buf, static_cast<std::size_t>(n));
    }
    if (written != static_cast<std::uint64_t>(count) || count < 0)
        throw std::runtime_error("error validate chk");
    int status = child.wait();
    child.writer.join();
    if (write_error)
        std::rethrow_exception(write_error);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("retcode nonzero");
}

template void savewebm_filter<unsigned char>(std::ostream&, const unsigned char*, std::uint32_t,
                                             std::uint32_t, std::int32_t, const cube_enc_opts&);
template void savewebm_filter<unsigned short>(std::ostream&, const unsigned short*, std::uint32_t,
                                              std::uint32_t, std::int32_t, const cube_enc_opts&);

} // namespace vorn::convert
