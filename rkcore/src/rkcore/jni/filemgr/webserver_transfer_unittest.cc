// ctest-labels: threads realpeer
// Whole-file downloads and uploads through a handler that calls mg_send_file
// and mg_recv_file, as the file server does, driven by curl, wget and raw
// sockets.

#include "rkcore/src/rkcore/jni/filemgr/webserver.h"

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/tool_testutil.h"
#include "talk/placefile/placefile_testutil.h"
#include "testsupport/latch.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace webserver {
namespace {

// "/get?<encoded path>" sends the file, "/put?<encoded path>" stores the
// body; the path is handed over still encoded, as the file server does.
class FileServer {
 public:
  bool Start(std::vector<std::string> options = {}) {
    server.handler = [](mg_event event, mg_connection* conn,
                        const mg_request_info* ri) -> void* {
      if (event != MG_EV_NEW_REQUEST || ri->query == nullptr) return nullptr;
      if (strcmp(ri->uri, "/get") == 0) {
        mg_send_file(conn, ri->query);
      } else if (strcmp(ri->uri, "/put") == 0) {
        mg_recv_file(conn, ri->query);
      } else {
        return nullptr;
      }
      return conn;
    };
    return server.Start(options);
  }
  std::string Url(const std::string& route, const std::string& path) {
    char encoded[4096];
    url_encode(path.c_str(), encoded, sizeof(encoded));
    return "http://127.0.0.1:" + std::to_string(server.port()) + route + "?" +
           encoded;
  }
  std::string Raw(const std::string& method, const std::string& route,
                  const std::string& path, const std::string& headers,
                  const std::string& body = "") {
    char encoded[4096];
    url_encode(path.c_str(), encoded, sizeof(encoded));
    return Exchange(server.port(), method + " " + route + "?" + encoded +
                                       " HTTP/1.1\r\nConnection: close\r\n" +
                                       headers + "\r\n" + body);
  }
  TestServer server;
};

// The file reply: validators, ranges (with the ends of the file cut or
// refused), HEAD and the download name.
TEST(WebServerDownload, RangesAndHead) {
  rktest::TempFolder dir("rk_ws_dl");
  std::string data = talk_base::TestBytes(7, 1000);
  std::string path = dir.path() + "f.bin";
  ASSERT_TRUE(WriteFile(path, data));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  char etag[64];
  snprintf(etag, sizeof(etag), "\"%lx.%lx\"",
           static_cast<unsigned long>(st.st_mtime), 1000ul);

  FileServer fs;
  ASSERT_TRUE(fs.Start());
  struct Case {
    const char* method;
    const char* range;  // Range header value, or null
    int status;
    const char* content_range;  // "" for none
    size_t first;
    size_t length;  // body bytes
  } cases[] = {
      {"GET", nullptr, 200, "", 0, 1000},
      {"HEAD", nullptr, 200, "", 0, 0},
      {"GET", "bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
      {"GET", "bytes=100-", 206, "bytes 100-999/1000", 100, 900},
      {"GET", "bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
      {"GET", "bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"GET", "items=1-2", 200, "", 0, 1000},  // not a byte range: ignored
      {"GET", "bytes=1000-", 416, "bytes */1000", 0, 0},
      {"GET", "bytes=200-100", 416, "bytes */1000", 0, 0},
      {"GET", "bytes=-5", 416, "bytes */1000", 0, 0},
  };
  for (const Case& c : cases) {
    std::string headers;
    if (c.range != nullptr) headers = std::string("Range: ") + c.range + "\r\n";
    std::string reply = fs.Raw(c.method, "/get", path, headers);
    std::string label = std::string(c.method) + " " + (c.range ? c.range : "");
    EXPECT_EQ(c.status, StatusOf(reply)) << label;
    EXPECT_EQ(c.content_range, HeaderOf(reply, "Content-Range")) << label;
    EXPECT_EQ(data.substr(c.first, c.length), BodyOf(reply)) << label;
    if (c.status == 416) continue;
    EXPECT_EQ(std::to_string(c.method == std::string("HEAD") ? 1000 : c.length),
              HeaderOf(reply, "Content-Length"))
        << label;
    EXPECT_EQ("bytes", HeaderOf(reply, "Accept-Ranges")) << label;
    EXPECT_EQ(etag, HeaderOf(reply, "Etag")) << label;
    EXPECT_EQ("", HeaderOf(reply, "Content-disposition")) << label;
  }
  // A missing file, and a folder, are not found.
  EXPECT_EQ(404, StatusOf(fs.Raw("GET", "/get", dir.path() + "none", "")));
  EXPECT_EQ(404, StatusOf(fs.Raw("GET", "/get", dir.path(), "")));
}

// curl and wget fetch whole files and ranges byte for byte.
TEST(WebServerDownload, CurlAndWget) {
  RK_REQUIRE_PROGRAM("curl");
  RK_REQUIRE_PROGRAM("wget");
  rktest::TempFolder dir("rk_ws_dl");
  std::string data = talk_base::TestBytes(9, 300000);
  std::string path = dir.path() + "big file.bin";
  ASSERT_TRUE(WriteFile(path, data));
  FileServer fs;
  ASSERT_TRUE(fs.Start());
  int status;
  std::string out = dir.path() + "out";
  talk_base::RunTool("curl -sf --max-time 20 -o " + Quote(out) + " " +
                         Quote(fs.Url("/get", path)),
                     "", &status);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(ReadFile(out) == data);
  talk_base::RunTool("curl -sf --max-time 20 -r 1000-1999 -o " + Quote(out) +
                         " " + Quote(fs.Url("/get", path)),
                     "", &status);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(ReadFile(out) == data.substr(1000, 1000));
  talk_base::RunTool("wget -q -T 20 -t 1 -O " + Quote(out) + " " +
                         Quote(fs.Url("/get", path)),
                     "", &status);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(ReadFile(out) == data);
}

// Content types by ending, and the download name of a path with a backslash,
// cleaned of what could break the header line.
TEST(WebServerDownload, TypesAndDisposition) {
  rktest::TempFolder dir("rk_ws_dl");
  FileServer fs;
  ASSERT_TRUE(fs.Start({"extra_mime_types", ".foo=application/foo,.BIG=image/x-big"}));
  struct Case {
    const char* name;
    const char* type;
    const char* disposition;
  } cases[] = {
      {"a.jpg", "image/jpeg", ""},
      {"a.JPG", "image/jpeg", ""},
      {"a.big", "image/x-big", ""},  // extra types, any case
      {"b.Jpeg", "image/jpeg", ""},
      {"x.gz", "application/x-gunzip", ""},
      {"x.tgz", "application/x-tar-gz", ""},
      {"x.rar", "application/x-arj-compressed", ""},
      {"x.shtml", "text/html", ""},
      {"x.foo", "application/foo", ""},
      {"x.unknown", "text/plain", ""},
      {"noext", "text/plain", ""},
      {"dir\\name.txt", "text/plain", "attachment;filename=name.txt"},
      {"dir\\evil\"x\rSet-Cookie: a=b.txt", "text/plain",
       "attachment;filename=evil_x_Set-Cookie: a=b.txt"},
  };
  for (const Case& c : cases) {
    std::string path = dir.path() + c.name;
    ASSERT_TRUE(WriteFile(path, "data"));
    std::string reply = fs.Raw("GET", "/get", path, "");
    EXPECT_EQ(200, StatusOf(reply)) << c.name;
    EXPECT_EQ(c.type, HeaderOf(reply, "Content-Type")) << c.name;
    EXPECT_EQ(c.disposition, HeaderOf(reply, "Content-disposition")) << c.name;
    EXPECT_EQ("", HeaderOf(reply, "Set-Cookie")) << c.name;
    EXPECT_EQ("data", BodyOf(reply)) << c.name;
  }
  // A name that is only the ending has no type of its own.
  vec type;
  get_mime_type(fs.server.ctx(), ".gz", &type);
  EXPECT_EQ("text/plain", std::string(type.ptr, type.len));
  get_mime_type(fs.server.ctx(), "a.gz", &type);
  EXPECT_EQ("application/x-gunzip", std::string(type.ptr, type.len));
}

// Uploads: created, replaced, written at an offset, folders made, and the
// refusals for a missing length, a bad expectation, a short body and a wrong
// method.
TEST(WebServerUpload, StatusesAndContent) {
  RK_REQUIRE_PROGRAM("curl");
  rktest::TempFolder dir("rk_ws_ul");
  FileServer fs;
  ASSERT_TRUE(fs.Start());
  std::string path = dir.path() + "sub/deeper/up.bin";
  std::string first = talk_base::TestBytes(1, 1000);
  std::string src = dir.path() + "src";
  ASSERT_TRUE(WriteFile(src, first));
  int status;
  std::string code = talk_base::RunTool(
      "curl -s --max-time 20 -o /dev/null -w '%{http_code}' -T " + Quote(src) +
          " " + Quote(fs.Url("/put", path)),
      "", &status);
  EXPECT_EQ("201", code);
  EXPECT_TRUE(ReadFile(path) == first);

  std::string second = talk_base::TestBytes(2, 1000);
  ASSERT_TRUE(WriteFile(src, second));
  code = talk_base::RunTool(
      "curl -s --max-time 20 -o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' -T " +
          Quote(src) + " " + Quote(fs.Url("/put", path)),
      "", &status);
  EXPECT_EQ("200", code);
  EXPECT_TRUE(ReadFile(path) == second);

  // Resumption: 500 bytes at offset 500, the rest kept.
  std::string patch(500, 'P');
  std::string reply = fs.Raw("PUT", "/put", path,
                             "Content-Range: bytes=500-999\r\nContent-Length: 500\r\n",
                             patch);
  EXPECT_EQ("HTTP/1.1 206 OK\r\n\r\n", reply);
  EXPECT_TRUE(ReadFile(path) == second.substr(0, 500) + patch);

  struct Case {
    const char* method;
    std::string headers;
    std::string body;
    int status;
  } cases[] = {
      {"PUT", "", "abc", 411},
      {"PUT", "Content-Length: 3\r\nExpect: something\r\n", "abc", 417},
      {"PUT", "Content-Length: 10\r\n", "abc", 577},  // then the client closes
      {"GET", "Content-Length: 3\r\n", "abc", 501},
  };
  for (const Case& c : cases) {
    std::string target = dir.path() + "refused_" + std::to_string(c.status);
    char encoded[4096];
    url_encode(target.c_str(), encoded, sizeof(encoded));
    int fd = ConnectLoopback(fs.server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, std::string(c.method) + " /put?" + encoded +
                                " HTTP/1.1\r\n" + c.headers + "\r\n" + c.body));
    shutdown(fd, SHUT_WR);
    reply = ReadAll(fd);
    close(fd);
    EXPECT_EQ(c.status, StatusOf(reply)) << c.status;
    struct stat gone;
    EXPECT_NE(0, stat(target.c_str(), &gone)) << c.status;  // nothing stored
  }

  // A path ending in "/" makes the folders and answers without the body.
  reply = fs.Raw("PUT", "/put", dir.path() + "new/folder/", "Content-Length: 0\r\n");
  EXPECT_EQ("HTTP/1.1 201 OK\r\n\r\n", reply);
  struct stat st;
  EXPECT_EQ(0, stat((dir.path() + "new/folder").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// An upload that announces more than it delivers (the client goes, or
// resets, or the server stops under it) stores nothing: no partial file
// under the final name, an existing file of that name as it was, and no
// temporary file left beside it.
TEST(WebServerUpload, CutUploadLeavesNoPartialFile) {
  rktest::TempFolder dir("rk_ws_cut");
  enum End { kClose, kReset, kServerStops };
  struct Case {
    const char* name;
    const char* existing;  // content before, or null for none
    const char* range;     // Content-Range value, or null
    End end;
  } cases[] = {
      {"new.bin", nullptr, nullptr, kClose},
      {"old.bin", "the old content", nullptr, kClose},
      {"reset.bin", "the old content", nullptr, kReset},
      {"ranged.bin", "the old content", "bytes=4-", kClose},
      {"stopped.bin", "the old content", nullptr, kServerStops},
  };
  const std::string part = talk_base::TestBytes(5, 70000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileServer fs;
    ASSERT_TRUE(fs.Start());
    const std::string target = dir.path() + c.name;
    if (c.existing != nullptr) {
      ASSERT_TRUE(WriteFile(target, c.existing));
    }
    std::set<std::string> before = FolderEntries(dir.path());
    char encoded[4096];
    url_encode(target.c_str(), encoded, sizeof(encoded));
    int fd = ConnectLoopback(fs.server.port(), 10000);
    ASSERT_GE(fd, 0);
    std::string head = std::string("PUT /put?") + encoded +
                       " HTTP/1.1\r\nContent-Length: 1000000\r\n";
    if (c.range != nullptr) head += std::string("Content-Range: ") + c.range + "\r\n";
    ASSERT_TRUE(SendAll(fd, head + "\r\n" + part));
    // Wait until the server holds every byte sent: a file of that size
    // somewhere in the folder.
    EXPECT_TRUE(rktest::PollUntil([&] {
      return LargestFileIn(dir.path()) >= static_cast<int64_t>(part.size());
    }));
    if (c.end == kClose) {
      shutdown(fd, SHUT_WR);
      EXPECT_EQ(577, StatusOf(ReadAll(fd)));
    } else if (c.end == kReset) {
      linger hard = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    if (c.end != kServerStops) close(fd);
    // Stopping waits for the worker, whatever it was doing (or cuts it).
    fs.server.Stop();
    if (c.end == kServerStops) close(fd);
    EXPECT_EQ(before, FolderEntries(dir.path()));
    if (c.existing != nullptr) {
      EXPECT_TRUE(ReadFile(target) == c.existing);
    }
  }
}

// A whole upload over an existing file replaces it, keeps its permission
// bits and leaves nothing beside it; a name as long as a file name may be
// still finds room for the temporary one.
TEST(WebServerUpload, WholeUploadReplacesInPlace) {
  rktest::TempFolder dir("rk_ws_whole");
  FileServer fs;
  ASSERT_TRUE(fs.Start());
  const std::string target = dir.path() + "kept.bin";
  ASSERT_TRUE(WriteFile(target, "old"));
  ASSERT_EQ(0, chmod(target.c_str(), 0640));
  std::string body = talk_base::TestBytes(6, 200000);
  std::string reply = fs.Raw("PUT", "/put", target,
                             "Content-Length: " + std::to_string(body.size()) + "\r\n",
                             body);
  EXPECT_EQ(200, StatusOf(reply)) << reply;
  EXPECT_TRUE(ReadFile(target) == body);
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  const std::string longest = dir.path() + std::string(255, 'n');
  reply = fs.Raw("PUT", "/put", longest, "Content-Length: 4\r\n", "long");
  EXPECT_EQ(201, StatusOf(reply)) << reply;
  EXPECT_EQ("long", ReadFile(longest));
  EXPECT_EQ((std::set<std::string>{"kept.bin", std::string(255, 'n')}),
            FolderEntries(dir.path()));
}

// An upload is on the disk, every byte of it, before it takes the target's
// name, and the folder's entry after; a flush that fails stores nothing and
// leaves the old file as it was.
TEST(WebServerUpload, StoredFileReachesTheDiskBeforeItsName) {
  rktest::TempFolder dir("rk_ws_sync");
  FileServer fs;
  ASSERT_TRUE(fs.Start());
  const std::string target = dir.path() + "kept.bin";
  ASSERT_TRUE(WriteFile(target, "old"));
  const std::string body = talk_base::TestBytes(8, 300000);
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  {
    talk_base::testing::RecordingPlaceSteps steps;
    EXPECT_EQ(200, StatusOf(fs.Raw("PUT", "/put", target, length, body)));
    EXPECT_EQ((std::vector<std::string>{
                  "sync 300000", "rename synced -> " + target + " replacing",
                  "sync folder " + dir.path().substr(0, dir.path().size() - 1)}),
              steps.lines());
  }
  EXPECT_TRUE(ReadFile(target) == body);

  ASSERT_TRUE(WriteFile(target, "old"));
  talk_base::testing::RecordingPlaceSteps steps;
  steps.FailNextSync(EIO);
  EXPECT_EQ(500, StatusOf(fs.Raw("PUT", "/put", target, length, body)));
  EXPECT_EQ(std::vector<std::string>{"sync 300000 failed"}, steps.lines());
  EXPECT_TRUE(ReadFile(target) == "old");
  EXPECT_EQ(std::set<std::string>{"kept.bin"}, FolderEntries(dir.path()));
}

// On a full disk an upload is never answered as stored, and the password
// file keeps its lines when its new copy cannot be written.
TEST(WebServerUpload, FullDisk) {
  rktest::TempFolder dir("rk_ws_full");
  // A private mount namespace keeps the small file system to this process.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
    printf("skipped: cannot mount a small tmpfs here (%s)\n", strerror(errno));
    return;
  }
  FileServer fs;
  ASSERT_TRUE(fs.Start());
  struct Case {
    size_t size;
    bool fits;
  } cases[] = {{48 * 1024, true}, {70 * 1024, false}, {256 * 1024, false}};
  for (const Case& c : cases) {
    std::string path = dir.path() + "up_" + std::to_string(c.size);
    std::string body = talk_base::TestBytes(3, c.size);
    std::string reply = fs.Raw("PUT", "/put", path,
                               "Content-Length: " + std::to_string(c.size) + "\r\n",
                               body);
    if (c.fits) {
      EXPECT_EQ(201, StatusOf(reply)) << c.size;
      EXPECT_TRUE(ReadFile(path) == body);
    } else {
      int s = StatusOf(reply);
      EXPECT_TRUE(s == 500 || s == 577) << c.size << ": " << reply;
    }
    unlink(path.c_str());
  }

  std::string pw = dir.path() + "pw";
  ASSERT_EQ(1, mg_modify_passwords_file(pw.c_str(), "realm", "alice", "a"));
  std::string before = ReadFile(pw);
  // Fill what is left.
  int fd = open((dir.path() + "filler").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  std::string chunk(4096, 'f');
  for (int i = 0; i < 64 && write(fd, chunk.data(), chunk.size()) > 0; ++i) {
  }
  close(fd);
  EXPECT_EQ(0, mg_modify_passwords_file(pw.c_str(), "realm", "bob", "b"));
  EXPECT_EQ(before, ReadFile(pw));
  struct stat st;
  EXPECT_NE(0, stat((pw + ".tmp").c_str(), &st));
  fs.server.Stop();
  umount(dir.path().c_str());
}

}  // namespace
}  // namespace webserver
