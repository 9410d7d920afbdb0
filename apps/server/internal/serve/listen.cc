// The loopback TCP listener, its routes and the bearer check.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "api/datahome.h"
#include "base/http_router.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/url.h"
#include "serve/serve.h"

namespace ruvo::serve {

namespace {

// Covers the reading of a request's headers alone. Serve sets no limit on the body or the answer,
// so a long streamed answer is not cut by it.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kGrace = std::chrono::seconds(5);

}  // namespace

// The form is checked before allowRemote is looked at, so a malformed address fails even when
// remote ones are allowed. The host is compared as written and no name is looked up: "localhost"
// passes, "LOCALHOST" does not, and an empty host (":7878") is refused.
base::Result<void> CheckAddr(std::string_view addr, bool allowRemote) {
  auto split = base::url::SplitHostPort(addr);
  if (!split) {
    return base::Fail(base::Wrapf(split.error(), "serve: bad addr {}: {}", base::Quote(addr),
                                  split.error().message()));
  }
  if (allowRemote) return {};
  const std::string& host = split->first;
  if (host == "localhost" || base::url::IsLoopbackIP(host)) return {};
  return base::Failf("serve: refusing non-loopback addr {} (set AllowRemote to expose)",
                     base::Quote(addr));
}

// The returned handler owns both the token and `next`. On a mismatch it answers 401 itself and
// `next` does not run.
base::http::Handler RequireBearer(std::string token, base::http::Handler next) {
  return [token = std::move(token), next = std::move(next)](base::http::ResponseWriter& w,
                                                            base::http::ServerRequest& r) {
    if (api::HasBearer(r.header().Get("Authorization"), token)) {
      next(w, r);
      return;
    }
    w.header().Set("WWW-Authenticate", "Bearer");
    writeOAIError(w, 401, "invalid or missing bearer token", "authentication_error");
  };
}

// The bearer check wraps the whole mux, so a caller without the token gets 401 for an unknown path
// too, and 404 shows only to one who has it. The lambda's shared pointer keeps the mux alive as
// long as the handler.
base::http::Handler NewHandler(const Deps& deps, const std::string& token) {
  auto mux = std::make_shared<base::http::ServeMux>();
  (void)mux->Handle("/mcp", NewMCPHTTPHandler(deps));
  (void)mux->Handle("/v1/", NewOpenAIHandler(deps));
  return RequireBearer(token, [mux](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    mux->ServeHTTP(w, r);
  });
}

// Both checks come before the bind, so refused options open no port.
base::Result<std::unique_ptr<base::http::Listener>> Listen(const Options& opts) {
  const std::string addr = opts.Addr.empty() ? kDefaultAddr : opts.Addr;
  if (auto ok = CheckAddr(addr, opts.AllowRemote); !ok) return base::Fail(ok.error());
  if (opts.Token.empty()) return base::Failf("serve: a bearer token is required");
  return base::http::ListenTCP(addr);
}

// Runs the address checks again to choose the wording; `cause` matters only once they pass. The
// port-in-use case is recognised by the error's text, so that text and the search string must stay
// the same.
std::string OffReason(std::string_view addr, const base::Error& cause) {
  constexpr std::string_view kOff =
      "the settings page, MCP over HTTP and the OpenAI-compatible endpoint are off: ";
  std::string why(kOff);
  auto split = base::url::SplitHostPort(addr);
  if (!split) {
    why += fmt::format(
        "RUVO_SERVE_ADDR {} is not a host and a port; set it to a loopback address such as "
        "127.0.0.1:7878, or to off",
        base::Quote(addr));
  } else if (!CheckAddr(addr, false)) {
    why += fmt::format(
        "RUVO_SERVE_ADDR {} is not a loopback address, and they listen only on this machine; "
        "set it to 127.0.0.1:{}, localhost:{} or [::1]:{}, or to off",
        base::Quote(addr), split->second, split->second, split->second);
  } else if (cause.message().find("address already in use") != std::string::npos) {
    why += fmt::format(
        "{} is in use (another Ruvo service, or another program, listens there); start this one "
        "with RUVO_SERVE_ADDR set to a free loopback address (for example 127.0.0.1:7879) or to "
        "off",
        addr);
  } else {
    why += cause.message();
  }
  return why;
}

base::Result<void> Serve(const base::Context& ctx, base::http::Listener& listener,
                         const Options& opts, const Deps& deps) {
  base::http::Handler handler = NewHandler(deps, opts.Token);
  // Declared outside the block so that the mux lives until Serve returns.
  std::shared_ptr<base::http::ServeMux> outer;
  if (opts.Settings) {
    // The settings page makes its own checks; everything else passes the bearer check.
    outer = std::make_shared<base::http::ServeMux>();
    (void)outer->Handle("/settings", opts.Settings);
    (void)outer->Handle("/settings/", opts.Settings);
    (void)outer->Handle("/", handler);
    // Must follow the "/" route, which took a copy of the bearer-checked handler; the other way
    // round the mux would route to itself.
    handler = outer->AsHandler();
  }
  base::http::ServerOptions options;
  options.read_header_timeout = kHeaderTimeout;
  base::http::Server server(handler, options);

  // The watcher: when the context ends, stop accepting and give the requests in progress up to
  // the grace period; it also ends when serving stops by itself.
  base::Signal serving_ended;
  auto watcher = base::StartThread([&] {
    // True means serving ended first and there is nothing to shut down.
    if (serving_ended.Wait(ctx)) return;
    // Built on a fresh context: `ctx` has already ended, so a timeout derived from it would leave
    // no grace at all.
    auto [grace, cancel] = base::WithTimeout(base::Context::Background(), kGrace);
    (void)server.Shutdown(grace);
    cancel();
  });
  // Without the watcher nothing would stop the server: do not serve at all.
  if (!watcher) return base::Fail(base::Prefix("serve", watcher.error()));
  base::Error served = server.Serve(listener);
  // Wakes the watcher when serving failed while `ctx` is still live; without it the join would
  // hang. The join must come before returning, since the watcher uses this function's locals by
  // reference and may still be waiting for requests in progress.
  serving_ended.Notify();
  watcher->join();
  // The result of a shutdown that was asked for, hence success.
  if (base::Is(served, base::http::kServerClosed)) return {};
  return base::Fail(served);
}

// Owns the listener for the whole of Serve, so the port is given back on each way out, a failed
// start included.
base::Result<void> ListenAndServe(const base::Context& ctx, const Options& opts, const Deps& deps) {
  auto listener = Listen(opts);
  if (!listener) return base::Fail(listener.error());
  return Serve(ctx, **listener, opts, deps);
}

}  // namespace ruvo::serve
