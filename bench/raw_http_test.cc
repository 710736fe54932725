#include "bench/raw_http.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/support.h"
#include "tools/fake_engine/fake_engine.h"

namespace bench {
namespace {

// A JSON list of n objects that differ, so that a byte lost, doubled or put
// out of order shows.
std::string listOf(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += R"({"ID":"task)" + std::to_string(i) + R"(","Spec":{"Labels":{"slot":")" +
           std::to_string(i * 7919 % 100003) + "\"}}}";
  }
  return out + "]";
}

// Answers of some megabytes, chunked by 2 KiB as the Engine sends them and
// sized by Content-Length, read in turn on one kept connection: every body
// whole, and the client's own copying a small part of what it read. It
// once moved its unread bytes to the front for every chunk, some hundred
// times the body in all.
TEST(RawHttpTest, LargeAnswersWholeWithLittleCopying) {
  test_support::TempDir dir("raw-http");
  ASSERT_TRUE(dir.ok());
  fake_engine::State state;
  ASSERT_EQ(fake_engine::LoadStateFile(
                std::string(ORV_SOURCE_DIR) + "/tools/fake_engine/samples/sample-swarm.json", &state),
            nullptr);
  fake_engine::Engine engine(std::move(state));
  const std::string tasks = listOf(60000), services = listOf(30000);
  fake_engine::Fault chunked;
  chunked.path = "/v1.41/tasks";
  chunked.body = tasks;
  chunked.encoding = fake_engine::Fault::Encoding::kChunked;
  engine.AddFault(chunked);
  fake_engine::Fault sized;
  sized.path = "/v1.41/services";
  sized.body = services;
  sized.encoding = fake_engine::Fault::Encoding::kSized;
  engine.AddFault(sized);
  const std::string socket = dir.Path("docker.sock");
  ASSERT_EQ(engine.Start(socket), nullptr);

  RawHttp http(socket);
  size_t read = 0;
  for (const char* target : {"/v1.41/tasks", "/v1.41/services", "/v1.41/tasks"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(http.Get(target)) << http.Error();
    EXPECT_EQ(http.Status(), 200);
    const std::string& want = std::string_view(target).ends_with("tasks") ? tasks : services;
    ASSERT_EQ(http.Body().size(), want.size());
    EXPECT_TRUE(http.Body() == want);
    read += want.size();
  }
  EXPECT_EQ(engine.Connections(), 1);
  EXPECT_LT(http.MovedBytes(), read / 10) << "of " << read << " bytes read";
  engine.Stop();
}

}  // namespace
}  // namespace bench
