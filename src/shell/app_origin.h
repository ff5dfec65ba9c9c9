#pragma once
// The application's origin: the embedded pages served on the application's
// own URI scheme, in a WebKit context that belongs to the shell alone, so
// that nothing else in the process which uses WebKit's default context gets
// the pages or the scheme's security settings.
#include <span>
#include <string>

#include "shell/embedded_assets.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitNetworkSession WebKitNetworkSession;

namespace mirava::shell {

class AppOrigin {
public:
    // The table `assets` points into outlives every web view of the origin.
    // The folders are where the web views keep their data; both empty:
    // nothing is kept.
    AppOrigin(std::span<const EmbeddedAsset> assets, const std::string& data_dir, const std::string& cache_dir);
    ~AppOrigin();
    AppOrigin(const AppOrigin&) = delete;
    AppOrigin& operator=(const AppOrigin&) = delete;

    // For every web view of the shell.
    WebKitWebContext* context() const { return context_; }
    WebKitNetworkSession* session() const { return session_; }

private:
    WebKitWebContext* context_ = nullptr;
    WebKitNetworkSession* session_ = nullptr;
};

}  // namespace mirava::shell
