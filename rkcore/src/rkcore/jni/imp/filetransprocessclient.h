#pragma once

// The file-transfer client of the process: the client object
// (g_lpJNIXmppClient) as peer file transfer sees it; every call does nothing
// (GetMyJID -1) while there is none. Registered as the default by the
// exported Init.

class FileTransClient;

FileTransClient* ProcessFileTransClient();
