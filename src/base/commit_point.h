#pragma once

// The commit point of a writer: just before the one write that makes its change visible to
// the next reader, after every step that can fail. Whoever records the command before it runs
// (the front door's journal) arms a hook here, so that a command still recorded has left
// nothing visible, and one whose change became visible is no longer recorded. Per thread: a
// command and its writer run on the thread that armed the hook.
namespace CommitPoint {

using Hook = void (*)();

// The hook the next reached() calls; replaces one armed before.
void arm(Hook hook);

// Forgets the armed hook, if any.
void disarm();

// Calls the armed hook once and disarms it; nothing when none is armed. The hook must not
// throw: the write that follows goes on whatever it did.
void reached();

}  // namespace CommitPoint
