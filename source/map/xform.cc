#include "map/xform.hh"

#include "vorn/cli.hh"
#include "vorn/split-command.hh"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <istream>
#include <pthread.h>
#include <streambuf>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vorn::map {

std::string coordinate_text(double v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

namespace {

// A file descriptor closed when it goes.
struct fd_holder {
    int fd = -1;
    fd_holder() = default;
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    ~fd_holder() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

bool make_pipe(fd_holder& rd, fd_holder& wr)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return false;
    rd.fd = p[0];
    wr.fd = p[1];
    return true;
}

// The command's answer, read straight from the pipe.
class fd_inbuf : public std::streambuf {
public:
    explicit fd_inbuf(int fd) : _fd(fd) {}

protected:
    int_type underflow() override
    {
        for (;;) {
            ssize_t n = ::read(_fd, _buf, sizeof _buf);
            if (n > 0) {
                setg(_buf, _buf, _buf + n);
                return traits_type::to_int_type(_buf[0]);
            }
            if (n < 0 && errno == EINTR)
                continue;
            return traits_type::eof();
        }
    }

private:
    int _fd;
    char _buf[65536];
};

// Writes all of data; false when the reader has gone (EPIPE) or another error occurs.
bool write_all(int fd, const char* data, std::size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The writer thread: sends every coordinate line, then closes the command's input. SIGPIPE is
// blocked on this thread, so a command that stops reading makes write fail with EPIPE; the
// pending signal is taken back before the thread ends.
void send_coordinates(int fd, const std::vector<double>& xyz)
{
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    std::string buf;
    buf.reserve(1 << 16);
    bool ok = true;
    for (std::size_t i = 0; ok && i < xyz.size(); i += 3) {
        buf += coordinate_text(xyz[i]);
        buf += ' ';
        buf += coordinate_text(xyz[i + 1]);
        buf += ' ';
        buf += coordinate_text(xyz[i + 2]);
        buf += '\n';
        if (buf.size() >= (1 << 16) - 128) {
            ok = write_all(fd, buf.data(), buf.size());
            buf.clear();
        }
    }
    if (ok && !buf.empty())
        ok = write_all(fd, buf.data(), buf.size());
    ::close(fd);
    if (!ok) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Forks and executes the command with its standard input and output on the two pipe ends. The
// child reports a failed exec through a close-on-exec pipe, so that a missing program is told
// apart from a program that fails.
pid_t launch(const std::vector<std::string>& words, int in_fd, int out_fd)
{
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    fd_holder err_rd, err_wr;
    if (!make_pipe(err_rd, err_wr))
        return -1;
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0) {
            int e = errno;
            (void)!::write(err_wr.fd, &e, sizeof e);
            ::_exit(127);
        }
        ::execvp(argv[0], argv.data());
        int e = errno;
        (void)!::write(err_wr.fd, &e, sizeof e);
        ::_exit(127);
    }
    err_wr.reset();
    int e = 0;
    ssize_t n;
    do {
        n = ::read(err_rd.fd, &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

} // namespace

int filter_xform(const std::string& cmd, std::vector<JobData>& jobs)
{
    std::vector<std::string> words = split_command(cmd);
    if (words.empty())
        throw reported_error("failed to launch");

    // The writer sends the coordinates as they were before any answer came back.
    std::vector<double> xyz;
    for (auto& job : jobs)
        for (auto& n : job.nodes)
            xyz.insert(xyz.end(), n.pos.begin(), n.pos.end());

    fd_holder to_cmd_rd, to_cmd_wr, from_cmd_rd, from_cmd_wr;
    if (!make_pipe(to_cmd_rd, to_cmd_wr) || !make_pipe(from_cmd_rd, from_cmd_wr))
        throw reported_error("failed to launch");
    pid_t pid = launch(words, to_cmd_rd.fd, from_cmd_wr.fd);
    if (pid < 0)
        throw reported_error("failed to launch");
    to_cmd_rd.reset();
    from_cmd_wr.reset();

    int wr_fd = to_cmd_wr.fd;
    to_cmd_wr.fd = -1; // the writer thread closes it
    std::thread writer(send_coordinates, wr_fd, std::cref(xyz));

    bool complete = true;
    {
        fd_inbuf buf(from_cmd_rd.fd);
        std::istream in(&buf);
        for (auto& job : jobs) {
            for (auto& n : job.nodes) {
                double x, y, z;
                if (!(in >> x >> y >> z)) {
                    complete = false;
                    break;
                }
                n.pos = {x, y, z};
                in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            }
            if (!complete)
                break;
        }
        // Whatever else the command prints is read and dropped, so that it never blocks on a
        // full pipe; after a short answer the pipe is closed at once instead.
        if (complete) {
            char sink[4096];
            while (buf.sgetn(sink, sizeof sink) > 0) {
            }
        }
    }
    from_cmd_rd.reset();
    writer.join();

    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0)
            break;
        if (errno != EINTR)
            throw reported_error(std::string("wait error: ") + std::strerror(errno));
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0 && !complete)
        return -1;
    return code;
}

} // namespace vorn::map
