/*
 * Writes a JSON script to a temporary file, starts a Python HTTP server on it and reads the port
 * from the child's first line of output, all inside the constructor. url() and requests() then
 * build on that port, the host and the TLS choice, and the destructor drops the child and removes
 * the script. Apart from the server, run_sync lets a plain test body wait for a coroutine.
 */
#pragma once
// The scripted loopback HTTP server of tests/fixtures/http_server.py, run
// as a child process for the life of the object.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.h"
#include "runtime/runtime.h"
#include "support/json.h"

namespace mirava::testing {

// Runs a coroutine on the runtime and waits for its result.
template <class T>
T run_sync(runtime::Runtime& rt, boost::asio::awaitable<T> work)
{
    // get() blocks the calling thread and rethrows what the coroutine threw. Called on the only
    // thread that runs this executor, it would wait for itself.
    return boost::asio::co_spawn(rt.executor(), std::move(work), boost::asio::use_future).get();
}

inline std::string fixtures_dir() { return std::string(MIRAVA_SOURCE_DIR) + "/tests/fixtures"; }

// A server certificate and the CA that signed it (tests/fixtures/make_test_ca.sh).
struct TlsFiles {
    std::string cert;
    std::string key;
    std::string ca;
};

class FixtureServer {
public:
    FixtureServer(runtime::Runtime& rt, const boost::json::value& script, std::string host = "127.0.0.1",
                  std::optional<TlsFiles> tls = std::nullopt)
        : registry_(std::make_shared<platform::ChildRegistry>()), host_(std::move(host)), tls_(std::move(tls))
    {
        char pattern[] = "/tmp/mirava-fixture-XXXXXX.json";
        // The 5 is the length of ".json", which mkstemps keeps while it replaces the X's in place,
        // so pattern holds the real name only after this call.
        int fd = ::mkstemps(pattern, 5);
        script_path_ = pattern;
        auto text = boost::json::serialize(script);
        [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
        ::close(fd);
        platform::SpawnOptions options;
        options.program = "python3";
        options.args = {fixtures_dir() + "/http_server.py", script_path_, "--host", host_, "--lifetime", "300"};
        if (tls_)
            options.args.insert(options.args.end(), {"--tls-cert", tls_->cert, "--tls-key", tls_->key});
        options.stdout_mode = platform::Stdio::piped;
        options.kill_on_drop = true;
        auto child = platform::Child::spawn(rt.executor(), registry_, options);
        if (!child) {
            // This records a failure without ending the test: the object still exists, with a null
            // child_ and port 0.
            ADD_FAILURE() << "cannot start the fixture server: " << child.error().message();
            return;
        }
        child_ = std::move(*child);
        // The first line is the port.
        std::string line;
        char c;
        int out = child_->stdout_pipe()->native_handle();
        while (::read(out, &c, 1) == 1 && c != '\n')
            line += c;
        // A child that ends without printing leaves the line empty, which std::stoi would throw
        // on, so it becomes 0 and is reported below.
        port_ = line.empty() ? 0 : std::stoi(line);
        if (port_ == 0)
            ADD_FAILURE() << "the fixture server printed no port";
    }
    ~FixtureServer()
    {
        child_.reset();
        ::unlink(script_path_.c_str());
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const
    {
        return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + path;
    }

    // Every request the server has seen: [{"method","path","headers"}].
    boost::json::array requests() const
    {
        std::string body;
        CURL* curl = curl_easy_init();
        auto u = url("/__requests");
        curl_easy_setopt(curl, CURLOPT_URL, u.c_str());
        if (tls_)
            curl_easy_setopt(curl, CURLOPT_CAINFO, tls_->ca.c_str());
        // The + turns the lambda into the plain function pointer that a variadic call needs.
        // Returning less than s * n would make curl abort the transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                         +[](char* d, size_t s, size_t n, void* out) {
                             static_cast<std::string*>(out)->append(d, s * n);
                             return s * n;
                         });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        auto seen = parse_json(body);
        // A failed transfer with no body parses to null and also ends as an empty array.
        return seen.is_array() ? std::move(seen.get_array()) : boost::json::array();
    }

    // The header values a request carried, by name (case-insensitive).
    static std::string header(const boost::json::value& request, std::string name)
    {
        auto lower = [](std::string s) {
            for (char& ch : s)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return s;
        };
        // The first match wins, and a missing name gives "".
        for (const auto& h : request.at("headers").as_array())
            if (lower(std::string(h.at(0).as_string())) == lower(name))
                return std::string(h.at(1).as_string());
        return {};
    }

private:
    std::shared_ptr<platform::ChildRegistry> registry_;
    std::unique_ptr<platform::Child> child_;
    std::string host_;
    // When set, it switches the server's arguments, the URL scheme and the CA together.
    std::optional<TlsFiles> tls_;
    std::string script_path_;
    int port_ = 0;
};

}  // namespace mirava::testing
