// Running a program with administrator rights and learning how it ended:
// the virtual cable's installer asks for the elevation prompt, and the
// screen is told whether the install went through.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel {

// How an elevated run ended: the program's exit code, or the text of why it
// never ran ("<message> (os error N)"; a declined prompt on Windows reads
// "The operation was canceled by the user. (os error 1223)").
using ElevatedEnded = std::function<void(Result<int> exit_code)>;

// Looks `program` up (a bare name on PATH, anything with a path separator
// as it is) and fails at once, with nothing started, when it is found
// nowhere. Otherwise returns at once, before any prompt is answered: the
// prompt (Windows: ShellExecuteExW with the verb "runas"), the run and the
// wait for it happen on a detached thread of their own, which calls `ended`
// exactly once and then ends. `ended` must not throw and may outlive the
// caller's objects, so it should hold only what it owns (a copied
// EventSink). The program's standard streams are not ours.
//
// On POSIX, where nothing asks for elevation and only the tests call it,
// the program runs as this user.
Status start_elevated(const std::string& program, const std::vector<std::string>& args,
                      ElevatedEnded ended);

}  // namespace quorvel
