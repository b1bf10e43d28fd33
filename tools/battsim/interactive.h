// `battsim interactive`: the handheld at a prompt. Each line is one of the script
// language's actions, applied at the current virtual time, or a command of the prompt:
//
//     run <duration>   advance virtual time (the driver runs; a step per poll)
//     status           the driver's status and the board's truth, in full
//     history          the driver's battery history file as a table
//     save FILE        what was typed, as a script that replays it (battsim --script FILE)
//     help             the commands and the actions
//     quit             leave (so does the end of the input)
//
// A status line before each prompt shows the virtual time, the power source, the charge
// and the LEDs. On a terminal the prompt edits lines with GNU Readline: a history of the
// lines typed (the arrow keys) and completion of commands, actions and their words (Tab).
// From a pipe or a file the lines are read as they come, without a prompt; there a line
// that is not understood ends the session with exit code 2 and its line number, while at
// a terminal it is answered and the prompt comes back.
#pragma once

#include <string>
#include <vector>

#include "settings.h"

namespace battsim {

struct InteractiveOptions {
    unsigned long zones = 0x1;                 // the driver's debug zones
    bool debugToStderr = false;                // the driver's debug output on standard error
    std::vector<RegistrySetting> settings;     // --set, before the driver starts
    double initialSocPercent = 50.0;
};

// The exit code: 0 after quit or the end of the input, 1 when the driver did not load,
// 2 for a line not understood from a pipe or a file, 3 when `save` could not write.
int RunInteractive(const InteractiveOptions& options);

// The words Tab completes after `prefix` (the line so far, up to the word being typed).
std::vector<std::string> CompletionWords(const std::string& lineBefore);

}  // namespace battsim
