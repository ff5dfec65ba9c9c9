/*
 * Chooses where a received video is saved and handles its files on disk until they are kept or
 * deleted. create_download_task cleans the title or URL into a name and finds a free path. The
 * tool then writes to a temp path in the same folder, which finalize_download_file renames to the
 * output or keep_partial_output renames to the partial. After a killed run, find_interrupted_temp
 * finds the leftover by its name and holds_finished_download tells whether it is complete. The
 * functions share no state in memory: the names built here are the only link between the steps, so
 * their forms must change together.
 */
#include "downloads/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "models/media_rules.h"
#include "base/text.h"
#include "models/url_rules.h"
#include "platform/files.h"
#include "platform/uuid.h"

namespace mirava::downloads {

namespace {

// These stand in when a path has no usable name, stem or extension, or one that is not valid
// UTF-8.
constexpr std::string_view FALLBACK_FILE_NAME = "Mirava Media.mp4";
constexpr std::string_view FALLBACK_STEM = "Mirava Media";
constexpr std::string_view FALLBACK_EXTENSION = "mp4";
// Counted in characters, not bytes. Kept characters take at most 3 bytes, so the longest name is 9
// (label) + 1 + 15 (time) + 1 + 120 + 4 = 150 bytes, and 188 with the 38 bytes of a temp prefix,
// below the 255 that Linux file systems commonly allow.
constexpr std::size_t TITLE_MAX_CHARS = 40;
constexpr std::size_t URL_TITLE_CHARS = 20;

// Walks valid UTF-8 (lossy_utf8's output) one scalar value at a time.
struct Utf8Char {
    char32_t value;
    // Points into the text given to split_chars, which must outlive the result.
    std::string_view bytes;
};

std::vector<Utf8Char> split_chars(std::string_view valid)
{
    std::vector<Utf8Char> out;
    std::size_t i = 0;
    while (i < valid.size()) {
        auto b0 = static_cast<unsigned char>(valid[i]);
        // The lead byte's high bits give the length. For "直" (E7 9B B4) it is 3; the mask 0x7F >>
        // 3 leaves 7, and adding six bits from each following byte gives 0x1DB, then 0x76F4.
        std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
        // Keeps the reads below inside the text should the last character be cut short.
        len = std::min(len, valid.size() - i);
        char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        out.push_back({cp, valid.substr(i, len)});
        i += len;
    }
    return out;
}

// '_' is not listed, yet it survives: sanitize_file_name turns it into itself.
bool is_kept_name_char(char32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           (c >= 0x4E00 && c <= 0x9FFF);
}

// Testing single bytes is enough, since no byte of a multi-byte UTF-8 character falls in the ASCII
// range.
bool is_name_separator(char c) { return c == '-' || c == '.' || c == '_'; }

std::string first_chars(std::string_view valid, std::size_t n)
{
    std::string out;
    for (const auto& c : split_chars(valid)) {
        // Tested before the append, so n = 0 gives an empty string; text shorter than n comes back
        // whole.
        if (n-- == 0)
            break;
        out.append(c.bytes);
    }
    return out;
}

std::string last_chars(std::string_view valid, std::size_t n)
{
    auto chars = split_chars(valid);
    std::string out;
    // The sizes are unsigned: with 15 characters and n = 20 a plain subtraction would wrap round,
    // so a short text starts at 0 and is taken whole.
    for (std::size_t i = chars.size() > n ? chars.size() - n : 0; i < chars.size(); ++i)
        out.append(chars[i].bytes);
    return out;
}

std::string local_timestamp(std::chrono::system_clock::time_point now)
{
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
    return text;
}

// "Reading its metadata" follows links, as the file checks of a download do.
bool metadata_readable(const fs::path& path, struct stat* st = nullptr)
{
    // Stands in for callers that only ask whether the path can be reached. A missing file and a
    // dangling link both give false.
    struct stat local{};
    return ::stat(path.c_str(), st ? st : &local) == 0;
}

// A bare "a.mp4" has no parent; "." keeps the paths built from it relative to the working
// directory and gives statvfs and the directory walk a real folder to open.
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Both the temp name and the search for it go through here, so a path that needs the fallback
// still finds its own leftover.
std::string file_name_of(const fs::path& path)
{
    auto name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return std::string(FALLBACK_FILE_NAME);
    return name;
}

std::string stem_of(const fs::path& path)
{
    auto stem = path.stem().string();
    return stem.empty() || !is_valid_utf8(stem) ? std::string(FALLBACK_STEM) : stem;
}

std::string extension_of(const fs::path& path)
{
    auto ext = path.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);  // the dot
    return ext.empty() || !is_valid_utf8(ext) ? std::string(FALLBACK_EXTENSION) : ext;
}

std::string io_error_text(const std::error_code& ec) { return os_error_text(ec); }

}  // namespace

std::string sanitize_file_name(std::string_view text)
{
    // Needs a name of its own: the views in the loop point into it.
    const std::string valid = lossy_utf8(text);
    std::string out;
    for (const auto& c : split_chars(valid)) {
        if (is_kept_name_char(c.value))
            out.append(c.bytes);
        else
            out.push_back('_');
    }
    return out;
}

namespace {

// Drops leading and trailing '-', '.' and '_'.
std::string trim_name_separators(std::string_view text)
{
    // Text made only of separators ends with begin == end and gives an empty string, which
    // download_title takes as "no title".
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_name_separator(text[begin]))
        ++begin;
    while (end > begin && is_name_separator(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

// Cleaning comes first so that the '_' it puts in at either end is trimmed too: "../Film 1!"
// becomes ".._Film_1_", then "Film_1".
std::string clean_file_name_part(std::string_view text) { return trim_name_separators(sanitize_file_name(text)); }

std::string_view download_label(const models::CastMediaItem& item)
{
    if (item.stream_kind == models::StreamKind::live || models::is_live_url(item.url))
        return LIVE_LABEL;
    return VIDEO_LABEL;
}

std::string download_title(const models::CastMediaItem& item)
{
    // Cleaning never leaves a path separator or a leading dot: titles and
    // URLs come from phones on the LAN.
    if (auto title = clean_file_name_part(item.title); !title.empty())
        return first_chars(title, TITLE_MAX_CHARS);
    if (auto url = clean_file_name_part(item.url); !url.empty())
        return last_chars(url, URL_TITLE_CHARS);
    return "Received_Media";
}

std::string download_file_name(const models::CastMediaItem& item, std::chrono::system_clock::time_point now)
{
    const char* ext = models::is_flv_url(item.url) ? "flv" : "mp4";
    return fmt::format("{}_{}_{}.{}", download_label(item), local_timestamp(now), download_title(item), ext);
}

namespace {

// `candidate` when nothing is there, else the first free "{stem} {i}.{ext}"
// for i = 2..999, else a name made unique with a random tag.
fs::path free_output_path(const fs::path& candidate)
{
    if (!metadata_readable(candidate))
        return candidate;
    const auto folder = folder_of(candidate);
    const auto stem = stem_of(candidate);
    const auto ext = extension_of(candidate);
    // Takes the lowest free number, so one whose file was deleted is used again.
    for (int i = 2; i <= 999; ++i) {
        auto numbered = folder / fmt::format("{} {}.{}", stem, i, ext);
        if (!metadata_readable(numbered))
            return numbered;
    }
    // Every numbered name is taken: a random tag cannot collide in practice.
    return folder / fmt::format("{} {}.{}", stem, platform::new_uuid_v4_simple(), ext);
}

}  // namespace

models::DownloadTask create_download_task(models::CastMediaItem item, const fs::path& folder,
                                          const platform::IdSource& ids, const platform::WallClock& wall_clock)
{
    // Reads `item`, so it has to run before the move below.
    auto output = free_output_path(folder / download_file_name(item, wall_clock()));
    return models::new_download_task(std::move(item), path_text(output), ids, wall_clock);
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.string()); }

// Each call draws a new tag, so the caller must hold on to the result. It shares the output's
// folder, which lets the final rename stay within one directory. find_interrupted_temp checks this
// exact form, down to the tag's length.
fs::path temp_output_path(const fs::path& output)
{
    return folder_of(output) / ("temp_" + platform::new_uuid_v4_simple() + "_" + file_name_of(output));
}

// Has no tag, so an output has one partial path, which deletion can work out again from the output
// alone.
fs::path partial_output_path(const fs::path& output) { return folder_of(output) / ("partial_" + file_name_of(output)); }

// An empty result means that there was no temporary file, that it was too small and was dropped,
// or that the rename failed, in which case the file stays under its temporary name.
std::optional<PartialOutput> keep_partial_output(const fs::path& temp, const fs::path& output)
{
    struct stat st{};
    if (!metadata_readable(temp, &st))
        return std::nullopt;
    std::error_code ec;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // 102399 bytes are deleted, 102400 are kept.
    if (size < PARTIAL_KEEP_MIN_BYTES) {
        fs::remove(temp, ec);
        return std::nullopt;
    }
    auto partial = partial_output_path(output);
    if (metadata_readable(partial))
        fs::remove(partial, ec);
    // Sets `ec` afresh, so an error left by the removal above is not taken for its own.
    fs::rename(temp, partial, ec);
    if (ec)
        return std::nullopt;
    return PartialOutput{partial, size};
}

Result<std::uint64_t> finalize_download_file(const fs::path& temp, const fs::path& output)
{
    if (!metadata_readable(temp))
        return Error("download.temp_missing", "Temporary file is missing; download cannot be completed.");
    std::error_code ec;
    // remove gives false without an error when the file has vanished since the check; only a real
    // error stops the save.
    if (metadata_readable(output) && !fs::remove(output, ec) && ec)
        return Error("download.replace", "Failed to replace existing file: " + io_error_text(ec));
    fs::rename(temp, output, ec);
    if (ec)
        return Error("download.save", "Failed to save file: " + io_error_text(ec));
    struct stat st{};
    // The file is already in place here, so a failed size lookup gives 0 and not an error.
    return metadata_readable(output, &st) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

namespace {

Error save_error(std::string text) { return Error("download.save", "Failed to save file: " + std::move(text)); }

// Closes a descriptor at the end of its scope.
struct OpenFile {
    // Negative when open failed; the destructor then has nothing to close.
    int fd;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Goes by the name alone, in any letter case; the content is not looked at.
bool is_mp4(const fs::path& file)
{
    auto ext = file.extension().string();
    return ext.size() == 4 && ascii_lower(ext) == ".mp4";
}

// Most significant byte first: 00 00 01 00 reads as 256. `count` may be at most 8, the width of
// the result.
std::uint64_t read_be(const unsigned char* bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// `cut` also covers boxes that fit but lack a 'moov'; `read_failed` comes with the errno in
// read_errno.
enum class Boxes { whole, cut, read_failed };

// Walks the top-level boxes: each header gives its size (32 bits, 1 for a
// 64-bit size that follows, 0 for "to the end of the file"). `last` gets
// the type of the last box.
Boxes walk_mp4_boxes(int fd, std::uint64_t size, int& read_errno, std::string* last = nullptr)
{
    // For 1000 bytes, boxes of 24, 200 and 776 move the offset to 24, 224 and 1000, which is whole
    // if one is 'moov'. Were the last to claim 900, it would exceed the 776 left and the file be
    // cut. An empty file skips the loop and is cut as well.
    std::uint64_t offset = 0;
    bool index = false;
    while (offset < size) {
        const std::uint64_t left = size - offset;
        if (left < 8)
            return Boxes::cut;
        std::array<unsigned char, 16> head{};
        // 16 bytes hold either form of header; near the end only what is left is asked for, so a
        // short read means the file shrank.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(16, left));
        const ssize_t got = ::pread(fd, head.data(), want, static_cast<off_t>(offset));
        if (got < 0) {
            read_errno = errno;
            return Boxes::read_failed;
        }
        if (static_cast<std::size_t>(got) < want)
            return Boxes::cut;  // shrank while read
        std::uint64_t box = read_be(head.data(), 4);
        std::uint64_t header = 8;
        if (box == 1) {
            if (left < 16)
                return Boxes::cut;
            box = read_be(head.data() + 8, 8);
            header = 16;
        } else if (box == 0) {
            box = left;
        }
        // The lower bound makes each step move forward, so the loop ends. Comparing with `left`
        // instead of adding to `offset` keeps a huge 64-bit size from overflowing.
        if (box < header || box > left)
            return Boxes::cut;
        const std::string_view type(reinterpret_cast<const char*>(head.data()) + 4, 4);
        if (type == "moov")
            index = true;
        if (last)
            last->assign(type);
        offset += box;
    }
    return index ? Boxes::whole : Boxes::cut;
}

// What a file that stops short says: the disk was full when its folder's
// file system has no room left, else only that it is incomplete.
Error incomplete_error(const fs::path& file)
{
    // Looks at the space as it is now: if some was freed since the write, the file is only called
    // incomplete.
    struct statvfs fs_info{};
    if (::statvfs(folder_of(file).c_str(), &fs_info) == 0 && fs_info.f_bavail == 0)
        return save_error(os_error_text(ENOSPC));
    return save_error("the written file is incomplete.");
}

// True for empty text; its caller passes exactly 32 characters.
bool is_lower_hex(std::string_view text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace

Status check_output_folder(const fs::path& output)
{
    const auto probe = folder_of(output) / (".write-check-" + platform::new_uuid_v4_simple());
    // O_EXCL refuses a name that already exists, so the probe can neither open nor later remove a
    // file that was there before.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return save_error(os_error_text(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

Status check_saved_media(const fs::path& file)
{
    OpenFile opened{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (opened.fd < 0)
        return save_error(os_error_text(errno));
    // Asks the open descriptor, not the path, so the size belongs to the file that is then read.
    struct stat st{};
    if (::fstat(opened.fd, &st) != 0)
        return save_error(os_error_text(errno));
    if (!is_mp4(file)) {
        // One byte is read because opening a file does not show that its data can be read.
        char byte;
        if (st.st_size > 0 && ::pread(opened.fd, &byte, 1, 0) < 0)
            return save_error(os_error_text(errno));
        return {};
    }
    int read_errno = 0;
    switch (walk_mp4_boxes(opened.fd, static_cast<std::uint64_t>(st.st_size), read_errno)) {
    case Boxes::whole:
        return {};
    case Boxes::read_failed:
        return save_error(os_error_text(read_errno));
    case Boxes::cut:
        break;
    }
    return incomplete_error(file);
}

bool holds_finished_download(const fs::path& temp)
{
    if (!is_mp4(temp))
        return false;
    OpenFile opened{::open(temp.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    if (opened.fd < 0 || ::fstat(opened.fd, &st) != 0)
        return false;
    int read_errno = 0;
    std::string last;
    // The walk must stay on the left: it fills `last`. A read error counts as not finished, and
    // read_errno is dropped.
    return walk_mp4_boxes(opened.fd, static_cast<std::uint64_t>(st.st_size), read_errno, &last) == Boxes::whole &&
           last == "mfra";
}

std::optional<fs::path> find_interrupted_temp(const fs::path& output)
{
    // "temp_" + 32 hexadecimal digits + "_" + the output's name.
    const std::string suffix = "_" + file_name_of(output);
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    std::error_code ec;
    // With `ec`, a folder that cannot be opened or read ends the loop instead of throwing.
    for (fs::directory_iterator it(folder_of(output), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length is checked first, so the fixed positions after it exist. For "a.mp4" the
        // suffix "_a.mp4" has 6 characters, so a name must have 43, with the tag at 5 to 36 and
        // the suffix from 37.
        if (name.size() != 5 + 32 + suffix.size() || name.rfind("temp_", 0) != 0 ||
            name.compare(37, std::string::npos, suffix) != 0 || !is_lower_hex(std::string_view(name).substr(5, 32)))
            continue;
        std::error_code type_ec;
        // Does not follow links, so a link with a matching name is passed over, as a folder is.
        if (it->symlink_status(type_ec).type() != fs::file_type::regular)
            continue;
        const auto time = it->last_write_time(type_ec);
        if (type_ec)
            continue;
        // Between equal times the one met first stays.
        if (!newest || time > newest_time) {
            newest = it->path();
            newest_time = time;
        }
    }
    return newest;
}

Status delete_download_files(const fs::path& first, const fs::path& output)
{
    std::vector<std::string> entries;
    for (const auto& path : {first, output, partial_output_path(output)}) {
        struct stat st{};
        // Missing paths and folders are skipped without an error. The check follows links but
        // remove does not: a link to a regular file is itself deleted and its target stays.
        if (!metadata_readable(path, &st) || !S_ISREG(st.st_mode))
            continue;
        std::error_code ec;
        if (!fs::remove(path, ec) && ec)
            entries.push_back(path_text(path) + ": " + io_error_text(ec));
    }
    if (entries.empty())
        return {};
    return Error("download.delete", "Failed to delete downloaded file: " + join(entries, "; "));
}

Status delete_download_output(std::string_view output_text)
{
    // Without this an empty path would lead to "./partial_Mirava Media.mp4", a file in the working
    // directory that belongs to no task.
    if (is_blank(output_text))
        return {};
    fs::path path{std::string(output_text)};
    // Given twice because a task has no separate first file here; once deleted, the second turn
    // finds it missing and skips it.
    return delete_download_files(path, path);
}

namespace {

// Owns the child until it has exited, so the opener can return at once; the exit status is not
// used.
boost::asio::awaitable<void> reap(std::unique_ptr<platform::Child> child) { co_await child->wait(); }

}  // namespace

Status open_folder_in_file_manager(boost::asio::any_io_executor executor,
                                   std::shared_ptr<platform::ChildRegistry> children, runtime::TaskGroup& tasks,
                                   const fs::path& folder)
{
    platform::SpawnOptions options;
    options.program = "xdg-open";
    options.args = {folder.string()};
    auto child = platform::Child::spawn(executor, std::move(children), std::move(options));
    // Covers only a failed start; what xdg-open does afterwards is not reported.
    if (!child)
        return Error("download.open_folder", os_error_text(child.error().value()));
    tasks.spawn(executor, reap(std::move(*child)), "download folder opener");
    return {};
}

}  // namespace mirava::downloads
