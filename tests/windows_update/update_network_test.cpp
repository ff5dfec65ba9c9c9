// The check and the installer against a loopback https server whose
// certificate is signed by a CA made for this test run.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "support/fixture_server.h"
#include "windows_update/archive_download.h"
#include "windows_update/helper_script.h"
#include "windows_update/updater.h"

namespace mirava::windows_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mirava::testing::FixtureServer;
using mirava::testing::run_sync;
using json = boost::json::value;

// EVP_Digest reports how many bytes it wrote, 32 for SHA-256, and only those are turned into 64
// lower-case digits.
std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return to_hex_lower(std::string_view(reinterpret_cast<char*>(digest), length));
}

// The archive holds every byte value, which JSON text cannot carry directly, so routes give it as
// hex under body_hex.
std::string hex_of(std::string_view bytes)
{
    return to_hex_lower(bytes);
}

// 20000 bytes that step by 7 modulo 256: 0, 7, 14, and at index 37 the value 259 wraps to 3. They
// form no real ZIP, which is enough because installing compares the digest. The size limits of
// 19999 and 20000 and the announced length of the truncated route depend on this count.
std::string archive_bytes()
{
    std::string bytes;
    for (int i = 0; i < 20000; ++i)
        bytes += static_cast<char>((i * 7) & 0xFF);
    return bytes;
}

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes as they are
// on disk.
std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stands in for the real launcher: it notes each call and reports success, so an install runs on
// to its exit step without starting a process.
class RecordingLauncher : public HelperLauncher {
public:
    Status launch(const std::string& program, const std::vector<std::string>& args) override
    {
        calls.push_back({program, args});
        return {};
    }
    struct Call {
        std::string program;
        std::vector<std::string> args;
    };
    std::vector<Call> calls;
};

// A feed route offering `zip_path` of this server with the given digest.
boost::json::object feed_route(std::uint64_t code, const std::string& zip_path, const std::string& sha256,
                               std::string file_name = "Mirava-0.1.6.zip")
{
    // The routes are written before the server exists, so @PORT@ holds the place of its port.
    // CheckComparesVersionCodes expects the offered address to equal the server's own URL.
    json feed = {{"platform", "windows"}, {"versionCode", code}, {"versionName", "0.1.6"},
                 {"zipUrl", "https://127.0.0.1:@PORT@" + zip_path}, {"fileName", file_name}, {"sha256", sha256}};
    // The body is already serialised text, so another route can reuse it, as /feed/stall does.
    return {{"body", boost::json::serialize(feed)},
            {"headers", boost::json::array{boost::json::array{"Content-Type", "application/json"}}}};
}

// The runtime, the CA folder and the server are shared by the whole suite, while GoogleTest builds
// a new fixture object per test, giving each its own data folder, launcher and exit codes. Helpers
// build an updater on a tuned network and run its coroutines to the end with run_sync. An offer
// belongs to the updater that found it, so check and install must go through the same one.
class UpdateNetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rt_ = new runtime::Runtime(3);
        char pattern[] = "/tmp/mirava-update-ca-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array and not
        // a string literal.
        ca_dir_ = new fs::path(::mkdtemp(pattern));
        auto command = mirava::testing::fixtures_dir() + "/make_test_ca.sh " + ca_dir_->string();
        // A failed assertion returns from here with server_ still null; deleting a null pointer in
        // the tear-down does nothing.
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string good = sha256_hex(archive_bytes());
        // A well-formed digest that does not match the archive, so /feed/mismatch passes the
        // format checks and fails only after the download.
        const std::string other = sha256_hex("something else");
        // The feed routes name the zip routes further down. The delays are chosen against the
        // limits the tests set: a 5 second pause outlasts a 2 second read limit, while
        // /feed/trickle runs for 3 seconds in pieces 0.25 seconds apart and so never goes quiet
        // for that long. /zip/truncated announces 20000 bytes and sends 5000.
        boost::json::object routes = {
            {"/feed/new", feed_route(1006, "/zip/good", good)},
            {"/feed/same", feed_route(1005, "/zip/good", good)},
            {"/feed/older", feed_route(3, "/zip/good", good)},
            {"/feed/hop", {{"redirect", "/feed/new"}}},
            {"/feed/not-modified", {{"status", 304}}},
            {"/feed/error", {{"status", 500}, {"body", "oops"}}},
            {"/feed/late", {{"delay", 5}, {"body", "{}"}}},
            {"/feed/stall", {{"body", feed_route(1006, "/zip/good", good).at("body")},
                             {"pause", {{"after", 10}, {"seconds", 5}}}}},
            {"/feed/trickle", {{"trickle", {{"piece", 10}, {"every", 0.25}, {"seconds", 3}}}}},
            {"/feed/drip", {{"trickle", {{"piece", 1}, {"every", 0.2}, {"seconds", 20}}}}},
            {"/feed/large", {{"body_size", 5000}}},
            {"/feed/large-chunked", {{"body_size", 5000}, {"chunked", true}}},
            {"/feed/no-digest", feed_route(1006, "/zip/good", "")},
            {"/feed/missing", feed_route(1006, "/zip/missing", good)},
            {"/feed/broken", feed_route(1006, "/zip/broken", good)},
            {"/feed/truncated", feed_route(1006, "/zip/truncated", good)},
            {"/feed/mismatch", feed_route(1006, "/zip/good", other)},
            {"/feed/stalled-zip", feed_route(1006, "/zip/stall", good)},
            {"/feed/empty-zip", feed_route(1006, "/zip/empty", sha256_hex(""))},
            {"/feed/upper", feed_route(1006, "/zip/good", good, "UPDATE.ZIP")},
            {"/feed/chunked-zip", feed_route(1006, "/zip/chunked", good)},
            {"/zip/good", {{"body_hex", hex_of(archive_bytes())}}},
            {"/zip/missing", {{"status", 404}}},
            {"/zip/broken", {{"status", 500}}},
            {"/zip/truncated", {{"body_hex", hex_of(archive_bytes().substr(0, 5000))}, {"content_length", 20000}}},
            {"/zip/stall", {{"body_hex", hex_of(archive_bytes())}, {"pause", {{"after", 1000}, {"seconds", 5}}}}},
            {"/zip/empty", {{"body", ""}}},
            {"/zip/chunked", {{"body_hex", hex_of(archive_bytes())}, {"chunked", true}}},
        };
        // The certificate files come from the script run above. The same ca.pem is given to the
        // client in network(), which is what makes the connection verify.
        server_ = new FixtureServer(*rt_, {{"routes", routes}}, "127.0.0.1",
                                    mirava::testing::TlsFiles{(*ca_dir_ / "server.pem").string(),
                                                              (*ca_dir_ / "server.key").string(),
                                                              (*ca_dir_ / "ca.pem").string()});
    }
    // The server was built on the runtime, so it goes first. The folder is removed before the path
    // object that names it is deleted. The error_code overload keeps a failed removal from
    // throwing.
    static void TearDownTestSuite()
    {
        delete server_;
        delete rt_;
        std::error_code ignored;
        fs::remove_all(*ca_dir_, ignored);
        delete ca_dir_;
    }

    void SetUp() override
    {
        char pattern[] = "/tmp/mirava-update-data-XXXXXX";
        // Only the data folder itself exists at this point. Tests rely on its "updates" folder
        // being absent to show that a refused install created nothing.
        data_dir_ = ::mkdtemp(pattern);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(data_dir_, ignored);
    }

    using Tune = std::function<void(UpdateNetwork&)>;

    // The product's limits, except where a test waits for one to pass or
    // makes one small.
    static UpdateNetwork network(const std::string& feed_path, const Tune& tune = nullptr)
    {
        // Values not set here keep their defaults. The tune function runs last, so it can change
        // anything, the address and CA included; without one, the empty std::function is skipped.
        UpdateNetwork n;
        n.feed_url = server_->url(feed_path);
        n.extra_ca_file = *ca_dir_ / "ca.pem";
        if (tune)
            tune(n);
        return n;
    }

    // The updater lives only for this call and its offer goes with it, so tests that install use
    // an updater of their own.
    Result<std::optional<AppUpdateInfo>> check(const std::string& feed_path, const Tune& tune = nullptr)
    {
        WindowsUpdater updater(network(feed_path, tune), launcher_);
        return run_sync(*rt_, updater.check(rt_->executor()));
    }

    InstallHost host()
    {
        InstallHost h;
        h.resolve_data_dir = [this]() -> Result<fs::path> { return data_dir_; };
        h.executable_path = []() -> Result<fs::path> { return fs::path("/opt/mirava/mirava"); };
        h.process_id = 4242;
        // Records the code and returns, so install comes back to the test instead of ending the
        // process. The lambdas capture this, so the host must not outlive the fixture.
        h.exit = [this](int code) { exit_codes_.push_back(code); };
        return h;
    }

    // Checks the feed, then installs what it offered (or `changed` of it).
    std::string check_then_install(const std::string& feed_path,
                                   std::function<void(AppUpdateInfo&)> change = nullptr, const Tune& tune = nullptr)
    {
        // One updater serves both calls, because install accepts only what this updater's last
        // check found.
        WindowsUpdater updater(network(feed_path, tune), launcher_);
        auto offer = run_sync(*rt_, updater.check(rt_->executor()));
        // The first test is for a failed check, the second for a check that found nothing newer.
        // Both give the same marker, which is no message of the installer.
        if (!offer || !*offer)
            return "<no offer>";
        // A copy, so that a change made here differs from the offer the updater remembers.
        AppUpdateInfo update = **offer;
        if (change)
            change(update);
        auto installed = run_sync(*rt_, updater.install(rt_->executor(), update, host()));
        return installed ? "<installed>" : installed.error().message;
    }

    fs::path updates() const { return data_dir_ / "updates"; }

    static runtime::Runtime* rt_;
    static FixtureServer* server_;
    static fs::path* ca_dir_;
    fs::path data_dir_;
    // Shared with the updater, so the recorded calls can still be read after the updater is gone.
    std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
    std::vector<int> exit_codes_;
};
runtime::Runtime* UpdateNetworkTest::rt_ = nullptr;
FixtureServer* UpdateNetworkTest::server_ = nullptr;
fs::path* UpdateNetworkTest::ca_dir_ = nullptr;

TEST_F(UpdateNetworkTest, CheckComparesVersionCodes)
{
    struct Case {
        std::string feed;
        bool available;
    };
    // The running version has code 1005. 1006 is offered, 1005 and 3 are not, and /feed/hop shows
    // that a redirect to /feed/new is followed.
    const Case cases[] = {{"/feed/new", true}, {"/feed/hop", true}, {"/feed/same", false}, {"/feed/older", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feed);
        auto r = check(c.feed);
        ASSERT_TRUE(r) << r.error().message;
        // Must hold before the record is read below, since an empty optional has no fields to
        // compare.
        ASSERT_EQ(r->has_value(), c.available);
        if (c.available) {
            EXPECT_EQ((*r)->zip_url, server_->url("/zip/good"));
            EXPECT_EQ((*r)->sha256, sha256_hex(archive_bytes()));
        }
    }
}

TEST_F(UpdateNetworkTest, CheckSendsItsThreeHeaders)
{
    ASSERT_TRUE(check("/feed/new"));
    json seen;
    // Keeps the last matching request, so one listed earlier for the same path does not hide the
    // one just made.
    for (const auto& r : server_->requests())
        if (r.at("path") == "/feed/new")
            seen = r;
    ASSERT_FALSE(seen.is_null());
    EXPECT_EQ(FixtureServer::header(seen, "Accept"), "application/json");
    EXPECT_EQ(FixtureServer::header(seen, "Cache-Control"), "no-cache");
    EXPECT_EQ(FixtureServer::header(seen, "User-Agent"), "Mirava/0.1.5 (1005) Windows");
    EXPECT_EQ(FixtureServer::header(seen, "Accept-Encoding"), "");
}

TEST_F(UpdateNetworkTest, CheckFailures)
{
    struct Case {
        std::string feed;
        std::string error_prefix;
        Tune tune;
    };
    // Each limit is set just past what its route does: 2 seconds against a 5 second silence, 1.5
    // seconds against a 5 second delay and a 20 second drip, and 4999 bytes against a body of
    // 5000.
    auto read_limit = [](UpdateNetwork& n) { n.feed_read_timeout = 2000ms; };
    auto deadline = [](UpdateNetwork& n) { n.check_deadline = 1500ms; };
    auto small = [](UpdateNetwork& n) { n.max_feed_bytes = 4999; };
    // The wording shows how far the check got: "Unable to check for updates" before an answer has
    // begun, "Unable to read update feed" once the body is being read, and "Invalid update feed"
    // after it has been read whole. A status of 304 counts as a failure, not as "nothing new".
    const Case cases[] = {
        {"/feed/not-modified", "Update check failed: HTTP 304"},
        {"/feed/error", "Update check failed: HTTP 500"},
        {"/feed/absent", "Update check failed: HTTP 404"},
        {"/feed/late", "Unable to check for updates: ", read_limit},  // no head within the read limit
        {"/feed/stall", "Unable to read update feed: ", read_limit},  // a body that pauses past it
        {"/feed/trickle", "Invalid update feed: ", read_limit},       // longer, never idle: read whole
        // The whole check has a deadline, however the feed comes.
        {"/feed/late", "Unable to check for updates: Operation timed out after ", deadline},
        {"/feed/drip", "Unable to read update feed: Operation timed out after ", deadline},
        // A feed longer than the limit, announced or not.
        {"/feed/large", "Unable to read update feed: The response body is larger than allowed.", small},
        {"/feed/large-chunked", "Unable to read update feed: The response body is larger than allowed.", small},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feed);
        auto r = check(c.feed, c.tune);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.error_prefix)) << r.error().message;
        // A prefix that ends in a space must be followed by a detail; any other is the complete
        // message and has to match exactly.
        if (c.error_prefix.ends_with(" "))
            EXPECT_GT(r.error().message.size(), c.error_prefix.size());
        else
            EXPECT_EQ(r.error().message, c.error_prefix);
    }
    // Exactly the limit is read.
    const std::size_t feed_size = feed_route(1006, "/zip/good", sha256_hex(archive_bytes())).at("body").as_string().size();
    auto whole = check("/feed/new", [&](UpdateNetwork& n) { n.max_feed_bytes = feed_size; });
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_TRUE(whole->has_value());
}

TEST_F(UpdateNetworkTest, CheckTrustsOnlyTheSystemRootsByDefault)
{
    UpdateNetwork n = network("/feed/new");
    // The run's own CA is then unknown to the client, so the server's certificate cannot be
    // verified and the check fails before it gets an answer.
    n.extra_ca_file.reset();
    WindowsUpdater updater(n, launcher_);
    auto r = run_sync(*rt_, updater.check(rt_->executor()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Unable to check for updates: ")) << r.error().message;
}

TEST_F(UpdateNetworkTest, InstallDownloadsVerifiesWritesTheScriptAndStartsTheHelper)
{
    EXPECT_EQ(check_then_install("/feed/new"), "<installed>");
    const fs::path archive = updates() / "Mirava-0.1.6.zip";
    EXPECT_EQ(read_bytes(archive), archive_bytes());
    // The bytes arrive under the .download name; once the install is done, only the final name may
    // remain.
    EXPECT_FALSE(fs::exists(updates() / "Mirava-0.1.6.zip.download"));
    EXPECT_EQ(read_bytes(updates() / "apply-windows-update.ps1"), APPLY_UPDATE_SCRIPT);
    ASSERT_EQ(launcher_->calls.size(), 1u);
    EXPECT_EQ(launcher_->calls[0].program, "powershell.exe");
    // The executable path /opt/mirava/mirava is split for the helper into the folder /opt/mirava
    // and the name mirava. 4242 is the process id given by host().
    EXPECT_EQ(launcher_->calls[0].args,
              helper_arguments(updates() / "apply-windows-update.ps1", 4242, "/opt/mirava", archive, "mirava"));
    // The exit step ran exactly once, with code 0.
    EXPECT_EQ(exit_codes_, std::vector<int>{0});

    // The download sends its own two headers.
    json seen;
    for (const auto& r : server_->requests())
        if (r.at("path") == "/zip/good")
            seen = r;
    EXPECT_EQ(FixtureServer::header(seen, "Accept"), "application/zip, application/octet-stream");
    EXPECT_EQ(FixtureServer::header(seen, "User-Agent"), "Mirava/0.1.5 (1005) Windows");
}

TEST_F(UpdateNetworkTest, InstallRefusesARecordItDidNotValidate)
{
    struct Case {
        std::string name;
        std::function<void(AppUpdateInfo&)> change;
        std::string error;
    };
    // The change is made between check and install. The first six cases break a rule about a
    // single field and get that rule's message; the last three are well-formed but differ from the
    // offer. Code 1005 equals the running version and so is not newer. The lambdas can use server_
    // without a capture because it is static.
    const Case cases[] = {
        {"not newer", [](AppUpdateInfo& u) { u.version_code = 1005; },
         "The selected update is not newer than this version."},
        {"no digest", [](AppUpdateInfo& u) { u.sha256.reset(); },
         "The Windows update feed must include a valid sha256 value."},
        {"short digest", [](AppUpdateInfo& u) { u.sha256 = u.sha256->substr(1); },
         "The Windows update feed must include a valid sha256 value."},
        {"http address", [](AppUpdateInfo& u) { u.zip_url = "http://127.0.0.1/x.zip"; }, "Invalid update download URL."},
        {"path in the name", [](AppUpdateInfo& u) { u.file_name = "../../x.zip"; }, "Invalid update file name."},
        {"dot dot", [](AppUpdateInfo& u) { u.file_name = ".."; }, "Invalid update file name."},
        {"another archive", [](AppUpdateInfo& u) { u.zip_url = server_->url("/zip/truncated"); },
         "This update is not the one the last update check found. Check for updates again."},
        {"another digest", [](AppUpdateInfo& u) { u.sha256 = sha256_hex("x"); },
         "This update is not the one the last update check found. Check for updates again."},
        {"another name", [](AppUpdateInfo& u) { u.file_name = "apply.zip"; },
         "This update is not the one the last update check found. Check for updates again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_then_install("/feed/new", c.change), c.error);
        // The refusal comes before the updates folder is even created.
        EXPECT_FALSE(fs::exists(updates()));  // touched nothing
    }
    // A digest that normalises to the same value is still not the record
    // the check returned.
    EXPECT_EQ(check_then_install("/feed/new", [](AppUpdateInfo& u) { u.sha256 = " " + *u.sha256 + "\n"; }),
              "This update is not the one the last update check found. Check for updates again.");
    // The launcher is shared by all cases above, so one start in any of them would show here.
    EXPECT_TRUE(launcher_->calls.empty());
}

TEST_F(UpdateNetworkTest, InstallNeedsAnOfferFromTheLastSuccessfulCheck)
{
    WindowsUpdater updater(network("/feed/new"), launcher_);
    auto offer = run_sync(*rt_, updater.check(rt_->executor()));
    ASSERT_TRUE(offer && *offer);
    // A genuine offer with valid fields, so the two updaters below can refuse it only because they
    // hold no matching offer themselves.
    const AppUpdateInfo update = **offer;

    // An updater that has not checked, or whose check found nothing, has no
    // offer to install.
    WindowsUpdater same(network("/feed/new"), launcher_);
    EXPECT_EQ(run_sync(*rt_, same.install(rt_->executor(), update, host())).error().message,
              "This update is not the one the last update check found. Check for updates again.");
    WindowsUpdater up_to_date(network("/feed/same"), launcher_);
    // The check has to succeed and find nothing: a successful check without an offer does not
    // permit an install either.
    ASSERT_TRUE(run_sync(*rt_, up_to_date.check(rt_->executor())));
    EXPECT_EQ(run_sync(*rt_, up_to_date.install(rt_->executor(), update, host())).error().message,
              "This update is not the one the last update check found. Check for updates again.");
    EXPECT_FALSE(fs::exists(updates()));
}

TEST_F(UpdateNetworkTest, DownloadFailuresLeaveTheOlderArchiveAndNoPartialFile)
{
    struct Case {
        std::string feed;
        std::string error_prefix;
        // 1 << 30 bytes is 1 GiB, far above the 20000 bytes served, so the limit matters only in
        // the cases that set their own.
        std::uint64_t max_archive_bytes = 1ull << 30;
    };
    const std::string too_large = "Unable to read update download: The response body is larger than allowed.";
    // 19999 is one byte less than the archive. The plain route announces 20000, which is refused
    // before any body is read; the chunked route announces no length, so the limit is met only
    // while bytes arrive.
    const Case cases[] = {
        {"/feed/missing", "Update download failed: HTTP 404"},
        {"/feed/broken", "Update download failed: HTTP 500"},
        {"/feed/truncated", "Unable to read update download: "},
        {"/feed/stalled-zip", "Unable to read update download: "},
        {"/feed/mismatch", "Downloaded update checksum did not match."},
        {"/feed/new", too_large, 19999},          // its length is announced
        {"/feed/chunked-zip", too_large, 19999},  // it grows past the limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feed);
        fs::create_directories(updates());
        const fs::path archive = updates() / "Mirava-0.1.6.zip";
        const fs::path partial = updates() / "Mirava-0.1.6.zip.download";
        // Both files are planted with known text, so the checks below can tell an untouched file
        // from one that was replaced or removed.
        ASSERT_TRUE(platform::write_file_atomically(archive, "older archive"));
        ASSERT_TRUE(platform::write_file_atomically(partial, "earlier partial"));

        auto error = check_then_install(c.feed, nullptr, [&](UpdateNetwork& n) {
            // Shorter than the 5 second pause of /zip/stall, which comes after 1000 bytes, so that
            // download fails midway with its partial file already begun.
            n.download_read_timeout = 2000ms;
            n.max_archive_bytes = c.max_archive_bytes;
        });
        EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
        // Where the prefix ends in ": " a reason must follow it; for the complete messages this
        // asks only that the text is not empty.
        EXPECT_GT(error.size(), c.error_prefix.ends_with(": ") ? c.error_prefix.size() : 0);
        EXPECT_EQ(read_bytes(archive), "older archive");
        // A refused answer touches no file; a download that began leaves
        // no part of itself.
        const bool refused_at_the_head = c.error_prefix.starts_with("Update download failed") || c.feed == "/feed/new";
        // With a bad status or an announced length over the limit, even the partial file of an
        // earlier attempt stays. Once a download starts, it takes over that file and removes it on
        // failure, whether the cause is the connection, the size or the checksum.
        if (refused_at_the_head)
            EXPECT_EQ(read_bytes(partial), "earlier partial");
        else
            EXPECT_FALSE(fs::exists(partial));
        // The script is written only after the archive has been verified, so a failed download
        // must leave none.
        EXPECT_FALSE(fs::exists(updates() / "apply-windows-update.ps1"));
        // Clears the folder so that the next case starts from the two files it plants itself.
        fs::remove_all(updates());
    }
    EXPECT_TRUE(launcher_->calls.empty());
    EXPECT_TRUE(exit_codes_.empty());
}

TEST_F(UpdateNetworkTest, ArchiveOfExactlyTheLimitInstalls)
{
    for (const std::string feed : {"/feed/new", "/feed/chunked-zip"}) {
        SCOPED_TRACE(feed);
        // The limit is inclusive: exactly 20000 bytes pass, whether the length is announced or
        // counted from chunks. The second round installs over the archive of the first.
        EXPECT_EQ(check_then_install(feed, nullptr, [](UpdateNetwork& n) { n.max_archive_bytes = 20000; }),
                  "<installed>");
        EXPECT_EQ(read_bytes(updates() / "Mirava-0.1.6.zip"), archive_bytes());
    }
}

TEST_F(UpdateNetworkTest, EmptyArchiveIsVerifiedLikeAnyOther)
{
    // The feed carries the digest of zero bytes, so an empty body passes the same comparison as
    // any other archive.
    EXPECT_EQ(check_then_install("/feed/empty-zip"), "<installed>");
    EXPECT_EQ(read_bytes(updates() / "Mirava-0.1.6.zip"), "");
    // An upper-case extension names its partial file in lower case.
    EXPECT_EQ(check_then_install("/feed/upper"), "<installed>");
    EXPECT_TRUE(fs::exists(updates() / "UPDATE.ZIP"));
    EXPECT_FALSE(fs::exists(updates() / "UPDATE.zip.download"));
}

TEST_F(UpdateNetworkTest, HelperThatCannotStartLeavesArchiveAndScript)
{
    // This machine has no PowerShell: the product's launcher fails to start it.
    launcher_ = nullptr;
    // The real launcher takes the place of the recording one, so the failure comes from the
    // system.
    WindowsUpdater updater(network("/feed/new"), make_detached_launcher());
    auto offer = run_sync(*rt_, updater.check(rt_->executor()));
    ASSERT_TRUE(offer && *offer);
    // An older script is replaced whole.
    fs::create_directories(updates());
    // The old text is long, so a tail left behind by writing over only its beginning would show in
    // the comparison below.
    ASSERT_TRUE(platform::write_file_atomically(updates() / "apply-windows-update.ps1", std::string(100000, 'x')));
    auto error = run_sync(*rt_, updater.install(rt_->executor(), **offer, host()));
    ASSERT_FALSE(error);
    // Error 2 is ENOENT, passed on in the message because the program was not found.
    EXPECT_EQ(error.error().message, "Unable to start the Windows update helper: No such file or directory (os error 2)");
    EXPECT_EQ(read_bytes(updates() / "Mirava-0.1.6.zip"), archive_bytes());
    EXPECT_EQ(read_bytes(updates() / "apply-windows-update.ps1"), APPLY_UPDATE_SCRIPT);
    // Starting the helper comes before the exit step, so when it fails the application keeps
    // running, with archive and script left in place.
    EXPECT_TRUE(exit_codes_.empty());
}

TEST_F(UpdateNetworkTest, HostFailuresEndTheInstallWithTheirText)
{
    struct Case {
        std::string name;
        std::function<void(InstallHost&)> change;
        std::string error;
    };
    // The first error is passed on unchanged from the host. "mirava" has no parent folder,
    // "/opt/mirava/" ends in a slash and so has no file name, and the byte 0xFF never occurs in
    // UTF-8, so that name cannot be handed on as text.
    const Case cases[] = {
        {"no data folder",
         [](InstallHost& h) { h.resolve_data_dir = []() -> Result<fs::path> {
             return make_error("folder.no_app_data", "Unable to locate an application data directory.");
         }; },
         "Unable to locate an application data directory."},
        {"no executable folder",
         [](InstallHost& h) { h.executable_path = []() -> Result<fs::path> { return fs::path("mirava"); }; },
         "Unable to locate the Mirava application directory."},
        {"no executable name",
         [](InstallHost& h) { h.executable_path = []() -> Result<fs::path> { return fs::path("/opt/mirava/"); }; },
         "Unable to locate the Mirava executable name."},
        {"executable name not UTF-8",
         [](InstallHost& h) { h.executable_path = []() -> Result<fs::path> { return fs::path("/opt/mir\xff"); }; },
         "Unable to locate the Mirava executable name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowsUpdater updater(network("/feed/new"), launcher_);
        auto offer = run_sync(*rt_, updater.check(rt_->executor()));
        ASSERT_TRUE(offer && *offer);
        // A new host for each case, so one replaced function does not carry over to the next.
        auto h = host();
        c.change(h);
        auto installed = run_sync(*rt_, updater.install(rt_->executor(), **offer, h));
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message, c.error);
    }
    EXPECT_TRUE(launcher_->calls.empty());
}

// The whole success path in a child process: the helper starts with the
// exact arguments, then the process ends with exit code 0.
void install_and_exit(const std::string& feed_url, const fs::path& ca_file)
{
    // The child has a runtime, data folder and launcher of its own, since this function does not
    // run as a member of the fixture.
    runtime::Runtime rt(2);
    char pattern[] = "/tmp/mirava-update-child-XXXXXX";
    const fs::path data_dir = ::mkdtemp(pattern);
    auto launcher = std::make_shared<RecordingLauncher>();
    UpdateNetwork n;
    n.feed_url = feed_url;
    n.extra_ca_file = ca_file;
    WindowsUpdater updater(n, launcher);
    auto offer = run_sync(rt, updater.check(rt.executor()));
    if (!offer || !*offer) {
        std::fprintf(stderr, "no offer\n");
        // 3 means no offer and 4, at the end, that install returned. Code 0 can come only from the
        // installer through host.exit.
        std::_Exit(3);
    }
    InstallHost host;
    host.resolve_data_dir = [&]() -> Result<fs::path> { return data_dir; };
    // The real path of this test program, so the expected folder and name below are worked out
    // from the same function.
    host.executable_path = current_executable_path;
    host.process_id = ::getpid();
    host.exit = [&](int code) {
        auto exe = *current_executable_path();
        auto expected = helper_arguments(data_dir / "updates" / "apply-windows-update.ps1", ::getpid(),
                                         exe.parent_path(), data_dir / "updates" / "Mirava-0.1.6.zip",
                                         exe.filename().string());
        // Everything is checked inside the exit step because nothing runs after it. The launcher
        // must already have been called by now, and the archive is read before the folder is
        // removed.
        bool ok = launcher->calls.size() == 1 && launcher->calls[0].program == "powershell.exe" &&
                  launcher->calls[0].args == expected &&
                  read_bytes(data_dir / "updates" / "Mirava-0.1.6.zip") == archive_bytes();
        std::error_code ignored;
        // std::_Exit runs no destructors and no fixture tear-down, so the folder has to be removed
        // by hand here.
        fs::remove_all(data_dir, ignored);
        // The exit code stays the one the installer passed, so the verdict on the arguments
        // travels in this text, which the parent matches.
        std::fprintf(stderr, ok ? "helper started as expected\n" : "helper arguments differ\n");
        std::fflush(stderr);
        std::_Exit(code);
    };
    run_sync(rt, updater.install(rt.executor(), **offer, host));
    // Reached only when install returns without calling exit, which the parent sees as a wrong
    // exit code.
    std::_Exit(4);
}

TEST_F(UpdateNetworkTest, SuccessEndsTheProcessWithExitCodeZero)
{
    // This style starts the test program anew for the child instead of only forking, which matters
    // because the runtime and server already have threads and a fork would copy just the calling
    // one. The statement is evaluated in the child, so server_ and ca_dir_ there are the child's
    // own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this suite's set-up again: its own CA and server.
    EXPECT_EXIT(install_and_exit(server_->url("/feed/new"), *ca_dir_ / "ca.pem"), ::testing::ExitedWithCode(0),
                "helper started as expected");
}

}  // namespace
}  // namespace mirava::windows_update
