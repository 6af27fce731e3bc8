#pragma once
// What a run started that must not outlive it: the compilers it runs and the
// private folders they work in.
//
// Their owners end and remove them in the normal course of things. A run that
// ends without waiting for its owners (cut short after a signal) calls
// `run_children_end`, which kills the processes and removes the folders
// still listed. The list is fixed slots written without allocation, and
// `run_children_end` takes no lock and allocates nothing, so it may run in a
// signal handler or on a thread while another holds the allocator.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

namespace common {

// Starting something the end must find (a process, a folder) is bracketed:
// `run_start_begin` is false once the run is ending (start nothing then), and
// what was started is listed before `run_start_end`. The end waits for the
// brackets in progress, so nothing is started behind its back.
bool run_start_begin();
void run_start_end();
// True from the moment the run started to end: work cut short by it says
// nothing (its failure is the end's doing).
bool run_children_ending();

// Lists a process to kill: `target` > 0 is one process, < 0 the process group
// -target. Returns the slot to pass to `run_child_forget` once the process
// has ended, or -1 when every slot is taken (the process is then not listed).
int run_child_track(pid_t target);
void run_child_forget(int slot);

// Lists a folder (an absolute path) to remove with everything in it. Returns
// the slot to pass to `run_folder_forget` once the owner removed it, or -1
// when the path is too long or every slot is taken.
int run_folder_track(const char* path);
void run_folder_forget(int slot);

// Ends the run's children: from here on nothing more is started, every
// listed process is killed (SIGKILL), those that are this process's children
// are given a moment to go, and every listed folder is removed. For a run
// about to end: what was ended stays ended.
void run_children_end();

// Has a program started with `attributes` begin with SIGINT and SIGTERM
// unblocked, whatever the starting thread blocks: a run hears the two on a
// thread of its own and blocks them everywhere else, and what it starts must
// still end on them. Adds to the flags already set on `attributes`.
void spawn_unblock_end_signals(posix_spawnattr_t* attributes);

}  // namespace common
