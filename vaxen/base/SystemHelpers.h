#pragma once
// Small process and file helpers of the engine. The application uses most of them at start-up and
// exit; the recovery controllers ask HomeFolderOfRealUser for the default trash home.

#include <cstdint>
#include <string>

// Raises the core-file and stack limits as far as the hard limits allow and logs
// "process[<name>:<pid>] started".
void LogProcessStarted();
// Logs "process[<pid>] existed".
void LogProcessExited();
// For SIGILL, SIGABRT, SIGBUS and SIGSEGV: restore the default handlers, print the call stack (at most
// 128 frames) on standard output, and let the signal take its default course.
void InstallCrashHandler();

// The home folder of the process's real user id, from the user database; empty when it has none.
std::string HomeFolderOfRealUser();

// Size of a file through stat; 0 for a missing or empty file.
uint64_t GetFileSizeOf(const char* path);
// Copies a file, a symbolic link (as a link) or a folder with everything in it, keeping mode, owner
// (where allowed) and access and modification times. The destination must not exist: nothing is
// overwritten and no link at the destination is followed. False on any failure.
bool CopyFileWithMetadata(const char* from, const char* to);
