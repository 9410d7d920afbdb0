// The desktop half of jux's command table: windows, tabs, displays, the clipboard, opening and
// launching, notifications, on-screen text and permissions.
#include "jux/desktop/desktop.h"

namespace ruvo::jux {
namespace {

using std::chrono::milliseconds;
namespace d = desktop;

constexpr Command kDesktop[] = {
    {"window list", "open windows with ids, apps and titles (--json for records)",
     milliseconds(3000), d::RunWindowList},
    {"window text",
     "the text of a window through accessibility: --id=ID [--max-chars=N] [--timeout=MS]",
     milliseconds(35000), d::RunWindowText},
    {"watch window", "one line per change of the focused window or its title [--interval=300ms]",
     milliseconds(0), d::RunWatchWindow},
    {"app list", "running applications with windows and their .desktop entries", milliseconds(5000),
     d::RunAppList},
    {"tab list", "tabs of browser and terminal windows [--kind=browser] [--json]",
     milliseconds(6000), d::RunTabList},
    {"tab read", "a tab's page: --id=ID [--md] [--max-chars=N] [--timeout=MS]", milliseconds(10000),
     d::RunTabRead},
    {"display active", "the number of the monitor holding the focused window", milliseconds(3000),
     d::RunDisplayActive},
    {"display list", "monitors with geometry and focus", milliseconds(3000), d::RunDisplayList},
    {"clipboard paste", "the text on the clipboard", milliseconds(6000), d::RunClipboardPaste},
    {"open", "open a URL or a file with its default application", milliseconds(8000), d::RunOpen},
    {"launch", "start an application by name", milliseconds(8000), d::RunLaunch},
    {"notify", "post a desktop notification: TITLE TEXT", milliseconds(5000), d::RunNotify},
    {"draw text", "show a large label: TEXT [--size=XL] [--duration=5] [--monitor=N] [--detach]",
     milliseconds(70000), d::RunDrawText},
    {"permission check", "whether accessibility and screen capture are granted", milliseconds(8000),
     d::RunPermissionCheck},
    {"permission request", "turn accessibility on: [screen|accessibility]", milliseconds(15000),
     d::RunPermissionRequest},
};

}  // namespace

std::span<const Command> DesktopCommands() { return kDesktop; }

}  // namespace ruvo::jux
