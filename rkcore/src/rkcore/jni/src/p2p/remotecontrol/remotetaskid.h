#pragma once

// The id of one remote-control task, which is also the id of its viewer. The
// hub, the registry and its items, the viewer manager and the viewer carry
// it as this one type. The exported interface hands it to the application as
// a plain int; the client object's services, the request callback and the
// per-task TCP setting (shared with the file tasks) take it unsigned, and it
// is converted where they are called. Signed: an RKP2P item that hands its
// task to a tunnel item negates its id, so that lookups no longer find it.
typedef int RemoteTaskId;
