// devsim's live view of a run on stderr. On a terminal one progress bar is
// redrawn in place with what the device program is doing (verifying the
// package, waiting in one of its fixed pauses, writing mtdN); elsewhere (a
// pipe, a file, CI logs) only the progress values that reach a new step of
// 10 % are printed, one line each. State broadcasts and failure IDs are lines
// of their own in both.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/device.h"

namespace devsim {

// What the device program is doing, as the live view names it.
struct Phase {
    bool paused = false;  // sleeping in one of its fixed pauses
    int pause_number = 0;     // which of its pauses this is, from 1 (0: not known)
    double pause_s = 0;       // the pause's length as the program asked (0: not known)
    double pause_left_s = 0;  // what remains of it
    int writing = -1;     // the mtdN of the flash call last seen, -1 for none
};

class LiveView {
public:
    // terminal: redraw in place (the stream is a terminal).
    LiveView(FILE *out, bool terminal) : out_(out), terminal_(terminal) {}
    // One more UI or state message as uimon recorded it.
    void message(const sim::UiMessage &m);
    // The phase and the seconds since the start, at a poll.
    void update(const Phase &phase, double elapsed_s);
    // A line of its own (the bar is drawn again below it).
    void line(const std::string &text);
    // Ends the bar's line.
    void finish();

    // The text of the bar's line (without devsim's prefix) for a terminal
    // of columns columns (0: as wide as it needs), for the tests too: it
    // never fills the last column, so that the terminal never wraps it.
    std::string bar_text(int columns = 0) const;

private:
    void draw();

    FILE *out_;
    bool terminal_;
    bool drawn_ = false;
    int percent_ = -1;     // the last progress value, -1 before the first
    int printed_ = -1;     // the last value printed without a terminal
    Phase phase_;
    double elapsed_ = 0;
};

// The host PID of the process that has pid inner_pid inside the PID
// namespace of the process host_init (0 when there is none).
pid_t host_pid_of(pid_t host_init, pid_t inner_pid);

// Whether the process pid sleeps in nanosleep or clock_nanosleep now.
bool sleeping_in_pause(pid_t pid);

// The seconds that the process pid asked its current nanosleep or relative
// clock_nanosleep to sleep (read from its memory); 0 when it does not sleep
// so or the request cannot be read.
double requested_pause(pid_t pid);

// The mtdN of the last erase or write line of the operation log lines, -1
// for none.
int last_flash_partition(const std::vector<std::string> &ops);

}  // namespace devsim
