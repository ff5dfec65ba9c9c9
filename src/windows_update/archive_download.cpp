/*
 * Streams an update archive over HTTP into a partial file beside the final name, hashing the bytes
 * as they pass, and renames it into place once the digest agrees. download_verified_archive drives
 * the sequence: open the request, check status and announced length, create the file, run
 * stream_body, sync and close, compare, rename. PartialFile owns the descriptor and Sha256 the
 * digest context; both live in the coroutine frame, so an early co_return releases them too. The
 * digest is finished once, after the last piece.
 */
#include "windows_update/archive_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/text.h"
#include "http_client/http_client.h"
#include "platform/files.h"

namespace mirava::windows_update {

namespace fs = std::filesystem;

namespace {

// errno comes in as an argument, so the caller reads it before another call can overwrite it.
Error file_error(int errno_value) { return make_error("update.file", os_error_text(errno_value)); }

// An incremental SHA-256 over every byte written to the partial file.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
    void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
    // Ends the digest: the context takes no further add() afterwards, so this is called once.
    // SHA-256 gives 32 bytes, hence 64 digits of text.
    std::string finish()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        return to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The partial file, closed on every path.
class PartialFile {
public:
    static Result<PartialFile> create(const fs::path& path)
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return file_error(errno);
        return PartialFile(fd);
    }
    // The moved-from object keeps -1, so its destructor closes nothing and the descriptor has one
    // owner.
    PartialFile(PartialFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~PartialFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    Status write_all(std::string_view bytes)
    {
        if (auto written = platform::write_all(fd_, bytes); !written)
            return make_error("update.file", written.error().message);
        return {};
    }

    // The bytes reach the disk before the file is renamed into place.
    Status flush_and_close()
    {
        // The descriptor leaves the object first, so the destructor cannot close it a second time,
        // whichever return is taken.
        int fd = std::exchange(fd_, -1);
        if (::fdatasync(fd) != 0) {
            // close() may overwrite errno, so the fdatasync error is saved before it.
            int e = errno;
            ::close(fd);
            return file_error(e);
        }
        if (::close(fd) != 0)
            return file_error(errno);
        return {};
    }

private:
    explicit PartialFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

void remove_ignoring_errors(const fs::path& path)
{
    // With an error_code the removal does not throw, and a file that is not there is no error.
    std::error_code ignored;
    fs::remove(path, ignored);
}

Error read_failure(const Error& e)
{
    return make_error("update.download_read", fmt::format("Unable to read update download: {}", e.message));
}

// The body into the partial file, each piece added to the digest first;
// nothing past `max_bytes` is written.
boost::asio::awaitable<Status> stream_body(http_client::BodyStream& stream, PartialFile& file, Sha256& digest,
                                           std::uint64_t max_bytes)
{
    std::uint64_t written = 0;
    for (;;) {
        auto piece = co_await stream.read_some();
        if (!piece)
            co_return read_failure(piece.error());
        if (piece->empty())
            co_return Status{};
        // `written` stays at or below `max_bytes`, so the subtraction cannot wrap. With a limit of
        // 100 and 90 written, a piece of 10 passes and one of 11 is refused before any of it is
        // hashed or stored.
        if (piece->size() > max_bytes - written)
            co_return read_failure(body_too_large());
        written += piece->size();
        digest.add(*piece);
        if (auto stored = file.write_all(*piece); !stored)
            co_return stored.error();
    }
}

}  // namespace

fs::path partial_path_for(const fs::path& archive_path)
{
    fs::path partial = archive_path;
    // Only the last name changes, so the partial file stays in the archive's folder; rename()
    // needs both names on one file system.
    partial.replace_extension("zip.download");
    return partial;
}

std::string to_hex_lower(std::string_view bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are read as unsigned: a negative char would index outside DIGITS. 0xAF gives "a"
    // from its high half, then "f".
    for (unsigned char b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0F];
    }
    return out;
}

// `network` is held by reference and must outlive the coroutine; the url, path and digest are
// copied or moved into its frame.
boost::asio::awaitable<Status> download_verified_archive(boost::asio::any_io_executor executor,
                                                         const UpdateNetwork& network, std::string url,
                                                         fs::path archive_path, std::string expected_digest)
{
    http_client::Client client(executor, client_options(network, network.download_read_timeout));
    http_client::Request request;
    request.url = std::move(url);
    request.headers = {{"Accept", "application/zip, application/octet-stream"}, {"User-Agent", update_user_agent()}};
    auto stream = co_await client.open(std::move(request));
    if (!stream) {
        if (stream.error().code == "http.build")
            co_return stream.error();
        co_return make_error("update.download_transport",
                             fmt::format("Unable to download update: {}", stream.error().message));
    }
    long status = (*stream)->head().status;
    if (status < 200 || status > 299)
        co_return make_error("update.download_status", fmt::format("Update download failed: HTTP {}", status));
    // A response without a declared length passes here; the running count in stream_body then
    // holds the limit.
    if (auto declared = (*stream)->head().declared_length(); declared && *declared > network.max_archive_bytes)
        co_return read_failure(body_too_large());

    // From here on every failure removes the partial file: a broken
    // download never stays on the disk.
    const fs::path partial_path = partial_path_for(archive_path);
    remove_ignoring_errors(partial_path);
    auto file = PartialFile::create(partial_path);
    if (!file)
        co_return file.error();
    // The argument is built before the removal runs, so the errno of a failed rename is read
    // before remove() can change it.
    auto fail = [&](Error e) {
        remove_ignoring_errors(partial_path);
        return e;
    };
    Sha256 digest;
    if (auto body = co_await stream_body(**stream, *file, digest, network.max_archive_bytes); !body)
        co_return fail(body.error());
    stream->reset();
    if (auto closed = file->flush_and_close(); !closed)
        co_return fail(closed.error());

    // A plain text comparison: the expected digest must already be 64 lower-case digits, the form
    // normalize_sha256_text gives a valid one.
    if (digest.finish() != expected_digest)
        co_return fail(make_error("update.checksum", "Downloaded update checksum did not match."));
    // rename() replaces an older archive in one step: it stays whole until
    // the verified one takes its name.
    if (std::rename(partial_path.c_str(), archive_path.c_str()) != 0)
        co_return fail(file_error(errno));
    co_return Status{};
}

}  // namespace mirava::windows_update
