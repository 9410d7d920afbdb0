// The machine half of jux's command table: power, system facts, disks, files, network,
// Bluetooth, processes, packages, services, fonts, media, appearance, brightness and audio.
#include "jux/machine/machine.h"

namespace ruvo::jux {
namespace {

using std::chrono::milliseconds;
using namespace machine;

int MediaPlay(const Args& a) { return MediaControl(a, "play"); }
int MediaPause(const Args& a) { return MediaControl(a, "pause"); }
int MediaToggle(const Args& a) { return MediaControl(a, "toggle"); }
int MediaNext(const Args& a) { return MediaControl(a, "next"); }
int MediaPrev(const Args& a) { return MediaControl(a, "prev"); }

// Readings answer within a few seconds at most (those that walk every process, and the sound
// server, which may be busy, get a little longer, still within the service's 10 seconds); the load samples the CPU for 200 ms, the file
// search and the public address ask for more (both bounded inside too), and stopping a process
// waits a little for it to end.
constexpr Command kMachine[] = {
    {"battery status", "battery charge and whether it is charging", milliseconds(3000),
     BatteryStatus},
    {"power status", "power source: ac or battery", milliseconds(3000), PowerStatus},
    {"power awake status", "whether something keeps the machine awake", milliseconds(3000),
     PowerAwakeStatus},
    {"system info", "OS, host name, CPU model and hardware facts", milliseconds(3000), SystemInfo},
    {"system memory", "total, used, available RAM and swap", milliseconds(3000), SystemMemory},
    {"system load", "CPU busy % and load averages", milliseconds(3000), SystemLoad},
    {"system uptime", "how long the machine has been up", milliseconds(3000), SystemUptime},
    {"system thermal", "temperatures of the thermal zones and sensors", milliseconds(3000),
     SystemThermal},
    {"disk list", "mounted volumes with total, used and free space", milliseconds(5000), DiskList},
    {"trash size", "items and space in the Trash", milliseconds(8000), TrashSize},
    {"file recent", "recently used documents, newest first", milliseconds(3000), FileRecent},
    {"file search", "NAME: files whose name contains NAME", milliseconds(9000), FileSearch},
    {"font list", "installed font families", milliseconds(5000), FontList},
    {"pkg list", "installed packages and apps", milliseconds(8000), PkgList},
    {"service list", "systemd user and system services", milliseconds(5000), ServiceList},
    {"network status", "interfaces, addresses, the primary connection", milliseconds(3000),
     NetworkStatus},
    {"network wifi", "the Wi-Fi network joined", milliseconds(3000), NetworkWifi},
    {"network vpn status", "active VPN connections", milliseconds(3000), NetworkVpnStatus},
    {"network ports", "listening TCP ports and their processes", milliseconds(8000), NetworkPorts},
    {"network public-ip", "the public address, from the https URL in JUX_PUBLIC_IP_URL",
     milliseconds(7000), NetworkPublicIp},
    {"bluetooth list", "paired Bluetooth devices and whether connected", milliseconds(3000),
     BluetoothList},
    {"process list", "processes (--sort=cpu|mem, --top=N)", milliseconds(8000), ProcessList},
    {"process find", "NAME: processes whose name contains NAME", milliseconds(8000), ProcessFind},
    {"process kill", "PID|NAME: stop your own process(es) of that pid or exact name",
     milliseconds(8000), ProcessKill},
    {"audio volume", "[0-100|+n|-n]: the output volume, or set it", milliseconds(8000),
     AudioVolume},
    {"audio mute", "[on|off|toggle]: whether output is muted, or set it", milliseconds(8000),
     AudioMute},
    {"media now", "the track playing now", milliseconds(3000), MediaNow},
    {"media play", "play the media player", milliseconds(3000), MediaPlay},
    {"media pause", "pause the media player", milliseconds(3000), MediaPause},
    {"media toggle", "play or pause the media player", milliseconds(3000), MediaToggle},
    {"media next", "next track", milliseconds(3000), MediaNext},
    {"media prev", "previous track", milliseconds(3000), MediaPrev},
    {"focus status", "whether do-not-disturb is on", milliseconds(3000), FocusStatus},
    {"appearance dark", "[on|off|toggle]: whether dark mode is on, or set it", milliseconds(3000),
     AppearanceDark},
    {"display brightness", "[0-100|+n|-n]: the backlight level, or set it", milliseconds(3000),
     DisplayBrightness},
    {"obs summary", "what this jux has been asked, counted", milliseconds(3000), ObsSummary},
};

}  // namespace

std::span<const Command> MachineCommands() { return kMachine; }

}  // namespace ruvo::jux
