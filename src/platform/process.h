#pragma once
// Child processes (ffmpeg, curl): spawn with piped or closed standard
// streams and a working folder, a non-blocking exit check, kill, an
// asynchronous wait, and output capture.
//
// No child may outlive the application. Two things see to it:
// - every child asks the kernel for a signal when the thread that spawned
//   it ends (PR_SET_PDEATHSIG; SIGTERM unless the spawn asks for SIGKILL),
//   which covers crashes and hard exits; spawn from the runtime's worker
//   threads, which live as long as the program;
// - every child is entered in a `ChildRegistry` that the program owns;
//   `end_all()` (also run by its destructor) terminates and reaps whatever
//   is still running when the program shuts down.
//
//   auto child = Child::spawn(executor, registry, {.program = "ffmpeg",
//                             .args = {...}, .stderr_mode = Stdio::piped});
//   if (!child) ...;                                   // child.error(): errno
//   auto err = co_await read_to_end((*child)->stderr_pipe(), 64 * 1024);
//   ExitStatus status = co_await (*child)->wait();
//
// A child that ends is reaped as soon as the kernel reports it (its pidfd
// turns readable), whether or not anyone waits for it: no zombie is left
// for the rest of the run. Its status stays readable through `try_wait`.
//
// Every descriptor made here is close-on-exec, so one child never inherits
// another's pipes; the child's own standard streams are the only ones it
// gets.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/result.hpp>

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirava::platform {

namespace asio = boost::asio;

// null: the stream is connected to /dev/null (the POSIX form of a closed
// stream: a child that opens a file must not get descriptor 0, 1 or 2).
enum class Stdio { null, piped, inherit };

struct ExitStatus {
    // The exit code when the child exited; the signal when one ended it.
    std::optional<int> code;
    std::optional<int> signal;
    bool success() const { return code && *code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

struct SpawnOptions {
    // A path, or a bare name looked up on PATH.
    std::filesystem::path program;
    std::vector<std::string> args;  // argv[1...]
    std::optional<std::filesystem::path> working_dir;
    Stdio stdin_mode = Stdio::null;
    Stdio stdout_mode = Stdio::null;
    Stdio stderr_mode = Stdio::null;
    // Kill (SIGKILL) and reap the child when its `Child` is destroyed.
    bool kill_on_drop = false;
    // Changes to the environment the child inherits, in order: a value sets
    // the variable, nothing removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // Sent by the kernel when the program dies without ending the child.
    // SIGTERM lets ffmpeg finish its file, but ffmpeg blocked on a stalled
    // input ignores it (and it is sent once); SIGKILL for children whose
    // output needs no ending.
    int parent_death_signal = SIGTERM;
    // When set, the child may connect() only to 127.0.0.1:<port> (IPv4 or
    // its IPv6-mapped form) or to a netlink socket of the kernel's: every
    // other connect, and every sendto naming another address, fails with
    // EACCES, as does a send with MSG_FASTOPEN. A seccomp filter installed
    // between fork and exec hands each such call to a supervising thread of
    // ours, which reads the address from the child and lets it through or
    // refuses it. Where the kernel cannot (no seccomp user notification),
    // the child runs unguarded: see `connect_guard_available`.
    std::optional<std::uint16_t> connect_only_to_loopback_port;
};

// Bookkeeping of one child, shared by its `Child` and the registry. The
// registry's mutex guards reaping, so a pid is never signalled after it has
// been reaped (and possibly reused).
struct ChildRecord {
    pid_t pid = -1;
    std::optional<ExitStatus> status;  // set once reaped
};

class ChildRegistry {
public:
    ChildRegistry() = default;
    ~ChildRegistry();
    ChildRegistry(const ChildRegistry&) = delete;
    ChildRegistry& operator=(const ChildRegistry&) = delete;

    // Sends SIGTERM to every child still running, waits up to `grace` for
    // them (so ffmpeg can finish its files), then SIGKILLs and reaps the
    // rest. Blocking; idempotent.
    void end_all(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    // Children spawned and not yet reaped.
    std::size_t running() const;

    // Used by `Child`.
    void add(std::shared_ptr<ChildRecord> record);
    // Non-blocking reap; the status once the child has exited.
    std::optional<ExitStatus> try_reap(ChildRecord& record);
    void signal(ChildRecord& record, int signal_number);
    // Reaps children whose `Child` was dropped without waiting (no zombies).
    void reap_finished();
    // Blocks until the child has ended and been reaped; for a child just
    // sent SIGKILL. The reap stays under the lock, so another reaper can
    // never make it wait for a reused pid.
    ExitStatus reap_blocking(ChildRecord& record);

private:
    std::optional<ExitStatus> try_reap_locked(ChildRecord& record);

    mutable std::mutex mutex_;
    std::map<pid_t, std::shared_ptr<ChildRecord>> children_;
};

class Child {
public:
    static boost::system::result<std::unique_ptr<Child>> spawn(asio::any_io_executor executor,
                                                              std::shared_ptr<ChildRegistry> registry,
                                                              SpawnOptions options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return record_->pid; }

    // The parent's ends of piped streams; nullptr for streams not piped or
    // already taken. Writing to stdin: close it (`reset`) to send EOF.
    asio::posix::stream_descriptor* stdin_pipe() { return stdin_.get(); }
    asio::posix::stream_descriptor* stdout_pipe() { return stdout_.get(); }
    asio::posix::stream_descriptor* stderr_pipe() { return stderr_.get(); }
    std::unique_ptr<asio::posix::stream_descriptor> take_stdin() { return std::move(stdin_); }
    std::unique_ptr<asio::posix::stream_descriptor> take_stdout() { return std::move(stdout_); }
    std::unique_ptr<asio::posix::stream_descriptor> take_stderr() { return std::move(stderr_); }

    // "Has it exited?" without blocking.
    std::optional<ExitStatus> try_wait();
    void kill();       // SIGKILL
    void terminate();  // SIGTERM: ffmpeg finishes its output first
    void interrupt();  // SIGINT: as a user's Ctrl+C; ffmpeg finishes its output first
    // Waits until the child has exited and gives its status. Cancellable.
    asio::awaitable<ExitStatus> wait();

private:
    Child(asio::any_io_executor executor, std::shared_ptr<ChildRegistry> registry,
          std::shared_ptr<ChildRecord> record, int pidfd, bool kill_on_drop);

    asio::any_io_executor executor_;
    std::shared_ptr<ChildRegistry> registry_;
    std::shared_ptr<ChildRecord> record_;
    std::unique_ptr<asio::posix::stream_descriptor> pidfd_;
    bool kill_on_drop_ = false;
    std::unique_ptr<asio::posix::stream_descriptor> stdin_;
    std::unique_ptr<asio::posix::stream_descriptor> stdout_;
    std::unique_ptr<asio::posix::stream_descriptor> stderr_;
};

// "exit code: N" for a child that exited with N. A child ended by signal S
// reads as a shell reports it, "exit code: " 128+S. A code with bit 31 set
// (none on Linux, kept for codes handed in from elsewhere) is written in
// hexadecimal, "exit code: 0xc0000005".
std::string exit_code_text(const ExitStatus& status);
std::string exit_code_text(std::uint32_t code);

// Whether this kernel lets `connect_only_to_loopback_port` guard a child.
bool connect_guard_available();

// Reads a stream to its end, keeping at most `max_bytes` (the rest is read
// and dropped, so the writer never blocks on a full pipe).
asio::awaitable<std::string> read_to_end(asio::posix::stream_descriptor* stream, std::size_t max_bytes);

// The file to start for a program name: a name with a slash is taken as is;
// a bare name is looked up in `search_path` (PATH's form; the process's
// PATH when not given). Nothing when it is not found.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program,
                                                  std::optional<std::string> search_path = std::nullopt);

}  // namespace mirava::platform
