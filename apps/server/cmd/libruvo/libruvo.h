// The service library's exported entry points, callable from any thread of the host process.
#ifndef RUVO_CMD_LIBRUVO_LIBRUVO_H_
#define RUVO_CMD_LIBRUVO_LIBRUVO_H_

extern "C" {

// Starts the service in this process. 0: started; 1: started before and not stopped since.
int RuvoStart(const char* home);
// Stops the service started by RuvoStart and waits until it has ended. A second call does nothing.
void RuvoStop(void);
// Runs the command-line tool with the process arguments; returns its exit status.
int RuvoMain(int argc, char** argv);
// A new NUL-terminated copy of the version text; the caller releases it with free().
char* RuvoVersion(void);

}

#endif  // RUVO_CMD_LIBRUVO_LIBRUVO_H_
