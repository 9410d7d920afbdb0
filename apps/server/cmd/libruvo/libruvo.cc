// The library's exported entry points: the in-process service's lifecycle, the command-line
// tool and the version text.
#include "apps/server/cmd/libruvo/libruvo.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "cli/cli.h"
#include "daemon/daemon.h"
#include "version/version.h"

namespace {

// The running service: set by RuvoStart, cleared only by RuvoStop.
struct Service {
  base::CancelFunc cancel;
  std::shared_ptr<base::Signal> done;  // fired when daemon::Run has returned
  std::thread task;
};

std::mutex mu;
// Guarded by mu. A raw pointer on purpose: a service the host never stops ends with the process,
// and no static destructor may meet its still-running thread.
Service* service = nullptr;

void RunService(base::Context ctx, std::shared_ptr<base::Signal> done) {
  try {
    auto ran = ruvo::daemon::Run(ctx);
    if (!ran) base::Logf("ruvod: {}", ran.error().message());
  } catch (const std::exception& e) {
    base::Logf("ruvod panic: {}", e.what());
  } catch (...) {
    base::Logf("ruvod panic: unknown exception");
  }
  done->Notify();
}

}  // namespace

extern "C" {

int RuvoStart(const char* home) {
  std::lock_guard lock(mu);
  if (service) return 1;
  if (home != nullptr && *home != '\0') ::setenv("RUVO_HOME", home, 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  service = new Service();
  service->cancel = cancel;
  service->done = std::make_shared<base::Signal>();
  auto task = base::StartThread(RunService, ctx, service->done);
  if (task) {
    service->task = std::move(*task);
  } else {
    // As a service whose run failed at once: logged, and started until RuvoStop.
    base::Logf("ruvod: {}", task.error().message());
    service->done->Notify();
  }
  return 0;
}

void RuvoStop(void) {
  std::unique_ptr<Service> stopping;
  {
    std::lock_guard lock(mu);
    stopping.reset(service);
    service = nullptr;
  }
  if (!stopping) return;
  stopping->cancel();
  stopping->done->Wait();
  if (stopping->task.joinable()) stopping->task.join();
}

int RuvoMain(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) args.emplace_back(argv != nullptr && argv[i] ? argv[i] : "");
  if (!args.empty()) args.erase(args.begin());
  return ruvo::cli::Main(args);
}

char* RuvoVersion(void) {
  const auto& v = ruvo::version::Version;
  char* out = static_cast<char*>(std::malloc(v.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, v.data(), v.size());
  out[v.size()] = '\0';
  return out;
}
}
