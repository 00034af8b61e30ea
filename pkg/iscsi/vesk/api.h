// Vesk REST API: request and reply records, the three transports and the
// three lookups. Every path begins "/open/api/v1/" and is appended to the
// request secret "restfulurl" as given.
//
// httpVeskGet returns an error only when the request cannot be built or no
// reply arrives; otherwise it leaves the reply's Code at 0 (accepted) or -2
// (rejected: a body that cannot be read or decoded, or a "code" other than
// 0). The body is decoded whatever the status, and a "code" it carries
// decides: an HTTP status other than 200, 201, 202 and 204 marks -2 only
// when the body says no code. A rejected reply keeps its "message" and
// "data".
// httpVeskPost and httpVeskDelete (a DELETE that carries a JSON body) return
// no error only for an accepted status with a body whose "code" is 0 (a body
// without "code" counts as 0).
// The lookups judge nothing: they return the reply record as httpVeskGet
// left it, with its error.
// The session token travels in the header "Token" whenever it is not empty.
// Every request ends with the CSI call `ctx` (pkg/platform/https.h).
// No log line carries the token, a request body or a URL's userinfo.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/iscsi/libs/record_codec.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

namespace lunbridge::vesk {

// ---- reply header ----

struct ResponseHeader {
  int64_t Code = 0;     // "code": 0 when accepted; httpVeskGet marks -2
  std::string Message;  // "message"
  ResponseHeader& Header() { return *this; }
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("code", s.Code);
    v("message", s.Message);
  }
};
using Response = libs::ReplyView<ResponseHeader>;

// A reply record: the header, then `D` under "data".
template <class D>
struct Reply : ResponseHeader {
  D Data{};
  template <class S, class V>
  static void Members(S& s, V&& v) {
    ResponseHeader::Members(s, v);
    v("data", s.Data);
  }
};

// ---- reply data ----

struct PubData {
  std::string PublicKey;  // "publickey": a PEM public key
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("publickey", s.PublicKey);
  }
};
struct RandData {
  std::string Rand;  // "rand": the login nonce
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("rand", s.Rand);
  }
};
struct LoginData {
  std::string Token;  // "token": the session token
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("token", s.Token);
  }
};
struct PolicyData {
  std::string PolicyID;  // "policyID"
  std::string VolumeID;  // "volumeID"
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("policyID", s.PolicyID);
    v("volumeID", s.VolumeID);
  }
};
struct LunData {
  int64_t Tid = 0;  // the LUN's number
  std::string Name;
  std::string TargetName;  // "targetName"
  int64_t Size = 0;        // whole GiB
  std::string VolumeID;    // "volumeID"
  std::string FileType;    // "fileType"
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("tid", s.Tid);
    v("name", s.Name);
    v("targetName", s.TargetName);
    v("size", s.Size);
    v("volumeID", s.VolumeID);
    v("fileType", s.FileType);
  }
};
struct ExistData : LunData {
  std::string Errno;  // "errno": "0" when the LUN exists, "5" when it does not
  template <class S, class V>
  static void Members(S& s, V&& v) {
    LunData::Members(s, v);
    v("errno", s.Errno);
  }
};
struct TaskData {
  std::string TaskID;  // "taskID"
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("taskID", s.TaskID);
  }
};
struct ProgressData {
  int64_t Progress = 0;  // -1 failed, 100 done, anything else running
  std::string Message;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("progress", s.Progress);
    v("message", s.Message);
  }
};

struct getPubRes : Reply<PubData> {};
struct getRandRes : Reply<RandData> {};
struct loginRes : Reply<LoginData> {};
struct getPolicyRes : Reply<PolicyData> {};
struct getLunRes : Reply<LunData> {};
struct isExistTgtRes : Reply<ExistData> {};
struct createLunRes : Reply<TaskData> {};
struct getProgressRes : Reply<ProgressData> {};
struct deleteLunRes : Reply<int64_t> {};

// ---- request records ----

struct getPubReq : libs::NoMembers {};
struct getRandReq : libs::NoMembers {};
struct getProgressReq : libs::NoMembers {};

struct loginReq {
  std::string Rand;           // "rand": the nonce of the nonce call
  std::string UserName;       // "userName"
  std::string ClientCompany;  // "clientCompany"
  std::string ClientProduct;  // "clientProduct"
  std::string ClientVersion;  // "clientVersion"
  int64_t ClientId = 0;       // "clientId"
  std::string Auth;           // "auth": the encrypted password, hexadecimal
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("rand", s.Rand);
    v("userName", s.UserName);
    v("clientCompany", s.ClientCompany);
    v("clientProduct", s.ClientProduct);
    v("clientVersion", s.ClientVersion);
    v("clientId", s.ClientId);
    v("auth", s.Auth);
  }
};

struct getPolicyReq {
  std::string PolicyId;  // "policyName": the storage policy's name
  std::string VolumeId;  // "volumeName": the storage volume's name
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("policyName", s.PolicyId);
    v("volumeName", s.VolumeId);
  }
};

struct getLunReq {
  std::string Name;      // "name": the LUN's name
  std::string VolumeId;  // "volumeID": the storage volume's id
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("name", s.Name);
    v("volumeID", s.VolumeId);
  }
};

struct createLunReq {
  std::string Name;
  std::string Desc;         // "description"
  int64_t Size = 0;         // whole GiB
  int64_t Type = 0;         // "isAssign"
  int64_t Cluster = 0;      // "isClientsAccess"
  int64_t Preallocate = 0;  // "preallocate"
  std::string Acl;          // "acl": the access-list text; holds CHAP passwords
  std::string PolicyId;     // "policyID"
  std::string VolumeId;     // "volumeID"
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("name", s.Name);
    v("description", s.Desc);
    v("size", s.Size);
    v("isAssign", s.Type);
    v("isClientsAccess", s.Cluster);
    v("preallocate", s.Preallocate);
    v("acl", s.Acl);
    v("policyID", s.PolicyId);
    v("volumeID", s.VolumeId);
  }
};

struct deleteLunReq {
  std::string Name;      // "name"
  std::string VolumeId;  // "volumeID"
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("name", s.Name);
    v("volumeID", s.VolumeId);
  }
};

// ---- paths ----

inline constexpr const char* kPublicKeyPath = "/open/api/v1/auth/publickey";
inline constexpr const char* kRandPath = "/open/api/v1/auth/rand";
inline constexpr const char* kLoginPath = "/open/api/v1/auth/login";
inline constexpr const char* kVolumePolicyPath = "/open/api/v1/storage/kt/policy/volumepolicy";
inline constexpr const char* kTargetPath = "/open/api/v1/storage/kt/iscsi/target";  // lookup, create, delete
inline constexpr const char* kFindTargetPath = "/open/api/v1/storage/kt/iscsi/findtarget";
inline constexpr const char* kLogsPath = "/open/api/v1/logs/";  // followed by the task id

// ---- transports ----

namespace detail {
platform::Error httpVeskGetUrl(const platform::CallContext& ctx, const std::string& url, const std::string& token,
                               Response response);
platform::Error httpVeskSend(const platform::CallContext& ctx, const char* method, const std::string& url,
                             const std::string& token, const platform::Result<std::string>& body, Response response);
}  // namespace detail

// GET `base` + BuildParameters(para).
template <libs::codec::Record Req>
platform::Error httpVeskGet(const platform::CallContext& ctx, const std::string& base, const std::string& token,
                            const Req& para, Response response) {
  return detail::httpVeskGetUrl(ctx, base + libs::BuildParameters(para), token, response);
}

// POST `para` as JSON to `base`.
template <libs::codec::Record Req>
platform::Error httpVeskPost(const platform::CallContext& ctx, const std::string& base, const std::string& token,
                             const Req& para, Response response) {
  return detail::httpVeskSend(ctx, "POST", base, token, libs::EncodeJson(para), response);
}

// DELETE with `para` as its JSON body.
template <libs::codec::Record Req>
platform::Error httpVeskDelete(const platform::CallContext& ctx, const std::string& base, const std::string& token,
                               const Req& para, Response response) {
  return detail::httpVeskSend(ctx, "DELETE", base, token, libs::EncodeJson(para), response);
}

// ---- lookups (line feeds are removed from both names first) ----

// The storage volume `volumeName` and the policy `policyName` ("" when only
// the storage volume is wanted).
platform::Result<getPolicyRes> getVolumeIdPolicyId(const platform::CallContext& ctx, const std::string& base,
                                                   const std::string& token, std::string volumeName,
                                                   std::string policyName);
// The LUN `volumeName` in the storage volume of id `ktVolumeId`.
platform::Result<getLunRes> getTargetInfo(const platform::CallContext& ctx, const std::string& base,
                                          const std::string& token, std::string volumeName, std::string ktVolumeId);
// Whether that LUN exists: "errno" "0" yes, "5" no.
platform::Result<isExistTgtRes> isExistTgt(const platform::CallContext& ctx, const std::string& base,
                                           const std::string& token, std::string volumeName, std::string ktVolumeId);

}  // namespace lunbridge::vesk
