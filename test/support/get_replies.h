// The storage clients' tests of how a GET reads each reply: a table of
// replies the simulator gives and what the client must leave in the record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/platform/error.h"
#include "test/sim/sim_server.h"

namespace lunbridge::testing {

struct GetReply {
  std::string name;
  int status;
  std::string body;
  bool cut;  // the body is cut off after the headers
  int64_t wantCode;
  std::string wantMessage, wantVolume;
};

// Plays each reply for GETs of `path` on `sim` and checks the record `get`
// filled: a `Res` whose Message was "keep" before the call, which returns
// no error whatever the reply.
template <class Res, class Sim, class Get>
void CheckGetReplies(Sim& sim, const std::string& path, const std::vector<GetReply>& replies, Get get) {
  for (const auto& c : replies) {
    SCOPED_TRACE(c.name);
    sim.SetFault("GET", path, sim::Fault{c.status, c.body, {}, c.cut});
    Res res;
    res.Message = "keep";
    const platform::Error err = get(res);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(res.Code, c.wantCode);
    EXPECT_EQ(res.Message, c.wantMessage);
    EXPECT_EQ(res.Data.VolumeID, c.wantVolume);
  }
}

}  // namespace lunbridge::testing
