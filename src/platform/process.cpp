/*
 * Starts child processes with fork and execve, ties their standard streams to Asio and collects
 * their exit statuses. Child::spawn prepares arguments, environment and pipes before the fork;
 * exec_child finishes the setup in the child and reports a failure through a close-on-exec pipe. A
 * ChildRecord is shared by the Child, the registry and a pidfd watch, and whichever of them reaps
 * first stores the status under the registry's mutex. Signals take the same mutex, so a reaped pid
 * is not signalled. With the connect guard, a seccomp filter passes connects to a supervising
 * thread for an answer.
 */
#include "platform/process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <system_error>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace mirava::platform {

namespace {

// Reads errno, so it must follow the failed call directly. In a return statement it runs before
// the destructors of local Fd objects, whose close() could change errno.
boost::system::error_code last_error() { return boost::system::error_code(errno, boost::system::system_category()); }

// Fills either the code or the signal: exit(3) gives code 3, death by SIGKILL gives signal 9.
ExitStatus decode_status(int raw)
{
    ExitStatus s;
    if (WIFEXITED(raw))
        s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        s.signal = WTERMSIG(raw);
    return s;
}

// A folder can pass the X_OK test through its search permission, so the file type is checked as
// well. Links are followed.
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
    // Gives up ownership without closing; the caller must now close the descriptor.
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

// Opens what one standard stream needs. `child_reads` is true for stdin, where the child gets the
// read end of the pipe; for stdout and stderr it gets the write end. The descriptors are
// close-on-exec, so a program started by another thread at the same moment does not inherit them.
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

// The connect guard. The filter hands connect, and sendto with an address,
// to the supervisor; sendmsg and sendmmsg with MSG_FASTOPEN (a connect
// carried by a send) fail at once. Calls of another architecture's
// numbering kill the process.
#if defined(__x86_64__)
#define GUARD_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define GUARD_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

#ifdef GUARD_AUDIT_ARCH
constexpr bool GUARD_BUILT = true;

// The filter loads 32 bits at a time, so a 64-bit argument is tested in two halves, the low one
// first in memory on a little-endian machine. The arguments start at offset 16, so arg_low(4) is
// 48 and arg_high(4) is 52.
constexpr std::uint32_t arg_low(int i) { return offsetof(seccomp_data, args) + 8 * i; }
constexpr std::uint32_t arg_high(int i) { return arg_low(i) + 4; }

// The last two numbers of a BPF_JUMP say how many entries to skip when the test holds and when it
// fails, so adding or removing an entry means recounting the jumps across it. Example: for a
// sendto with a null address both halves are zero, and the second test skips 6 entries to land on
// the final ALLOW. If the low half is not zero, 2 entries are skipped to reach USER_NOTIF.
const sock_filter GUARD_FILTER[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, GUARD_AUDIT_ARCH, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
    // x32 numbers reach the same calls under other numbers.
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendto, 0, 5),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(4)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_high(4)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 6, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendmsg, 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendmmsg, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(2)),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MSG_FASTOPEN, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};
#else
// Without a filter for the architecture, install_connect_guard sends its byte alone and
// connect_guard_available answers false without asking the kernel.
constexpr bool GUARD_BUILT = false;
#endif

// In the forked child: installs the filter and sends its listener over
// `channel`, or sends a byte alone when the kernel refuses (the child then
// runs unguarded). Async-signal-safe calls only.
void install_connect_guard(int channel)
{
    int listener = -1;
#ifdef GUARD_AUDIT_ARCH
    sock_fprog program{static_cast<unsigned short>(sizeof GUARD_FILTER / sizeof GUARD_FILTER[0]),
                       const_cast<sock_filter*>(GUARD_FILTER)};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. The flag
    // outlasts execve, so a setuid program run by the child gains no privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        listener = static_cast<int>(
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
#endif
    // The byte keeps the message from being empty: receive_listener takes a length of 0 for a
    // hang-up and would not look for a descriptor.
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (listener >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
    }
    [[maybe_unused]] auto sent = ::sendmsg(channel, &message, MSG_NOSIGNAL);
    // The message in flight holds its own reference to the listener, so closing the child's copy
    // does not end it.
    if (listener >= 0)
        ::close(listener);
}

// The listener the child sent; -1 when it runs unguarded or ended first.
int receive_listener(int channel)
{
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // MSG_CMSG_CLOEXEC marks the descriptor as it arrives, leaving no moment in which a fork
        // on another thread could hand it to a new program.
        n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
            return fd;
        }
    return -1;
}

// Whether the address a guarded child passed may be reached.
bool connect_allowed(pid_t pid, std::uint64_t address, std::uint64_t length, std::uint16_t port)
{
    // The address lies in the child's memory and is copied from there. A length above the size of
    // sockaddr_storage is cut to that size; a null pointer, a length too short for the family
    // field or an incomplete copy means refusal.
    sockaddr_storage peer{};
    const std::size_t wanted = std::min<std::uint64_t>(length, sizeof peer);
    if (address == 0 || wanted < sizeof(sa_family_t))
        return false;
    iovec local{&peer, wanted};
    iovec remote{reinterpret_cast<void*>(address), wanted};
    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(wanted))
        return false;
    // A netlink address names the kernel or a local process, not a network host.
    if (peer.ss_family == AF_NETLINK)
        return true;
    if (peer.ss_family == AF_INET && wanted >= sizeof(sockaddr_in)) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        return ntohs(in.sin_port) == port && ntohl(in.sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    if (peer.ss_family == AF_INET6 && wanted >= sizeof(sockaddr_in6)) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        const std::uint8_t mapped_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        return ntohs(in6.sin6_port) == port && std::memcmp(&in6.sin6_addr, mapped_loopback, 16) == 0;
    }
    return false;
}

// Answers the guarded child's calls until every process under its filter
// has ended (the listener then hangs up). A thread of its own: a child's
// connect waits for the answer, so it must not wait for a busy executor.
void supervise_connects(int listener, std::uint16_t port)
{
    while (true) {
        pollfd watch{listener, POLLIN, 0};
        int ready = ::poll(&watch, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // A receive with nothing pending would block: only on POLLIN.
        if (ready <= 0 || !(watch.revents & POLLIN))
            break;
        // The kernel rejects a receive buffer that is not zeroed, so a fresh one is made in each
        // round.
        seccomp_notif request{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            if (errno == EINTR || errno == ENOENT)
                continue;  // the caller was interrupted or ended meanwhile
            break;
        }
        // connect takes (fd, address, length) and sendto takes (fd, data, size, flags, address,
        // length), hence slots 1 and 2 or 4 and 5.
        const std::uint64_t length = request.data.nr == __NR_connect ? request.data.args[2] : request.data.args[5];
        const std::uint64_t address = request.data.nr == __NR_connect ? request.data.args[1] : request.data.args[4];
        bool allowed = connect_allowed(static_cast<pid_t>(request.pid), address, length, port);
        // The read is trusted only if the caller is still the one waiting
        // (its pid not reused meanwhile).
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) != 0)
            continue;
        // With the CONTINUE flag the kernel runs the call as the child made it, and `error` must
        // then stay 0. Otherwise the call is skipped and the child sees EACCES.
        seccomp_notif_resp response{};
        response.id = request.id;
        if (allowed)
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        else
            response.error = -EACCES;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    ::close(listener);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, const char* working_dir,
                             const std::array<int, 3>& streams, int report_fd, pid_t parent,
                             int parent_death_signal, int guard_channel)
{
    // Ask for a signal when the spawning thread goes away; if the parent is
    // already gone, end now instead of running orphaned.
    ::prctl(PR_SET_PDEATHSIG, parent_death_signal);
    // Covers the gap between fork and prctl: a parent that ended in it triggers no signal, but
    // getppid() then no longer gives the pid taken before the fork.
    if (::getppid() != parent)
        ::_exit(127);

    // The signal mask and ignored signals survive execve, so whatever the forking thread had
    // blocked would stay blocked in the new program.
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
    // Example: with streams {5, 0, 7}, placing 5 on descriptor 0 would destroy the end meant for
    // 1, so that 0 is first copied to 3 or above.
    for (int& fd : moved)
        if (fd >= 0 && fd < 3)
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // dup2 clears close-on-exec on its copy, which is how 0, 1 and 2 stay open across execve while
    // the originals close.
    for (int i = 0; i < 3; ++i)
        if (moved[i] >= 0 && ::dup2(moved[i], i) < 0)
            goto fail;
    // Descriptors opened elsewhere in the program without close-on-exec
    // must not leak into the child either.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // A relative program path containing a slash is resolved by execve after this step, so it
    // counts from the new folder.
    if (working_dir && ::chdir(working_dir) != 0)
        goto fail;
    // Installed last, so the setup above runs unfiltered, while the program and whatever it starts
    // inherit the filter.
    if (guard_channel >= 0)
        install_connect_guard(guard_channel);
    ::execve(path, argv, envp);
// Reached when dup2, chdir or execve fails. The errno sent here is what spawn returns; after a
// successful execve the pipe closes by itself and the parent reads end-of-file.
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
    // The duplicate gives the watch a lifetime of its own, since the Child closes the original
    // when it is dropped.
    int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        return;
    auto watch = std::make_shared<asio::posix::stream_descriptor>(executor, own);
    // A strong reference would let a long-running child keep the registry alive and so put off the
    // destructor that ends it.
    std::weak_ptr<ChildRegistry> weak = registry;
    // The handler captures `watch`, which keeps the descriptor open for as long as the wait is
    // pending.
    watch->async_wait(asio::posix::descriptor_base::wait_read,
                      [watch, weak, record](const boost::system::error_code& ec) {
                          if (ec)
                              return;
                          if (auto owner = weak.lock())
                              owner->try_reap(*record);
                      });
}

}  // namespace

// A name with a slash is returned unchecked, and a bad one surfaces later as an execve error.
// Otherwise the first executable regular file along the path wins. An empty entry means the
// current folder: ":/bin" tries ./name, then /bin/name.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program,
                                                  std::optional<std::string> search_path)
{
    if (program.empty())
        return std::nullopt;
    if (program.native().find('/') != std::string::npos)
        return program;
    if (!search_path) {
        const char* path_env = std::getenv("PATH");
        // Only an unset PATH gets this default; an empty one means the current folder.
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
    // A pid identifies a child only until it is reaped, so the paths that reap also drop the
    // entry. std::move is just a cast here: the record is still whole when its pid is read for the
    // key.
    children_[record->pid] = std::move(record);
}

// Children that have ended but are not reaped yet still count.
std::size_t ChildRegistry::running() const
{
    std::lock_guard lock(mutex_);
    return children_.size();
}

// The caller holds mutex_ and a reference to the record, which the erase below may otherwise free.
// A stored status is returned without another waitpid, because the pid may belong to a different
// process by then; nullopt means there is no status yet.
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

// An ended child keeps its pid until it is reaped, and reaping needs this lock. So when the check
// finds no status, the pid cannot pass to another process before kill() runs.
void ChildRegistry::signal(ChildRecord& record, int signal_number)
{
    std::lock_guard lock(mutex_);
    if (!try_reap_locked(record))
        ::kill(record.pid, signal_number);
}

void ChildRegistry::reap_finished()
{
    std::lock_guard lock(mutex_);
    // Reaping erases from children_, which would invalidate the iterator of a loop over the map,
    // so a copy is walked. The copied pointers also keep each record alive past its erasure.
    std::vector<std::shared_ptr<ChildRecord>> all;
    for (auto& [pid, rec] : children_)
        all.push_back(rec);
    for (auto& rec : all)
        try_reap_locked(*rec);
}

// Holds mutex_ through the blocking waitpid, so other registry calls stall until the child ends.
// The callers here use it just after SIGKILL or a failed exec, when that end is near.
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

// Asks with SIGTERM, reaps every 20 ms until the grace time is over, then kills and waits for what
// is left. A grace of zero still gives one reaping pass before SIGKILL.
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
        // Unlocked during the sleep so that other threads can reap or signal. The map may change
        // meanwhile, hence the new copy in each round.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.lock();
    }
    for (auto& [pid, rec] : children_) {
        ::kill(pid, SIGKILL);
        // The stored status lets a Child that is still held answer try_wait() later without
        // calling waitpid on a pid that is gone.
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
    // When no pidfd could be opened, pidfd_ stays null and wait() polls instead.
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
    // Also collects other ended children, such as those without a pidfd watch.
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
        // The prefix includes the equals sign, so changing PATH leaves PATH_INFO alone. Old
        // entries go first, so a name ends up once, or not at all when its value is nullopt.
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (value)
            env.push_back(prefix + *value);
    }
    return env;
}

}  // namespace

// Blocks until the child has executed the program or failed to, so a missing or unusable program
// comes back as an error, not as a Child that exits with 127. On an early return the Fd objects
// close what was opened.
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
    // The program sees its name as the caller gave it, while execve gets the path that was found.
    argv_text.push_back(options.program.string());
    for (auto& a : options.args)
        argv_text.push_back(a);
    std::vector<char*> argv;
    // Pointers are taken only once argv_text is complete, since a later push_back could move the
    // strings and leave them dangling.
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
    // With no changes envp stays empty, and exec_child is given environ itself.
    if (!options.environment.empty()) {
        env_text = changed_environment(options.environment);
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    Fd guard_parent, guard_child;
    if (options.connect_only_to_loopback_port) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return last_error();
        guard_parent = Fd(pair[0]);
        guard_child = Fd(pair[1]);
    }

    registry->reap_finished();
    pid_t pid = ::fork();
    if (pid < 0)
        return last_error();
    if (pid == 0)
        exec_child(path_text.c_str(), argv.data(), envp.empty() ? environ : envp.data(), dir, streams,
                   report_write.fd, parent, options.parent_death_signal, guard_child.fd);

    // The parent must drop its copies first: with a write end still open here, the read of the
    // report would never see end-of-file, and receive_listener would miss the hang-up of a child
    // that ended early.
    report_write.reset();
    guard_child.reset();
    if (guard_parent.fd >= 0) {
        // Before exec: the child sends its listener (or word that it has
        // none) first. A child that ended early closes the channel.
        int listener = receive_listener(guard_parent.fd);
        // Without a supervisor the listener closes, and the child's guarded
        // calls then fail (ENOSYS): it never runs unguarded by mistake.
        if (listener >= 0) {
            // The thread owns the listener and closes it when done; it is closed here only if the
            // thread could not start.
            try {
                std::thread(supervise_connects, listener, *options.connect_only_to_loopback_port).detach();
            } catch (const std::system_error&) {
                ::close(listener);
            }
        }
    }
    // Otherwise a reader of the child's output would never reach end-of-file, as the parent itself
    // would still hold a write end.
    in->child.reset();
    out->child.reset();
    err->child.reset();

    auto record = std::make_shared<ChildRecord>();
    record->pid = pid;
    // Registered before the exec result is known, so an end_all() on another thread during the
    // read below already covers this child.
    registry->add(record);

    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_read.fd, &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    // A whole int means the child sent its errno. Zero bytes mean the pipe closed at execve, or
    // that the child ended before it, which then shows up as an ordinary exit status.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        // exec failed: the child has ended with 127; reap it.
        registry->reap_blocking(*record);
        return boost::system::error_code(child_errno, boost::system::system_category());
    }

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    reap_on_exit(executor, registry, record, pidfd);
    std::unique_ptr<Child> child(new Child(executor, std::move(registry), record, pidfd, options.kill_on_drop));
    // Only a piped stream has a parent end. The others stay null, which read_to_end treats as
    // empty.
    if (in->parent.fd >= 0)
        child->stdin_ = std::make_unique<asio::posix::stream_descriptor>(executor, in->parent.release());
    if (out->parent.fd >= 0)
        child->stdout_ = std::make_unique<asio::posix::stream_descriptor>(executor, out->parent.release());
    if (err->parent.fd >= 0)
        child->stderr_ = std::make_unique<asio::posix::stream_descriptor>(executor, err->parent.release());
    return child;
}

bool connect_guard_available()
{
    if (!GUARD_BUILT)
        return false;
    // Asks whether the kernel knows this action; no filter is installed by the question.
    std::uint32_t action = SECCOMP_RET_USER_NOTIF;
    return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

std::optional<ExitStatus> Child::try_wait() { return registry_->try_reap(*record_); }

void Child::kill() { registry_->signal(*record_, SIGKILL); }

void Child::terminate() { registry_->signal(*record_, SIGTERM); }

void Child::interrupt() { registry_->signal(*record_, SIGINT); }

asio::awaitable<ExitStatus> Child::wait()
{
    while (true) {
        // Checked before each pause, so a child already reaped by the watch or by end_all() is
        // answered from its record.
        if (auto s = try_wait())
            co_return *s;
        if (pidfd_) {
            // A pidfd becomes readable when the process exits.
            auto [ec] = co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                                    asio::as_tuple(asio::use_awaitable));
            // Cancelling the wait throws and leaves the child as it is; other errors fall through
            // to the timer.
            if (ec == asio::error::operation_aborted)
                throw boost::system::system_error(ec);
            if (!ec)
                continue;
        }
        // Fallback without a usable pidfd: look again every 50 ms.
        asio::steady_timer timer(executor_, std::chrono::milliseconds(50));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted)
            throw boost::system::system_error(ec);
    }
}

// Keeps at most `max_bytes` but reads on to the end, so a child with much output does not block on
// a full pipe. With a limit of 10000 and chunks of 8192, the second chunk adds 1808 bytes and
// later ones are dropped.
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
        // End-of-file arrives as an error too, so any error ends the loop and returns what was
        // kept.
        if (ec)
            break;
    }
    co_return kept;
}

std::string exit_code_text(std::uint32_t code)
{
    // Codes with the top bit set are shown in hex: 0xc0000005 stays readable as such, while 3
    // prints as "exit code: 3".
    if (code & 0x80000000u)
        return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

std::string exit_code_text(const ExitStatus& status)
{
    if (status.code)
        return exit_code_text(static_cast<std::uint32_t>(*status.code));
    // Follows the shell's convention of 128 plus the signal number, so SIGKILL (9) reads "exit
    // code: 137".
    if (status.signal)
        return exit_code_text(static_cast<std::uint32_t>(128 + *status.signal));
    return "exit code: <none>";
}

}  // namespace mirava::platform
