/*
 * Helpers for the HTTP pipe tests: a python HTTP server program, files of position-dependent
 * bytes, a file's SHA-256 in hex, and curl argument lists with a runner. A test writes files with
 * WritePatternFile, moves them with one curl run built by CurlGetArgs or CurlPutArgs and started
 * through RunCurl, which keeps the rig's thread serving while curl runs, then compares Sha256File
 * of each copy.
 */
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

#include "testsupport/peerprocess.h"

namespace sessionpipe {
namespace testing {

// Binding port 0 lets the system choose a free port; printing it flushed before serving lets the
// reader of stdout learn the port before it sends any request.
const char kPythonHttpServer[] =
    "import functools, http.server, sys\n"
    "handler = functools.partial(http.server.SimpleHTTPRequestHandler,\n"
    "                            directory=sys.argv[1])\n"
    "server = http.server.HTTPServer(('127.0.0.1', 0), handler)\n"
    "print(server.server_address[1], flush=True)\n"
    "server.serve_forever()\n";

std::string WritePatternFile(const std::string& folder, size_t size) {
  // The name depends only on size, e.g. 65537 gives "body-65537.bin", so two files of one size in
  // one folder are the same file; folder must end in '/' because it is concatenated as is.
  std::string name = "body-" + std::to_string(size) + ".bin";
  std::ofstream out(folder + name, std::ios::binary);
  std::string block(1 << 16, '\0');
  for (size_t done = 0; done < size;) {
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>(((done + i) * 2654435761u) >> 13);
    // The last block may be short: 65537 bytes is one full 65536-byte block, then one byte.
    size_t n = std::min(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  // The stream state is checked once, after all writes, so a failed open or any failed write gives
  // an empty name.
  return out ? name : std::string();
}

std::string Sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  // The deleter frees the digest context on every return path.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(),
                                                         EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string block(1 << 16, '\0');
  // The last read hits end of file and fills only part of the block; gcount gives that count, so
  // the short tail is hashed too, and an empty file hashes zero bytes.
  while (in) {
    in.read(&block[0], static_cast<std::streamsize>(block.size()));
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  char two[3];
  // length is 32 for SHA-256, so 64 hex digits; two holds two digits and the terminator.
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

namespace {

std::string Url(int port, const std::string& name) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
}

}  // namespace

std::vector<std::string> CurlGetArgs(int port,
                                     const std::vector<std::string>& names,
                                     const std::string& into) {
  // --fail turns an HTTP error status into a nonzero exit; -s with -S silences progress but still
  // prints errors.
  std::vector<std::string> args = {"curl", "-s", "-S", "--fail",
                                   "--max-time", "600"};
  // Each name adds an -o path before its URL so curl stores each body under its own name; all URLs
  // in one run let curl reuse its connection.
  for (const std::string& name : names) {
    args.push_back("-o");
    args.push_back(into + name);
    args.push_back(Url(port, name));
  }
  return args;
}

std::vector<std::string> CurlPutArgs(int port,
                                     const std::vector<std::string>& names,
                                     const std::string& from) {
  std::vector<std::string> args = {"curl", "-s", "-S", "--fail",
                                   "--max-time", "600", "-o", "/dev/null"};
  for (const std::string& name : names) {
    // -T uploads the local file to the URL as a PUT.
    args.push_back("-T");
    args.push_back(from + name);
    args.push_back(Url(port, name));
  }
  return args;
}

int RunCurl(PipeRig* rig, const std::vector<std::string>& args,
            int timeout_ms) {
  rktest::PeerProcess curl;
  if (!curl.Start(args)) return -1;
  // With a rig, its thread must keep pumping or the pipes never move curl's bytes; without one the
  // pipes run elsewhere and only waiting is needed.
  int status = rig ? rig->RunWhileServing(&curl, timeout_ms) : curl.Wait(timeout_ms);
  if (status != 0)
    fprintf(stderr, "curl: status %d: %s\n", status, curl.Errors().c_str());
  return status;
}

}  // namespace testing
}  // namespace sessionpipe
