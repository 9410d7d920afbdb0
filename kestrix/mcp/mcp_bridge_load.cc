// The MCP loader: connects the configured servers in parallel and gathers their tools.
#include <set>
#include <thread>
#include <utility>

#include "base/sync.h"
#include "base/text.h"
#include "kestrix/mcp/mcp_bridge.h"
#include "kestrix/types/internal.h"

namespace kestrix {
namespace {

using ClientPtr = std::shared_ptr<mcp::Client>;

// The client options of one server: the elicitation bridge when the host can answer.
mcp::Client::Options elicitationOptions(const WaitForFunc& waitFor) {
  mcp::Client::Options options;
  // Without a host function the elicit option stays unset. The lambda keeps its own copy of
  // waitFor, because the client lives on in the McpSource and a server may ask long after the
  // loader's options are gone.
  if (waitFor) {
    options.elicit = [waitFor](const base::Context& /*ctx*/,
                               const Json& params) -> base::Result<Json> {
      auto answer = waitFor(ElicitationToRequest(params));
      // A host that fails to answer gives an error here, not a cancel result; only a real Answer
      // is turned into an elicitation action.
      if (!answer) return base::Fail(answer.error());
      return AnswerToElicitResult(*answer);
    };
  }
  return options;
}

// Runs the handshake under a limit of its own inside ctx, so whichever ends first stops it. A
// client whose handshake fails is left open here; closing it is up to the caller.
base::Result<void> initClient(const base::Context& ctx, mcp::Client& client,
                              std::chrono::milliseconds timeout) {
  auto [c, cancel] = base::WithTimeout(ctx, timeout);
  auto init = client.Initialize(c);
  cancel();
  if (!init) return base::Fail(init.error());
  return {};
}

// The listing gets a fresh limit, not what the handshake left over: with a timeout of 2000 ms a
// server may spend up to 2 s on each.
base::Result<std::vector<mcp::Tool>> listTools(const base::Context& ctx, mcp::Client& client,
                                               std::chrono::milliseconds timeout) {
  auto [c, cancel] = base::WithTimeout(ctx, timeout);
  auto tools = client.ListTools(c);
  cancel();
  return tools;
}

// A started and initialized client over streamable HTTP, or over the legacy SSE transport when
// the server turns the streamable handshake down with a 4xx status.
base::Result<ClientPtr> newRemoteClient(const base::Context& ctx, const WaitForFunc& waitFor,
                                        const ServerConfig& server) {
  auto expanded = ExpandEnvHeaders(server.Headers);
  std::map<std::string, std::string> headers = expanded.value_or(std::map<std::string, std::string>{});
  const auto timeout = server.timeout();

  // Every path that goes on to SSE sets this first (transport not created, start failed, handshake
  // answered with a 4xx), so the messages below can dereference it.
  std::optional<base::Error> streamableErr;
  auto streamable = mcp::NewStreamableTransport(server.URL, headers);
  if (!streamable) {
    streamableErr = streamable.error();
  } else {
    auto client = std::make_shared<mcp::Client>(std::move(*streamable), elicitationOptions(waitFor));
    auto [c, cancel] = base::WithTimeout(ctx, timeout);
    auto started = client->Start(c);
    cancel();
    if (!started) {
      client->Close();
      streamableErr = started.error();
    } else {
      auto init = initClient(ctx, *client, timeout);
      if (init) return client;
      client->Close();
      // A 404 goes on to SSE, while a 500, like any error whose status lies outside 400 to 499,
      // ends the attempt with the handshake's own error.
      int status = mcp::HTTPStatusOf(init.error());
      // Only a server that refuses the streamable transport itself is tried over SSE; any
      // other handshake failure is this server's answer.
      if (status < 400 || status > 499) return base::Fail(init.error());
      streamableErr = init.error();
    }
  }

  auto sse = mcp::NewSSETransport(server.URL, headers, timeout);
  if (!sse) {
    // The message carries both reasons, the streamable one first; the SSE error alone would hide
    // why the fallback was tried at all.
    return base::Fail(base::Wrap(sse.error(), "streamable-http failed (" +
                                                  streamableErr->message() +
                                                  ") and sse setup failed: " +
                                                  sse.error().message()));
  }
  auto client = std::make_shared<mcp::Client>(std::move(*sse), elicitationOptions(waitFor));
  if (auto started = client->Start(ctx); !started) {
    client->Close();
    return base::Fail(base::Wrap(started.error(), "streamable-http failed (" +
                                                      streamableErr->message() +
                                                      ") and sse start failed: " +
                                                      started.error().message()));
  }
  // Once SSE has started, its handshake error is returned alone, without the streamable reason.
  if (auto init = initClient(ctx, *client, timeout); !init) {
    client->Close();
    return base::Fail(init.error());
  }
  return client;
}

// Hands back a client that is started and initialized. Each failure after a client was made closes
// it before returning, so the caller has nothing to clean up.
base::Result<ClientPtr> connectServer(const base::Context& ctx, const std::string& name,
                                      const WaitForFunc& waitFor, const ServerConfig& server) {
  const auto timeout = server.timeout();
  if (server.isRemote()) return newRemoteClient(ctx, waitFor, server);
  // Must come before the split below, which reads Command[0] and begin() + 1.
  if (server.Command.empty()) {
    return base::Fail(base::Error("local server " + base::Quote(name) + " has no command"));
  }
  // Environment replaces Env as a whole. The two are not merged, so with both present a variable
  // named only in Env is not passed on.
  const auto& extra = server.Environment ? server.Environment : server.Env;
  mcp::StdioOptions stdio;
  // The first element is the program and the rest its arguments: {"/bin/sh", "x.sh"} runs /bin/sh
  // with the single argument x.sh.
  stdio.program = server.Command[0];
  stdio.args.assign(server.Command.begin() + 1, server.Command.end());
  if (extra) {
    for (const auto& [k, v] : *extra) stdio.env.push_back(k + "=" + v);
  }
  stdio.dir = server.Cwd;
  auto client = std::make_shared<mcp::Client>(mcp::NewStdioTransport(std::move(stdio)),
                                              elicitationOptions(waitFor));
  // The child lives as long as the connection, not as long as this load.
  if (auto started = client->Start(base::Context::Background()); !started) {
    client->Close();
    return base::Fail(base::Prefix("failed to start stdio transport", started.error()));
  }
  // Unlike the start above, the handshake is bound to ctx, so ending the load also ends the wait
  // for a child that does not answer.
  if (auto init = initClient(ctx, *client, timeout); !init) {
    client->Close();
    return base::Fail(init.error());
  }
  return client;
}

}  // namespace

McpSource::~McpSource() { Close(); }

void McpSource::Close() {
  std::map<std::string, Conn> servers;
  {
    // The map is emptied under the lock but the clients are closed outside it, so a slow close
    // does not block other users of mu_. A second call swaps out an empty map and does nothing.
    std::lock_guard lock(mu_);
    servers.swap(servers_);
  }
  for (auto& [name, conn] : servers) conn.client->Close();
}

base::Result<std::shared_ptr<McpSource>> LoadMcpWithContext(const base::Context& ctx,
                                                           const McpConfigValue& config,
                                                           WaitForFunc waitFor) {
  return LoadMcpWithOptions(ctx, config, McpLoadOptions{.WaitFor = std::move(waitFor), .OnServer = {}});
}

base::Result<std::shared_ptr<McpSource>> LoadMcpWithOptions(const base::Context& ctx,
                                                           const McpConfigValue& config,
                                                           McpLoadOptions options) {
  auto parsed = ParseMcpConfig(config);
  if (!parsed) return base::Fail(parsed.error());

  auto source = std::make_shared<McpSource>();
  std::mutex reportMu;
  // Serialises OnServer across the loading tasks. It is called after source->mu_ is released, so a
  // slow callback delays other reports but not the entries other tasks make in the source.
  auto report = [&](const McpServerResult& result) {
    if (!options.OnServer) return;
    std::lock_guard lock(reportMu);
    options.OnServer(result);
  };

  std::vector<std::thread> tasks;
  for (const auto& [name, server] : *parsed) {
    if (!server.isEnabled()) {
      {
        // Needed even on the loading thread: tasks started for earlier servers may be writing
        // Status at this moment.
        std::lock_guard lock(source->mu_);
        source->Status[name] = "disabled";
      }
      report(McpServerResult{.Name = name, .Status = "disabled", .Tools = {}, .Err = {}});
      continue;
    }
    // Shared by the task and by the loading thread when the task cannot start. `what` brings its
    // own leading space and colon, as in MCP server "x" + " failed: " + reason.
    auto fail = [&, name = name](const base::Error& err, const char* what) {
      {
        std::lock_guard lock(source->mu_);
        source->Status[name] = "failed";
      }
      internal::Warn("MCP server " + base::Quote(name) + what + err.message());
      report(McpServerResult{.Name = name, .Status = "failed", .Tools = {}, .Err = err});
    };
    // fail, name and server are copied because they belong to one pass of the loop. ctx, options
    // and source are used by reference, which holds only because every task is joined before this
    // function returns.
    auto task = base::StartThread([&, fail, name = name, server = server] {
      auto client = connectServer(ctx, name, options.WaitFor, server);
      if (!client) return fail(client.error(), " failed: ");
      auto listed = listTools(ctx, **client, server.timeout());
      if (!listed) {
        (*client)->Close();
        return fail(listed.error(), " list tools failed: ");
      }
      std::vector<std::string> names;
      for (const auto& t : *listed) names.push_back(t.name);
      // The filter sees the names as the server listed them, not the sanitised names convertTool
      // builds. Walking *listed afterwards keeps the server's order, whatever order the filter
      // returns.
      std::vector<std::string> kept = applyToolsFilter(name, names, server.Tools);
      std::set<std::string> keep(kept.begin(), kept.end());
      // One router serves all tools of this server, since they share one connection and its
      // notifications.
      auto router = progressRouter::New(**client);
      std::vector<Tool> tools;
      for (const auto& def : *listed) {
        if (keep.contains(def.name)) {
          tools.push_back(convertTool(name, *client, server.timeout(), router, def));
        }
      }
      {
        // Adding the whole block under one lock keeps a server's tools together; the blocks
        // themselves follow the order in which servers finish. The servers_ entry is what lets
        // Close reach this client.
        std::lock_guard lock(source->mu_);
        source->Tools.insert(source->Tools.end(), tools.begin(), tools.end());
        source->servers_[name] = McpSource::Conn{*client, server.timeout()};
        source->Status[name] = "connected";
      }
      report(McpServerResult{.Name = name, .Status = "connected", .Tools = tools, .Err = {}});
    });
    // A server whose task cannot start fails alone, like one that cannot be reached.
    if (!task) {
      fail(task.error(), " failed: ");
      continue;
    }
    tasks.push_back(std::move(*task));
  }
  // After the joins no task touches source any more, so it can be read and returned without the
  // lock.
  for (auto& t : tasks) t.join();

  // An ended context fails the load even if every server had connected by then. OnServer may
  // already have reported some of them as connected.
  if (ctx.Done()) {
    source->Close();
    return base::Fail(ctx.Err().value_or(base::kCanceled));
  }
  return source;
}

}  // namespace kestrix
