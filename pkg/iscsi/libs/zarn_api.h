// Zarn management API: request and reply records, the session headers and
// the two transports httpGet and httpPost.
//
// httpGet returns an error only when the request cannot be built or no reply
// arrives; otherwise it marks the reply record's Code: 1 when accepted, 401
// when the storage system answered HTTP 401 (and the body set no other
// "success"), -2 for any other rejection. The body is decoded whatever the
// HTTP status, and its "success" replaces the mark.
// httpPost returns no error only for HTTP 200 with a JSON body whose
// "success" is 1; a reply body in its error text is cut to a few KB.
// Requests go through the shared HTTPS transport (pkg/platform/https.h),
// which keeps and reuses connections but no cookie or other state, and end
// with the CSI call `ctx`. No log line carries the session token, a request
// body or a URL's userinfo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/iscsi/libs/record_codec.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/format.h"
#include "pkg/platform/https.h"

namespace lunbridge::libs {

// Session token: one string (the "Cookie" text) or two (the "Cookie" text
// and the CSRF token). Empty when no login succeeded.
using Token = std::vector<std::string>;

// "Cookie" for a one-string token; "Cookie" and "X-Csrf-Token" for two;
// nothing for any other length.
platform::HttpHeaders SessionHeaders(const Token& token);

// ---- reply headers ----

struct ResponseHeader {
  int64_t Code = 0;     // "success": 1 when accepted; httpGet marks 401 or -2
  std::string Message;  // "message"
  int64_t Items = 0;    // "total_items"
  ResponseHeader& Header() { return *this; }
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("success", s.Code);
    v("message", s.Message);
    v("total_items", s.Items);
  }
};

struct ResponseHeaderLogin {
  int64_t Code = 0;     // "success": 1 when the login was accepted
  std::string Message;  // "msg"
  ResponseHeaderLogin& Header() { return *this; }
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("success", s.Code);
    v("msg", s.Message);
  }
};

using Response = ReplyView<ResponseHeader>;
using ResponseLogin = ReplyView<ResponseHeaderLogin>;

// ---- reply records ----

struct PolicyData {
  std::string PolicyID;  // "policy_id"
  std::string VolumeID;  // "volume_id"
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("policy_id", s.PolicyID);
    v("volume_id", s.VolumeID);
  }
};
struct GetPolicyRes : ResponseHeader {
  PolicyData Data;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    ResponseHeader::Members(s, v);
    v("data", s.Data);
  }
};

struct LunData {
  int64_t Tid = 0;  // the LUN's number
  std::string Name;
  double Size = 0;  // GiB, possibly with a fraction
  std::string Status;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("tid", s.Tid);
    v("name", s.Name);
    v("size", s.Size);
    v("status", s.Status);
  }
};
struct GetLunRes : ResponseHeader {
  LunData Data;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    ResponseHeader::Members(s, v);
    v("data", s.Data);
  }
};

struct ProgressData {
  int64_t Progress = 0;
  std::string Status;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("progress", s.Progress);
    v("status", s.Status);
  }
};
struct GetProgressRes : ResponseHeader {
  ProgressData Data;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    ResponseHeader::Members(s, v);
    v("data", s.Data);
  }
};

struct connInfo {
  std::string AclIp;       // "acl_ip": an initiator's address
  int64_t LinkStatus = 0;  // "link_status": above 0 while connected
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("acl_ip", s.AclIp);
    v("link_status", s.LinkStatus);
  }
};
struct getConnectionRes : ResponseHeader {
  std::vector<connInfo> Data;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    ResponseHeader::Members(s, v);
    v("data", s.Data);
  }
};

// Replies whose "data" is the id of the storage system's task.
struct TaskReply : ResponseHeader {
  std::string TaskID;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    ResponseHeader::Members(s, v);
    v("data", s.TaskID);
  }
};
struct CreateLunRes : TaskReply {};
struct DeleteLunRes : TaskReply {};
struct expandLunRes : TaskReply {};

struct PubData {
  std::string PublicKey;  // "publickey"
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("publickey", s.PublicKey);
  }
};
struct getPubRes : ResponseHeader {
  PubData Data;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    ResponseHeader::Members(s, v);
    v("data", s.Data);
  }
};

struct loginRes : ResponseHeaderLogin {};

// ---- request records ----

struct getPubReq : NoMembers {};
struct GetProgressReq : NoMembers {};
struct getConnectionReq : NoMembers {};

struct getPolicyReq {
  std::string PolicyId;  // "policy_name": the storage policy's name
  std::string VolumeId;  // "pool_name": the storage volume's name
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("policy_name", s.PolicyId);
    v("pool_name", s.VolumeId);
  }
};

struct getLunReq {
  std::string Name;      // "lun_name"
  std::string VolumeId;  // "pool_id": the storage volume's id
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("lun_name", s.Name);
    v("pool_id", s.VolumeId);
  }
};

struct loginReq {
  std::string UserName;  // "username"
  std::string Auth;      // "password": the encrypted password, hexadecimal
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("username", s.UserName);
    v("password", s.Auth);
  }
};

struct CreateLunReq {
  std::string Name;
  std::string Desc;
  int64_t Size = 0;  // GiB
  int64_t Type = 0;
  int64_t Preallocate = 0;
  std::vector<std::string> Acl;  // "acl_ip"
  std::string PolicyId;          // "policy_id"
  std::string VolumeId;          // "vol_name"
  uint8_t Cluster = 0;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("name", s.Name);
    v("desc", s.Desc);
    v("size", s.Size);
    v("type", s.Type);
    v("preallocate", s.Preallocate);
    v("acl_ip", s.Acl);
    v("policy_id", s.PolicyId);
    v("vol_name", s.VolumeId);
    v("cluster", s.Cluster);
  }
};

struct DeleteLunReq {
  std::string Name;      // "lun_name"
  std::string VolumeId;  // "pool_id"
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("lun_name", s.Name);
    v("pool_id", s.VolumeId);
  }
};

struct expandLunReq {
  std::string Name;  // "lun_name"
  double Size = 0;   // "expand_size": the new size in GiB
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("lun_name", s.Name);
    v("expand_size", s.Size);
  }
};

// Plain textual form of any record (%v), members in declared order.
template <codec::Record R>
platform::Value ToValue(const R& r) {
  platform::RecordValue rv("libs.record");
  R::Members(r, [&](const char* key, const auto& m) { rv.Field(key, m); });
  return rv;
}

// ---- transports ----

namespace detail {
platform::Error httpGetUrl(const platform::CallContext& ctx, const std::string& url, const Token& token,
                           Response response);
platform::Error httpPostBody(const platform::CallContext& ctx, const std::string& url, const Token& token,
                             const platform::Result<std::string>& body, Response response);
}  // namespace detail

// GET `base` + BuildParameters(para) with the session headers of `token`.
template <codec::Record Req>
platform::Error httpGet(const platform::CallContext& ctx, const std::string& base, const Token& token, const Req& para,
                        Response response) {
  return detail::httpGetUrl(ctx, base + BuildParameters(para), token, response);
}

// POST `para` as JSON to `base` with the session headers of `token`.
template <codec::Record Req>
platform::Error httpPost(const platform::CallContext& ctx, const std::string& base, const Token& token, const Req& para,
                         Response response) {
  return detail::httpPostBody(ctx, base, token, EncodeJson(para), response);
}

}  // namespace lunbridge::libs
