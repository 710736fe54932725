// Test helper of the frame tests: reads Log Request frames off a connection.
#ifndef SDK_PLUGIN_COMMS_TESTING_READ_LOGS_H_
#define SDK_PLUGIN_COMMS_TESTING_READ_LOGS_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "sdk/errs/errs.h"
#include "sdk/plugin/comms/connection.h"
#include "sdk/plugin/comms/protocol.h"

namespace sdk::comms::test_frames {

// Reads frames from reader until count have arrived, decoding each as a Log
// Request; the first frame that cannot be read or decoded is a test failure
// and ends the read.
inline std::vector<LogRequest> ReadLogs(Connection& reader, size_t count) {
  std::vector<LogRequest> logs;
  for (size_t i = 0; i < count; ++i) {
    const errs::Result<Frame> f = Read(reader);
    if (!f.ok()) {
      ADD_FAILURE() << "frame " << i << ": " << f.error()->Error();
      break;
    }
    errs::Result<LogRequest> r = Unmarshal<LogRequest>(f->body);
    if (!r.ok()) {
      ADD_FAILURE() << "frame " << i << ": " << r.error()->Error();
      break;
    }
    logs.push_back(std::move(r).value());
  }
  return logs;
}

}  // namespace sdk::comms::test_frames

#endif  // SDK_PLUGIN_COMMS_TESTING_READ_LOGS_H_
