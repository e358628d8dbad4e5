/*
 * Registers an account over HTTP. Register turns the stored fields into a JSON request, encodes it
 * with Encode::RKEncode, builds a GET URL with BuildUrl and fetches the reply through libcurl into
 * a size-capped buffer. DoneRegister then decodes the reply for some account types and parses it
 * as a JSON object. On a zero RetCode with non-empty uid and pwd, it overwrites m_strUID and
 * m_strPWD; each failure is logged and returned as one of the class's result codes.
 */
#include "rkcore/src/rkcore/jni/register/httpregister.h"

#include <curl/curl.h>
#include <json/value.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "rkcore/src/rkcore/jni/json/json_reader.h"
#include "rkcore/src/rkcore/jni/json/json_writer.h"
#include "rkcore/src/rkcore/jni/register/stricmp.h"
#include "rkcore/src/rkcore/jni/src/encode/encode.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/stringencode.h"

namespace {

// A field of the fixed-size request record: read up to its terminating zero,
// and never past the field.
template <size_t N>
std::string Field(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its end without a zero byte yields all N bytes and
  // nothing beyond them.
  return std::string(field, strnlen(field, N));
}

std::string Text(const char* text) { return text ? text : ""; }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t n = strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Caller-given query values: characters that would end or split the value
// are percent-encoded; plain values pass unchanged.
std::string QueryValue(const std::string& value) {
  return talk_base::s_transform(value, talk_base::url_encode);
}

struct Reply {
  std::string body;
  bool tooLong = false;
};

size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb,
                           void* userp) {
  Reply* reply = static_cast<Reply*>(userp);
  size_t realsize = size * nmemb;
  // Example: with 60000 bytes held and 8000 arriving, the total of 68000 exceeds 65536, so nothing
  // from this chunk is kept.
  if (reply->body.size() + realsize > HttpRegister::kMaxReplyBytes) {
    // The flag lets Register tell a refused reply apart from other transfer errors.
    reply->tooLong = true;
    return 0;  // stops the transfer
  }
  reply->body.append(static_cast<const char*>(contents), realsize);
  return realsize;
}

// libcurl's global state is set up once for the process and never torn down,
// so that registrations on several threads cannot race on it.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

HttpRegister::HttpRegister(const RKCore::_tRegister& info)
    : m_strServer(Field(info.server)),
      m_strName(Field(info.name)),
      m_strUID(Field(info.uid)),
      m_strPWD(Field(info.pwd)),
      m_strType(Field(info.type)),
      m_strVersion(Field(info.version)),
      m_strCorp(Field(info.corp)),
      m_strKey(Field(info.key)),
      m_connectTimeoutMs(kDefaultConnectTimeoutMs),
      m_totalTimeoutMs(kDefaultTotalTimeoutMs) {}

// This form leaves m_strCorp and m_strKey empty, so its URLs carry neither corp nor token.
HttpRegister::HttpRegister(const char* server, const char* name,
                           const char* uid, const char* pwd, const char* type,
                           const char* version)
    : m_strServer(Text(server)),
      m_strName(Text(name)),
      m_strUID(Text(uid)),
      m_strPWD(Text(pwd)),
      m_strType(Text(type)),
      m_strVersion(Text(version)),
      m_connectTimeoutMs(kDefaultConnectTimeoutMs),
      m_totalTimeoutMs(kDefaultTotalTimeoutMs) {}

HttpRegister::~HttpRegister() = default;

void HttpRegister::SetTimeouts(long connectMs, long totalMs) {
  m_connectTimeoutMs = connectMs;
  m_totalTimeoutMs = totalMs;
}

std::string HttpRegister::BuildUrl(const std::string& data,
                                   const std::string& timestamp,
                                   std::string* logged) const {
  std::string base;
  if (!StartsWithNoCase(m_strServer, "http://") &&
      !StartsWithNoCase(m_strServer, "https://"))
    base = "http://";
  base += m_strServer;
  base += "/reg?t=" + QueryValue(m_strType);
  base += "&v=" + QueryValue(m_strVersion);

  std::string url = base + "&data=" + data;
  *logged = base + "&data=***";
  std::string tail = "&timestamp=" + timestamp;
  if (!m_strCorp.empty())
    tail += "&corp=" + QueryValue(m_strCorp);
  url += tail;
  *logged += tail;
  if (!m_strKey.empty()) {
    // The token is MD5_32 of corp, data, timestamp and key concatenated. It uses the same
    // timestamp string that goes into the query and the JSON request.
    url += "&token=" + MD5_32(m_strCorp + data + timestamp + m_strKey);
    *logged += "&token=***";
  }
  return url;
}

int HttpRegister::Register() {
  // Server and name are the only required fields; uid and pwd are sent only when they are
  // non-empty.
  if (m_strServer.empty() || m_strName.empty()) {
    LOG(LS_ERROR) << "Register info error";
    return E_REG_FAILED;
  }
  // A fresh random 32-character mac is made for each call. The one timestamp string goes into the
  // JSON, the query and the token.
  const std::string mac = talk_base::CreateRandomString(32);
  const std::string timestamp = GetUIntStr(XTickCount());

  Json::Value request(Json::objectValue);
  request["name"] = m_strName;
  if (!m_strUID.empty())
    request["uid"] = m_strUID;
  if (!m_strPWD.empty())
    request["pwd"] = m_strPWD;
  request["mac"] = mac;
  request["timestamp"] = timestamp;
  std::string json = RKJson::FastWriter().write(request);
  // FastWriter ends its text with a line feed, which is dropped here so that it is not encoded
  // into data.
  if (!json.empty() && json.back() == '\n')
    json.pop_back();

  std::string data;
  Encode::RKEncode(data, json.data(), json.size());

  std::string logged;
  const std::string url = BuildUrl(data, timestamp, &logged);
  LOG(LS_INFO) << "Do register: " << logged;

  CurlGlobalInit();
  Reply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    LOG(LS_ERROR) << "curl_easy_init() failed";
    return DoneRegister("");
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  // libcurl refuses any URL scheme other than http and https for this transfer.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Time-outs without signals: the caller may be any thread of a threaded
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, m_connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, m_totalTimeoutMs);

  CURLcode res = curl_easy_perform(curl);
  if (res != CURLE_OK) {
    // When the write callback refuses an oversized reply, libcurl reports a write error, and
    // tooLong names the real cause.
    const char* why = reply.tooLong ? "reply too long" : curl_easy_strerror(res);
    fprintf(stderr, "curl_easy_perform() failed: %s\n", why);
    LOG(LS_ERROR) << "curl_easy_perform() failed: " << why;
    // Any partial body is dropped, so a failed transfer always reaches DoneRegister as an empty
    // reply and yields E_REG_FAILED.
    reply.body.clear();
  } else {
    printf("%lu bytes retrieved\n", static_cast<unsigned long>(reply.body.size()));
    fflush(stdout);
  }
  curl_easy_cleanup(curl);
  return DoneRegister(reply.body.c_str());
}

int HttpRegister::DoneRegister(const char* reply) {
  if (reply == nullptr || *reply == '\0') {
    LOG(LS_ERROR) << "Register response empty";
    return E_REG_FAILED;
  }
  std::string text = reply;
  // Replies for types m, e, p and mm are decoded with RKDecode first; replies for other types are
  // parsed as received.
  if (m_strType == "m" || m_strType == "e" || m_strType == "p" ||
      m_strType == "mm") {
    std::string decoded;
    Encode::RKDecode(decoded, reply, strlen(reply));
    text = decoded;
  }
  // An empty result here means decoding produced nothing, since an empty raw reply was already
  // refused above.
  if (text.empty()) {
    LOG(LS_ERROR) << "E_MREG_ERROR_ECRYPT_FAILED";
    return E_MREG_ERROR_ECRYPT_FAILED;
  }

  Json::Value root;
  RKJson::Reader reader;
  if (!reader.parse(text, root, false)) {
    LOG(LS_ERROR) << "E_MREG_ERROR_DATA_INVALID";
    return E_MREG_ERROR_NOT_JSON;
  }
  if (!root.isObject()) {
    LOG(LS_ERROR) << "E_MREG_ERROR_DATA_INVALID";
    return E_MREG_ERROR_DATA_INVALID;
  }

  bool hasRetCode = false;
  std::string retCode, msg, uid, pwd;
  // Each name is compared with _stricmp against RetCode, Msg, uid and pwd. Only string values
  // count, so a RetCode of number type is skipped and leaves hasRetCode false.
  for (const std::string& name : root.getMemberNames()) {
    const Json::Value& value = root[name];
    if (!value.isString())
      continue;
    if (_stricmp(name.c_str(), "RetCode") == 0) {
      retCode = value.asString();
      hasRetCode = true;
    } else if (_stricmp(name.c_str(), "Msg") == 0) {
      msg = value.asString();
    } else if (_stricmp(name.c_str(), "uid") == 0) {
      uid = value.asString();
    } else if (_stricmp(name.c_str(), "pwd") == 0) {
      pwd = value.asString();
    }
  }
  if (!hasRetCode) {
    LOG(LS_ERROR) << "E_MREG_ERROR_DATA_INVALID";
    return E_MREG_ERROR_DATA_INVALID;
  }
  // atoi reads only leading digits: "0" gives 0 and success, while "12x" gives 12.
  int code = atoi(retCode.c_str());
  if (code != 0) {
    LOG(LS_ERROR) << "E_MREG_ERROR_RET_ERROR " << code << " " << msg;
    return E_MREG_ERROR_RET_ERROR;
  }
  if (uid.empty() || pwd.empty()) {
    LOG(LS_ERROR) << "E_MREG_ERROR_USR_DATA_INVALID";
    return E_MREG_ERROR_USR_DATA_INVALID;
  }
  // The object's uid and pwd are replaced only on full success; each earlier return leaves them as
  // they were.
  m_strUID = uid;
  m_strPWD = pwd;
  LOG(LS_INFO) << "Get register info " << m_strUID;
  return E_REG_OK;
}
