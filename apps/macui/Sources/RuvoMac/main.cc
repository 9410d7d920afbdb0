// Process entry: the command-line tool when started as "ruvo" or with a command-line first
// argument, otherwise the panel app.
#include "apps/server/cmd/libruvo/libruvo.h"
#include "base/process.h"

int main(int argc, char** argv) {
  base::IgnoreSigpipe();
  return RuvoMain(argc, argv);
}
