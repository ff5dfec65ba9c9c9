#include "platform/process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace mirava::platform {

namespace {

boost::system::error_code last_error() { return boost::system::error_code(errno, boost::system::system_category()); }

ExitStatus decode_status(int raw)
{
    ExitStatus s;
    if (WIFEXITED(raw))
        s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        s.signal = WTERMSIG(raw);
    return s;
}

bool is_executable_file(const std::filesystem::path& p)
{
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::is_regular_file(st) && ::access(p.c_str(), X_OK) == 0;
}

// Descriptors that must be closed if the spawn fails half-way.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        reset();
        fd = o.fd;
        o.fd = -1;
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

struct StreamEnds {
    Fd child;   // what the child gets as 0, 1 or 2 (-1: inherit)
    Fd parent;  // the parent's end of a pipe
};

boost::system::result<StreamEnds> make_stream(Stdio mode, bool child_reads)
{
    StreamEnds ends;
    if (mode == Stdio::inherit)
        return ends;
    if (mode == Stdio::null) {
        int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0)
            return last_error();
        ends.child = Fd(fd);
        return ends;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return last_error();
    Fd read_end(p[0]), write_end(p[1]);
    if (child_reads) {
        ends.child = std::move(read_end);
        ends.parent = std::move(write_end);
    } else {
        ends.child = std::move(write_end);
        ends.parent = std::move(read_end);
    }
    return ends;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, const char* working_dir,
                             const std::array<int, 3>& streams, int report_fd, pid_t parent,
                             int parent_death_signal)
{
    // Ask for a signal when the spawning thread goes away; if the parent is
    // already gone, end now instead of running orphaned.
    ::prctl(PR_SET_PDEATHSIG, parent_death_signal);
    if (::getppid() != parent)
        ::_exit(127);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // A program started in the background inherits SIGINT ignored; a child
    // must still end gracefully when asked.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);

    // Move the child's ends out of the way of 0..2 first, so dup2 never
    // overwrites one of them before it is placed.
    std::array<int, 3> moved = streams;
    for (int& fd : moved)
        if (fd >= 0 && fd < 3)
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    for (int i = 0; i < 3; ++i)
        if (moved[i] >= 0 && ::dup2(moved[i], i) < 0)
            goto fail;
    // Descriptors opened elsewhere in the program without close-on-exec
    // must not leak into the child either.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (working_dir && ::chdir(working_dir) != 0)
        goto fail;
    ::execve(path, argv, envp);
fail:
    int err = errno;
    [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

// Reaps the child the moment it ends, through a pidfd of its own: the
// `Child` may be dropped long before, or never be waited for. The watch
// holds the record, not the registry, and ends with the runtime at the
// latest.
void reap_on_exit(const asio::any_io_executor& executor, const std::shared_ptr<ChildRegistry>& registry,
                  const std::shared_ptr<ChildRecord>& record, int pidfd)
{
    if (pidfd < 0)
        return;
    int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        return;
    auto watch = std::make_shared<asio::posix::stream_descriptor>(executor, own);
    std::weak_ptr<ChildRegistry> weak = registry;
    watch->async_wait(asio::posix::descriptor_base::wait_read,
                      [watch, weak, record](const boost::system::error_code& ec) {
                          if (ec)
                              return;
                          if (auto owner = weak.lock())
                              owner->try_reap(*record);
                      });
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::filesystem::path& program,
                                                  std::optional<std::string> search_path)
{
    if (program.empty())
        return std::nullopt;
    if (program.native().find('/') != std::string::npos)
        return program;
    if (!search_path) {
        const char* path_env = std::getenv("PATH");
        search_path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    }
    std::string_view dirs = *search_path;
    while (true) {
        auto colon = dirs.find(':');
        auto dir = dirs.substr(0, colon);
        auto candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
        if (is_executable_file(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

ChildRegistry::~ChildRegistry() { end_all(); }

void ChildRegistry::add(std::shared_ptr<ChildRecord> record)
{
    std::lock_guard lock(mutex_);
    children_[record->pid] = std::move(record);
}

std::size_t ChildRegistry::running() const
{
    std::lock_guard lock(mutex_);
    return children_.size();
}

std::optional<ExitStatus> ChildRegistry::try_reap_locked(ChildRecord& record)
{
    if (record.status)
        return record.status;
    int raw = 0;
    pid_t r = ::waitpid(record.pid, &raw, WNOHANG);
    if (r == record.pid) {
        record.status = decode_status(raw);
    } else if (r < 0 && errno == ECHILD) {
        record.status = ExitStatus{};  // reaped elsewhere: status unknown
    } else {
        return std::nullopt;
    }
    children_.erase(record.pid);
    return record.status;
}

std::optional<ExitStatus> ChildRegistry::try_reap(ChildRecord& record)
{
    std::lock_guard lock(mutex_);
    return try_reap_locked(record);
}

void ChildRegistry::signal(ChildRecord& record, int signal_number)
{
    std::lock_guard lock(mutex_);
    if (!try_reap_locked(record))
        ::kill(record.pid, signal_number);
}

void ChildRegistry::reap_finished()
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ChildRecord>> all;
    for (auto& [pid, rec] : children_)
        all.push_back(rec);
    for (auto& rec : all)
        try_reap_locked(*rec);
}

ExitStatus ChildRegistry::reap_blocking(ChildRecord& record)
{
    std::lock_guard lock(mutex_);
    if (auto status = try_reap_locked(record))
        return *status;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(record.pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    record.status = r == record.pid ? decode_status(raw) : ExitStatus{};
    children_.erase(record.pid);
    return *record.status;
}

void ChildRegistry::end_all(std::chrono::milliseconds grace)
{
    std::unique_lock lock(mutex_);
    if (children_.empty())
        return;
    for (auto& [pid, rec] : children_)
        ::kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + grace;
    while (true) {
        std::vector<std::shared_ptr<ChildRecord>> all;
        for (auto& [pid, rec] : children_)
            all.push_back(rec);
        for (auto& rec : all)
            try_reap_locked(*rec);
        if (children_.empty() || std::chrono::steady_clock::now() >= until)
            break;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
    }
    for (auto& [pid, rec] : children_) {
        ::kill(pid, SIGKILL);
        int raw = 0;
        if (::waitpid(pid, &raw, 0) == pid)
            rec->status = decode_status(raw);
        else
            rec->status = ExitStatus{};
    }
    children_.clear();
}

Child::Child(asio::any_io_executor executor, std::shared_ptr<ChildRegistry> registry,
             std::shared_ptr<ChildRecord> record, int pidfd, bool kill_on_drop)
    : executor_(std::move(executor)),
      registry_(std::move(registry)),
      record_(std::move(record)),
      kill_on_drop_(kill_on_drop)
{
    if (pidfd >= 0)
        pidfd_ = std::make_unique<asio::posix::stream_descriptor>(executor_, pidfd);
}

Child::~Child()
{
    if (kill_on_drop_ && !try_wait()) {
        kill();
        // SIGKILL cannot be caught: the wait is short.
        registry_->reap_blocking(*record_);
    }
    registry_->reap_finished();
}

namespace {

// The program's environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> changed_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        env.emplace_back(*e);
    for (const auto& [name, value] : changes) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (value)
            env.push_back(prefix + *value);
    }
    return env;
}

}  // namespace

boost::system::result<std::unique_ptr<Child>> Child::spawn(asio::any_io_executor executor,
                                                          std::shared_ptr<ChildRegistry> registry,
                                                          SpawnOptions options)
{
    auto path = find_program(options.program);
    if (!path)
        return boost::system::error_code(ENOENT, boost::system::system_category());

    auto in = make_stream(options.stdin_mode, true);
    if (!in)
        return in.error();
    auto out = make_stream(options.stdout_mode, false);
    if (!out)
        return out.error();
    auto err = make_stream(options.stderr_mode, false);
    if (!err)
        return err.error();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return last_error();
    Fd report_read(report[0]), report_write(report[1]);

    std::string path_text = path->string();
    std::vector<std::string> argv_text;
    argv_text.push_back(options.program.string());
    for (auto& a : options.args)
        argv_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string dir_text = options.working_dir ? options.working_dir->string() : std::string();
    const char* dir = options.working_dir ? dir_text.c_str() : nullptr;
    std::array<int, 3> streams{in->child.fd, out->child.fd, err->child.fd};
    pid_t parent = ::getpid();
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        env_text = changed_environment(options.environment);
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    registry->reap_finished();
    pid_t pid = ::fork();
    if (pid < 0)
        return last_error();
    if (pid == 0)
        exec_child(path_text.c_str(), argv.data(), envp.empty() ? environ : envp.data(), dir, streams,
                   report_write.fd, parent, options.parent_death_signal);

    report_write.reset();
    in->child.reset();
    out->child.reset();
    err->child.reset();

    auto record = std::make_shared<ChildRecord>();
    record->pid = pid;
    registry->add(record);

    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.fd, &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        // exec failed: the child has ended with 127; reap it.
        registry->reap_blocking(*record);
        return boost::system::error_code(child_errno, boost::system::system_category());
    }

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    reap_on_exit(executor, registry, record, pidfd);
    std::unique_ptr<Child> child(new Child(executor, std::move(registry), record, pidfd, options.kill_on_drop));
    if (in->parent.fd >= 0)
        child->stdin_ = std::make_unique<asio::posix::stream_descriptor>(executor, in->parent.release());
    if (out->parent.fd >= 0)
        child->stdout_ = std::make_unique<asio::posix::stream_descriptor>(executor, out->parent.release());
    if (err->parent.fd >= 0)
        child->stderr_ = std::make_unique<asio::posix::stream_descriptor>(executor, err->parent.release());
    return child;
}

std::optional<ExitStatus> Child::try_wait() { return registry_->try_reap(*record_); }

void Child::kill() { registry_->signal(*record_, SIGKILL); }

void Child::terminate() { registry_->signal(*record_, SIGTERM); }

void Child::interrupt() { registry_->signal(*record_, SIGINT); }

asio::awaitable<ExitStatus> Child::wait()
{
    while (true) {
        if (auto s = try_wait())
            co_return *s;
        if (pidfd_) {
            // A pidfd becomes readable when the process exits.
            auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted)
                throw boost::system::system_error(ec);
            if (!ec)
                continue;
        }
        asio::steady_timer timer(executor_, std::chrono::milliseconds(50));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted)
            throw boost::system::system_error(ec);
    }
}

asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor* stream, std::size_t max_bytes)
{
    std::string kept;
    if (!stream)
        co_return kept;
    std::array<char, 8192> buffer;
    while (true) {
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (n > 0 && kept.size() < max_bytes)
            kept.append(buffer.data(), std::min(n, max_bytes - kept.size()));
        if (ec)
            break;
    }
    co_return kept;
}

std::string exit_code_text(std::uint32_t code)
{
    if (code & 0x80000000u)
        return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

std::string exit_code_text(const ExitStatus& status)
{
    if (status.code)
        return exit_code_text(static_cast<std::uint32_t>(*status.code));
    if (status.signal)
        return exit_code_text(static_cast<std::uint32_t>(128 + *status.signal));
    return "exit code: <none>";
}

}  // namespace mirava::platform
