#pragma once
// The folder in front of which every path a remote file-manager peer names is
// resolved, and the clean-up those paths go through. Shared by the request
// processor (IQ requests) and the local file server (HTTP bodies).
//
// machine_root is "/" unless the client object's SetMachineRoot replaced it
// (the given text plus "/"); it is set, if at all, before the first request,
// and read without a lock by the login thread and the web servers' workers.

#include <string>

extern std::string machine_root;

// Every "\" becomes "/", every run of separators one "/"; with trailing set a
// "/" is appended to a text that does not end in one (an empty text becomes
// "/"). "." and ".." are left as written: callers refuse them first.
void PathFix(std::string& path, bool trailing);

// True when a component of path, split at "/" and at "\", is exactly "." or
// "..". Such a path is never handed to the file system: it could name the
// root's parent, or the root itself under another spelling.
bool HasDotComponent(const std::string& path);

// True when cleaned (a PathFix result built as machine_root + peer text)
// names the root itself or something below it.
bool IsUnderMachineRoot(const std::string& cleaned);

// True when cleaned names the root itself ("/x/" and "/x" both name "/x/").
bool IsMachineRoot(const std::string& cleaned);
