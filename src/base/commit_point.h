#pragma once

#include <stdexcept>

// The commit point of a writer: just before the one write that makes its change visible to
// the next reader, after every step that can fail. Whoever records the command before it runs
// (the front door's journal) arms a hook here, so that a command still recorded has left
// nothing visible, and one whose change became visible is no longer recorded. Per thread: a
// command and its writer run on the thread that armed the hook.
namespace CommitPoint {

// Returns whether the record is cleared. It must not throw.
using Hook = bool (*)();

// The hook the next reached() calls; replaces one armed before.
void arm(Hook hook);

// Forgets the armed hook, if any.
void disarm();

// Calls the armed hook once and disarms it. False when the hook could not clear the record:
// the writer must then not make its change visible, and throws Missed. True when none is armed.
bool reached();

// A writer stopped at its commit point because the command's record could not be cleared: it
// changed nothing, and the command stays recorded. Not a statement's own error: it reaches
// the caller of the statement as an error that leaves the command recorded.
class Missed : public std::runtime_error {
public:
    Missed();
};

}  // namespace CommitPoint
