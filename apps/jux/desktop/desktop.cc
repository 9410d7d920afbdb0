// The desktop half of jux's command table: windows, tabs, displays, the clipboard, opening and
// launching, notifications, on-screen text and permissions.
#include "jux/jux.h"

namespace ruvo::jux {
namespace {

using std::chrono::milliseconds;

int NotYet(const Args&) { return Fail("not available on this desktop yet"); }

constexpr Command kDesktop[] = {
    {"window list", "open windows (--json for records)", milliseconds(3000), NotYet},
};

}  // namespace

std::span<const Command> DesktopCommands() { return kDesktop; }

}  // namespace ruvo::jux
