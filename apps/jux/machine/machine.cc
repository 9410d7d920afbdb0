// The machine half of jux's command table: power, system facts, disks, files, network,
// Bluetooth, processes, packages, services, fonts, media, appearance, brightness and audio.
#include "jux/jux.h"

namespace ruvo::jux {
namespace {

using std::chrono::milliseconds;

int NotYet(const Args&) { return Fail("not available on this machine yet"); }

constexpr Command kMachine[] = {
    {"battery status", "battery charge and whether it is charging", milliseconds(3000), NotYet},
};

}  // namespace

std::span<const Command> MachineCommands() { return kMachine; }

}  // namespace ruvo::jux
