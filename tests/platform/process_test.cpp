/*
 * Spawns real children and checks their pipes, environment, descriptors, signals, reaping and
 * connection limits. The fixture's sh() turns a script into a spawn tied to a shared registry, and
 * run_sync drives the coroutine reads and waits on the fixture's runtime until they give a result.
 * Tests that pipe output read it to its end before they wait for the exit status. Several also
 * check that the registry's count of running children falls back to 0, since an entry left behind
 * would mean a child that was not reaped. The scripts need sh, python3 and /proc on the host.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "runtime/select.h"
#include "support/fixture_server.h"

namespace mirava::platform {
namespace {

using namespace std::chrono_literals;
using mirava::testing::run_sync;

// Members are destroyed in reverse order, so the fixture lets go of registry before rt, whose
// executor the children were spawned with, is torn down.
struct ProcessTest : ::testing::Test {
    runtime::Runtime rt{2};
    std::shared_ptr<ChildRegistry> registry = std::make_shared<ChildRegistry>();

    // Overwrites program and args in its copy of the options and passes the rest through. A failed
    // spawn records a test failure and gives null, so callers assert on the pointer before they
    // use it.
    std::unique_ptr<Child> sh(const std::string& script, SpawnOptions o = {})
    {
        o.program = "sh";
        o.args = {"-c", script};
        auto child = Child::spawn(rt.executor(), registry, o);
        EXPECT_TRUE(child) << (child ? "" : child.error().message());
        return child ? std::move(*child) : nullptr;
    }
};

TEST_F(ProcessTest, PipesWorkingFolderAndExitCode)
{
    SpawnOptions o;
    o.stdin_mode = Stdio::piped;
    o.stdout_mode = Stdio::piped;
    o.stderr_mode = Stdio::piped;
    o.working_dir = "/tmp";
    auto child = sh("read line; echo \"got $line in $(pwd)\"; echo oops >&2; exit 3", o);
    ASSERT_TRUE(child);
    // The child comes in as a parameter because the coroutine frame keeps its own copy of
    // parameters, while captures would stay in the lambda object.
    auto work = [](Child* c) -> boost::asio::awaitable<std::tuple<std::string, std::string, ExitStatus>> {
        auto in = c->take_stdin();
        // The temporary string lives until the whole co_await expression is done, so the buffer
        // stays valid during the write.
        co_await boost::asio::async_write(*in, boost::asio::buffer(std::string("hi\n")), boost::asio::use_awaitable);
        in.reset();  // EOF for the child
        // Reading one stream to its end before the other works because the script writes only a
        // few bytes. A child that filled the stderr pipe first would block with stdout still open,
        // and this read would never end.
        auto out = co_await read_to_end(c->stdout_pipe(), 1024);
        auto err = co_await read_to_end(c->stderr_pipe(), 1024);
        auto status = co_await c->wait();
        co_return std::tuple(out, err, status);
    };
    auto [out, err, status] = run_sync(rt, work(child.get()));
    EXPECT_EQ(out, "got hi in /tmp\n");
    EXPECT_EQ(err, "oops\n");
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(registry->running(), 0u);
}

TEST_F(ProcessTest, EnvironmentChangesReachTheChildOnly)
{
    ::setenv("MIRAVA_TEST_KEPT", "kept", 1);
    ::setenv("MIRAVA_TEST_GONE", "here", 1);
    ::setenv("MIRAVA_TEST_SET", "old", 1);
    SpawnOptions o;
    o.stdout_mode = Stdio::piped;
    // A nullopt removes the variable and a string sets it. The value "new=value" shows that an
    // equals sign inside a value survives.
    o.environment = {{"MIRAVA_TEST_GONE", std::nullopt}, {"MIRAVA_TEST_SET", "new=value"}, {"MIRAVA_TEST_NEW", "n"}};
    // The form ${NAME-unset} falls back only when the variable is absent. One that was merely
    // emptied would print nothing, so this tells removal from blanking.
    auto child = sh("echo \"$MIRAVA_TEST_KEPT|${MIRAVA_TEST_GONE-unset}|$MIRAVA_TEST_SET|$MIRAVA_TEST_NEW\"", o);
    ASSERT_TRUE(child);
    auto out = run_sync(rt, read_to_end(child->stdout_pipe(), 1024));
    run_sync(rt, child->wait());
    EXPECT_EQ(out, "kept|unset|new=value|n\n");
    EXPECT_STREQ(::getenv("MIRAVA_TEST_SET"), "old");  // the program's own stays as it was
    for (const char* name : {"MIRAVA_TEST_KEPT", "MIRAVA_TEST_GONE", "MIRAVA_TEST_SET"})
        ::unsetenv(name);
}

TEST_F(ProcessTest, NullStreamsAndNoInheritedDescriptors)
{
    // A descriptor the parent opened without close-on-exec must not reach
    // the child, and the child's 0..2 are /dev/null, not closed.
    int opened = ::open("/dev/null", O_RDONLY);
    // dup2 never carries close-on-exec over to the copy, so 57 would pass through an exec unless
    // the spawn closes it. The high number keeps it apart from the low ones that sh and ls open
    // themselves.
    int leaked = ::dup2(opened, 57);
    ::close(opened);
    SpawnOptions o;
    o.stdout_mode = Stdio::piped;
    // tr puts a space after each number, so the search for " 57 " below cannot match part of a
    // longer one. For readlink, /proc/self is its own process, whose descriptor 0 is inherited
    // from sh.
    auto child = sh("ls /proc/self/fd | sort -n | tr '\\n' ' '; readlink /proc/self/fd/0", o);
    ::close(leaked);
    ASSERT_TRUE(child);
    auto out = run_sync(rt, read_to_end(child->stdout_pipe(), 4096));
    // sh, ls and the pipeline may hold a few of their own; ours must not be
    // among them.
    EXPECT_EQ(out.find(" " + std::to_string(leaked) + " "), std::string::npos) << out;
    EXPECT_NE(out.find("/dev/null"), std::string::npos) << out;
    EXPECT_TRUE(run_sync(rt, child->wait()).success());
}

TEST_F(ProcessTest, TryWaitKillAndWait)
{
    auto child = sh("sleep 30");
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->try_wait());
    child->kill();
    auto status = run_sync(rt, child->wait());
    EXPECT_EQ(status.signal, SIGKILL);
    // The status outlives the reap: asking again gives the same answer and not an error.
    EXPECT_EQ(child->try_wait(), status);
    child->kill();  // harmless once reaped
}

TEST_F(ProcessTest, WaitCanBeCancelled)
{
    auto child = sh("sleep 30");
    ASSERT_TRUE(child);
    auto race = [](Child* c) -> boost::asio::awaitable<std::size_t> {
        auto r = co_await runtime::select(c->wait(), runtime::deadline(200ms));
        co_return r.index();
    };
    // Index 1 is the deadline, as 200 ms pass long before the 30 s sleep ends. The abandoned wait
    // must not use up the status, which the second wait below still has to receive.
    EXPECT_EQ(run_sync(rt, race(child.get())), 1u);
    child->terminate();
    EXPECT_EQ(run_sync(rt, child->wait()).signal, SIGTERM);
}

TEST_F(ProcessTest, MissingProgramFailsAtSpawn)
{
    SpawnOptions o;
    o.program = "/nonexistent/tool";
    auto child = Child::spawn(rt.executor(), registry, o);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().value(), ENOENT);
    o.program = "/tmp";  // a folder: exec fails in the child, reported here
    child = Child::spawn(rt.executor(), registry, o);
    ASSERT_FALSE(child);
    // Neither failed spawn may leave an entry in the registry.
    EXPECT_EQ(registry->running(), 0u);
}

TEST_F(ProcessTest, RegistryEndsChildrenThatWereLeftRunning)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        auto child = sh(i == 0 ? "sleep 30" : "trap '' TERM; sleep 30");  // the second ignores SIGTERM
        ASSERT_TRUE(child);
        pids.push_back(child->pid());
        // Dropped without a wait: the registry still knows it.
    }
    EXPECT_EQ(registry->running(), 2u);
    // The second child sits out SIGTERM, and its sleep inherits the ignored signal. The count can
    // therefore reach 0 this early only if end_all turns to something stronger after the grace
    // time.
    registry->end_all(300ms);
    EXPECT_EQ(registry->running(), 0u);
    // Signal 0 delivers nothing and only asks whether the pid exists. It still succeeds for a
    // zombie, so a failure shows that the child was reaped as well as ended.
    for (pid_t pid : pids)
        EXPECT_NE(::kill(pid, 0), 0) << pid;  // gone and reaped
}

TEST_F(ProcessTest, KillOnDropEndsTheChild)
{
    SpawnOptions o;
    o.kill_on_drop = true;
    auto child = sh("sleep 30", o);
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    // The check below follows at once, so dropping the owner has to kill and reap the child before
    // reset() returns.
    child.reset();
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ProcessTest, ChildGetsItsSignalWhenTheSpawningThreadEnds)
{
    // Stands for the whole program dying: the kernel sends the child its
    // parent-death signal, once. A child that ignores SIGTERM (as ffmpeg
    // blocked on a stalled input does) lives on unless that signal is SIGKILL.
    struct Case {
        const char* script;
        int signal;
        // Whether the child is expected to be gone within the polling time after its spawning
        // thread has ended.
        bool ends;
    };
    const Case cases[] = {
        {"", SIGTERM, true},
        {"trap '' TERM; ", SIGKILL, true},
        {"trap '' TERM; ", SIGTERM, false},
    };
    const auto marker = std::filesystem::temp_directory_path() / ("mirava-pdeath-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + std::to_string(c.signal));
        std::filesystem::remove(marker);
        std::unique_ptr<Child> child;
        // Linux ties the parent-death signal to the thread that created the child, not to the
        // whole process, so a short-lived thread is enough to set it off.
        std::thread spawner([&] {
            SpawnOptions o;
            o.parent_death_signal = c.signal;
            // touch runs after the trap, so the marker's presence shows that the trap is set.
            // Without that order the signal could arrive first and end a child that was meant to
            // ignore it.
            child = sh(std::string(c.script) + "touch " + marker.string() + "; sleep 30", o);
            // The thread ends once the child has set its trap.
            for (int i = 0; i < 250 && !std::filesystem::exists(marker); ++i)
                std::this_thread::sleep_for(20ms);
        });
        spawner.join();
        ASSERT_TRUE(child);
        std::optional<ExitStatus> status;
        // Polls for about 1 s, 50 rounds of 20 ms. The child that ignores SIGTERM uses up all of
        // it and leaves status empty.
        for (int i = 0; i < 50 && !status; ++i) {
            std::this_thread::sleep_for(20ms);
            status = child->try_wait();
        }
        EXPECT_EQ(status.has_value(), c.ends);
        if (c.ends)
            EXPECT_EQ(status->signal, c.signal);
        // Needed for the third case, whose child is still running; for the others kill() comes
        // after the reap and wait() returns the kept status.
        child->kill();
        run_sync(rt, child->wait());
    }
    std::filesystem::remove(marker);
    EXPECT_EQ(registry->running(), 0u);
}

TEST_F(ProcessTest, AnEndedChildIsReapedThoughNobodyWaits)
{
    // No zombie stays behind for a child whose owner keeps it and never
    // asks; its status is still there when it does.
    auto child = sh("exit 4");
    ASSERT_TRUE(child);
    // A zombie keeps its /proc entry until it is reaped, so watching the folder vanish proves the
    // reaping without calling wait() or try_wait(), which might do it themselves.
    const auto proc = std::filesystem::path("/proc") / std::to_string(child->pid());
    for (int i = 0; i < 250 && std::filesystem::exists(proc); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(std::filesystem::exists(proc));
    EXPECT_EQ(registry->running(), 0u);
    ASSERT_TRUE(child->try_wait());
    EXPECT_EQ(child->try_wait()->code, 4);
}

// A raw socket of the test's own: accept and recv never block, so what a
// child reached shows without waiting.
struct RawSocket {
    int fd = -1;
    RawSocket(int family, int type) : fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~RawSocket() { ::close(fd); }
    // The zeroed port asks the kernel for a free one, and getsockname reads back which it chose.
    // listen has no effect on the datagram socket, so one helper serves both kinds.
    std::uint16_t bind_loopback()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), n), 0);
        ::listen(fd, 8);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    // For a listener a queued connection shows in accept; for a datagram socket accept fails and
    // recv shows a queued datagram, even an empty one. Each call takes what it finds off the
    // queue.
    bool reached()
    {
        char byte;
        int accepted = ::accept(fd, nullptr, nullptr);
        if (accepted >= 0)
            ::close(accepted);
        return accepted >= 0 || ::recv(fd, &byte, 1, 0) >= 0;
    }
};

TEST_F(ProcessTest, ConnectGuardLetsTheChildReachOnlyTheAllowedLoopbackPort)
{
    ASSERT_TRUE(connect_guard_available());
    // The refused ports have live sockets behind them too, so an attempt on one fails because of
    // the guard and not because nobody listens.
    RawSocket allowed(AF_INET, SOCK_STREAM), other(AF_INET, SOCK_STREAM), other_udp(AF_INET, SOCK_DGRAM);
    const auto allowed_port = allowed.bind_loopback();
    const auto other_port = other.bind_loopback();
    const auto udp_port = other_udp.bind_loopback();
    auto folder = std::filesystem::temp_directory_path() / ("mirava-guard-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    RawSocket unix_listener(AF_UNIX, SOCK_STREAM);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // bind creates this path and fails if it exists, so the folder's name carries the pid and the
    // folder is removed at the end.
    const std::string unix_path = (folder / "s").string();
    std::snprintf(u.sun_path, sizeof u.sun_path, "%s", unix_path.c_str());
    ASSERT_EQ(::bind(unix_listener.fd, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
    ::listen(unix_listener.fd, 8);

    // Each attempt prints "ok" or the errno it failed with.
    const std::string script = R"(
import socket, sys
def attempt(family, kind, address, how):
    s = socket.socket(family, kind)
    s.settimeout(5)
    try:
        if how == 'connect': s.connect(address)
        elif how == 'fastopen': s.sendto(b'x', socket.MSG_FASTOPEN, address)
        else: s.sendto(b'x', address)
        return 'ok'
    except OSError as e:
        return str(e.errno)
    finally:
        s.close()
allowed, other, udp, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
I, I6, U, T, D = socket.AF_INET, socket.AF_INET6, socket.AF_UNIX, socket.SOCK_STREAM, socket.SOCK_DGRAM
print(' '.join([
    attempt(I, T, ('127.0.0.1', allowed), 'connect'),
    attempt(I6, T, ('::ffff:127.0.0.1', allowed), 'connect'),
    attempt(I, T, ('127.0.0.1', other), 'connect'),
    attempt(I, T, ('127.0.0.2', allowed), 'connect'),
    attempt(I6, T, ('::ffff:127.0.0.1', other), 'connect'),
    attempt(I, T, ('127.0.0.1', other), 'fastopen'),
    attempt(I, D, ('127.0.0.1', udp), 'connect'),
    attempt(I, D, ('127.0.0.1', udp), 'sendto'),
    attempt(U, T, path, 'connect'),
]))
)";
    SpawnOptions o;
    o.program = "python3";
    // With -c, Python's sys.argv[0] is "-c", so these values arrive as sys.argv[1] to sys.argv[4],
    // in the order in which the script unpacks them.
    o.args = {"-c", script, std::to_string(allowed_port), std::to_string(other_port), std::to_string(udp_port),
              unix_path};
    o.stdout_mode = Stdio::piped;
    o.connect_only_to_loopback_port = allowed_port;
    auto child = Child::spawn(rt.executor(), registry, o);
    ASSERT_TRUE(child) << child.error().message();
    auto out = run_sync(rt, read_to_end((*child)->stdout_pipe(), 1024));
    auto status = run_sync(rt, (*child)->wait());
    EXPECT_TRUE(status.success());
    // EACCES tells a refusal by the guard from ECONNREFUSED, which a port without a listener would
    // give.
    const std::string denied = std::to_string(EACCES);
    EXPECT_EQ(out, "ok ok " + denied + " " + denied + " " + denied + " " + denied + " " + denied + " " + denied + " " +
                       denied + "\n");
    // Looks from the receiving side as well, so traffic that arrived although the child saw an
    // error would still be noticed.
    EXPECT_TRUE(allowed.reached());
    EXPECT_FALSE(other.reached());
    EXPECT_FALSE(other_udp.reached());
    EXPECT_FALSE(unix_listener.reached());
    std::filesystem::remove_all(folder);
}

TEST(FindProgram, LooksOnTheGivenSearchPath)
{
    // The first folder lacks the program, so the search moves on to /bin. The result is that entry
    // joined with the name, with no symbolic link resolved.
    EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), std::filesystem::path("/bin/sh"));
    EXPECT_FALSE(find_program("sh", "/nonexistent"));
    // A name with a slash comes back unchanged instead of being looked up on the search path.
    EXPECT_EQ(find_program("./relative/tool"), std::filesystem::path("./relative/tool"));
}

}  // namespace
}  // namespace mirava::platform
