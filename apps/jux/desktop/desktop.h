// The commands of jux's desktop half, one function per command line, each defined in the file of
// its subject (windows.cc, clipboard.cc, launch.cc, draw.cc, atspi.cc, permission.cc) and listed
// in the table of desktop.cc.
#pragma once

#include "jux/jux.h"

namespace ruvo::jux::desktop {

int RunWindowList(const Args& args);      // window list [--json]
int RunWatchWindow(const Args& args);     // watch window [--interval=300ms]
int RunAppList(const Args& args);         // app list [--running]
int RunDisplayActive(const Args& args);   // display active
int RunDisplayList(const Args& args);     // display list
int RunClipboardPaste(const Args& args);  // clipboard paste
int RunOpen(const Args& args);            // open URL|PATH
int RunLaunch(const Args& args);          // launch NAME
int RunNotify(const Args& args);          // notify TITLE TEXT
int RunDrawText(
    const Args& args);  // draw text TEXT [--size --weight --position --duration --monitor --detach]
int RunWindowText(
    const Args& args);             // window text --id=ID [--plain] [--max-chars=N] [--timeout=MS]
int RunTabList(const Args& args);  // tab list [--kind=browser] [--json]
int RunTabRead(const Args& args);  // tab read --id=ID [--md] [--max-chars=N] [--timeout=MS]
int RunPermissionCheck(const Args& args);    // permission check
int RunPermissionRequest(const Args& args);  // permission request [screen|accessibility]

}  // namespace ruvo::jux::desktop
