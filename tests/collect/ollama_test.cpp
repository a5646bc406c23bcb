/*
 * Tests the Ollama reader against local HTTP servers and scripted clients that answer its three
 * paths. Read asks for /api/version, then /api/ps, then /api/tags, under one shared deadline. A
 * failure of the first two ends the read and marks Ollama unreachable, while a failure of the last
 * costs just the installed count. Answers is the shorter check and asks for the version alone.
 * Many tests also compare the list of requested paths, so the order and the early end are part of
 * what is fixed here.
 */
#include "collect/ollama.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/probe.h"
#include "fakes/answers.h"
#include "fakes/http_server.h"

namespace velmora::collect {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

using fakes::Answer;
const auto kData = fakes::TestData;

class OllamaRead : public ::testing::Test {
 protected:
  void ServeRecorded() {
    server_.Route("/api/version", Answer(200, kData("ollama/version.json")));
    server_.Route("/api/ps", Answer(200, kData("ollama/ps.json")));
    server_.Route("/api/tags", Answer(200, kData("ollama/tags.json")));
  }
  // The request paths in the order the server recorded them, for checking both the sequence and
  // where a read stopped.
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.target);
    return out;
  }

  fakes::HttpServer server_;
  // Declared after server_ because its initializer calls server_.Base(); members are built in
  // order of declaration.
  Ollama reader_{server_.Base(), NewAppClient()};
};

using Paths = std::vector<std::string>;

TEST_F(OllamaRead, ReadsVersionLoadedModelsAndInstalledCount) {
  ServeRecorded();
  report::Ollama got = reader_.Read(Context());
  EXPECT_TRUE(got.Reachable);
  // A successful read carries no error at all, not an empty text.
  EXPECT_EQ(got.Error, std::nullopt);
  EXPECT_EQ(got.Version, "0.5.7");
  EXPECT_EQ(got.Installed, 4);
  ASSERT_TRUE(got.Loaded.has_value());
  ASSERT_EQ(got.Loaded->size(), 3u);

  const report::Model& a = (*got.Loaded)[0];
  EXPECT_EQ(a.Name, "qwen2.5:14b");
  EXPECT_EQ(a.SizeBytes, 10968543232u);
  EXPECT_EQ(a.VRAMBytes, 10968543232u);
  EXPECT_EQ(a.ExpiresAt, "2025-01-20T14:38:31.83753-08:00");  // passed on as written
  EXPECT_EQ(a.ContextLength, 8192);

  const report::Model& b = (*got.Loaded)[1];
  EXPECT_EQ(b.Name, "llama3:8b");  // "name" is empty: the "model" stands in
  EXPECT_EQ(b.SizeBytes, 6654289920u);
  EXPECT_EQ(b.VRAMBytes, std::nullopt);  // null
  EXPECT_EQ(b.ExpiresAt, "2025-01-20T14:33:02.104017-08:00");
  EXPECT_EQ(b.ContextLength, std::nullopt);  // missing

  const report::Model& c = (*got.Loaded)[2];
  EXPECT_EQ(c.Name, "nomic-embed-text:latest");
  EXPECT_EQ(c.SizeBytes, 849194496u);
  // Zero is a real answer, a model held wholly outside video memory, and must stay distinct from
  // the null above, which is absent.
  EXPECT_EQ(c.VRAMBytes, 0u);
  EXPECT_EQ(c.ExpiresAt, std::nullopt);
  EXPECT_EQ(c.ContextLength, 2048);

  EXPECT_EQ(Targets(), (Paths{"/api/version", "/api/ps", "/api/tags"}));
}

// An unreachable Ollama still reports a Loaded list, present and empty, while Version and
// Installed are absent. An error from the version request is passed on without a path in front.
TEST_F(OllamaRead, NotRunningIsUnreachableWithEmptyLoaded) {
  Ollama down{"http://127.0.0.1:" + std::to_string(fakes::ClosedPort()), NewAppClient()};
  report::Ollama got = down.Read(Context());
  EXPECT_FALSE(got.Reachable);
  EXPECT_EQ(got.Error, "connection refused");
  ASSERT_TRUE(got.Loaded.has_value());
  EXPECT_TRUE(got.Loaded->empty());
  EXPECT_EQ(got.Version, std::nullopt);
  EXPECT_EQ(got.Installed, std::nullopt);
}

// Errors from the second request start with "api/ps: ", those from the first have no prefix. In
// the last case one negative size is enough to reject the whole answer.
TEST_F(OllamaRead, FailuresOfVersionOrPsMakeItUnreachable) {
  const struct {
    const char* name;
    int version_status;
    std::string version_body;
    int ps_status;
    std::string ps_body;
    std::string want_error;
    Paths want_paths;
  } cases[] = {
      {"version is a web page",
       200,
       "<html><body>It works!</body></html>",
       200,
       "",
       "unexpected answer: is this the right port?",
       {"/api/version"}},
      {"version fails", 500, "", 200, "", "HTTP 500", {"/api/version"}},
      {"ps is missing",
       200,
       R"({"version":"0.5.7"})",
       404,
       "404 page not found",
       "api/ps: HTTP 404",
       {"/api/version", "/api/ps"}},
      {"ps is not what Ollama sends",
       200,
       R"({"version":"0.5.7"})",
       200,
       R"({"models":[{"name":"a","size":-1}]})",
       "api/ps: unexpected answer: is this the right port?",
       {"/api/version", "/api/ps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the recorded requests belong to that case alone.
    fakes::HttpServer srv;
    srv.Route("/api/version", Answer(c.version_status, c.version_body));
    srv.Route("/api/ps", Answer(c.ps_status, c.ps_body));
    // Tags would answer properly, so an absent Installed shows that the reader stopped before
    // asking, as the path list confirms.
    srv.Route("/api/tags", Answer(200, kData("ollama/tags.json")));
    report::Ollama got = Ollama{srv.Base(), NewAppClient()}.Read(Context());
    EXPECT_FALSE(got.Reachable);
    EXPECT_EQ(got.Error, c.want_error);
    EXPECT_EQ(got.Version, std::nullopt);  // even when the version was read
    ASSERT_TRUE(got.Loaded.has_value());
    EXPECT_TRUE(got.Loaded->empty());
    EXPECT_EQ(got.Installed, std::nullopt);
    Paths paths;
    for (const auto& r : srv.Requests()) paths.push_back(r.target);
    EXPECT_EQ(paths, c.want_paths);
  }
}

// An empty version does not make the read fail; it is reported as absent. An empty installed list
// is a known count of 0, not an absent one.
TEST_F(OllamaRead, EmptyVersionAndNothingLoadedAreStillReachable) {
  server_.Route("/api/version", Answer(200, kData("ollama/version_empty.json")));
  server_.Route("/api/ps", Answer(200, kData("ollama/ps_none.json")));
  server_.Route("/api/tags", Answer(200, R"({"models":[]})"));
  report::Ollama got = reader_.Read(Context());
  EXPECT_TRUE(got.Reachable);
  EXPECT_EQ(got.Error, std::nullopt);
  EXPECT_EQ(got.Version, std::nullopt);
  ASSERT_TRUE(got.Loaded.has_value());
  EXPECT_TRUE(got.Loaded->empty());
  EXPECT_EQ(got.Installed, 0);
}

// An empty, null or missing name is replaced by the model field. If both are empty the entry stays
// in the list with an empty name, and a name that is set wins over a differing model.
TEST_F(OllamaRead, NameFallsBackToModel) {
  server_.Route("/api/version", Answer(200, kData("ollama/version.json")));
  server_.Route("/api/ps", Answer(200, R"({"models":[
      {"name":"","model":"llama3:8b"},
      {"name":"","model":""},
      {"model":"mistral:7b"},
      {"name":null,"model":"phi3:mini"},
      {"name":"gemma2:9b","model":"gemma2:9b-instruct-q4_0"}]})"));
  server_.Route("/api/tags", Answer(200, kData("ollama/tags.json")));
  report::Ollama got = reader_.Read(Context());
  ASSERT_TRUE(got.Loaded.has_value());
  std::vector<std::string> names;
  for (const auto& m : *got.Loaded) names.push_back(m.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"llama3:8b", "", "mistral:7b", "phi3:mini", "gemma2:9b"}));
}

// By the time tags is asked, version and loaded models are known and are kept. The bodies with
// status 200 show that the shape is checked too: models has to be a list, and its entries objects.
TEST_F(OllamaRead, TagsFailingLeavesOnlyInstalledAbsent) {
  const struct {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"an error status", 500, R"({"error":"something went wrong"})"},
      {"a web page", 200, "<html></html>"},
      {"entries that are not objects", 200, R"({"models":["llama3:8b"]})"},
      {"models that are not a list", 200, R"({"models":{"llama3:8b":{}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::HttpServer srv;
    srv.Route("/api/version", Answer(200, kData("ollama/version.json")));
    srv.Route("/api/ps", Answer(200, kData("ollama/ps.json")));
    srv.Route("/api/tags", Answer(c.status, c.body));
    report::Ollama got = Ollama{srv.Base(), NewAppClient()}.Read(Context());
    EXPECT_TRUE(got.Reachable);
    EXPECT_EQ(got.Error, std::nullopt);
    EXPECT_EQ(got.Version, "0.5.7");
    ASSERT_TRUE(got.Loaded.has_value());
    EXPECT_EQ(got.Loaded->size(), 3u);
    EXPECT_EQ(got.Installed, std::nullopt);
  }
}

// count loaded models named m0, m1, …, with "extra" inside the last one.
std::string Models(int count, std::string_view extra = "") {
  // Models(2) gives {"models":[{"name":"m0","size":1},{"name":"m1","size":1}]}. A count of zero
  // gives an empty list and drops extra.
  std::string s = R"({"models":[)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += R"({"name":"m)" + std::to_string(i) + R"(","size":1)";
    // The text goes in right after the size, so it has to bring its own leading comma.
    if (i == count - 1) s += extra;
    s += '}';
  }
  return s + "]}";
}

TEST_F(OllamaRead, KeepsTheFirst32LoadedModelsAndCountsEveryInstalledOne) {
  server_.Route("/api/version", Answer(200, kData("ollama/version.json")));
  server_.Route("/api/ps", Answer(200, Models(40)));
  server_.Route("/api/tags", Answer(200, Models(1000)));
  report::Ollama got = reader_.Read(Context());
  EXPECT_TRUE(got.Reachable);
  ASSERT_TRUE(got.Loaded.has_value());
  ASSERT_EQ(got.Loaded->size(), 32u);  // what the report carries
  EXPECT_EQ(got.Loaded->front().Name, "m0");
  // Counting from m0, the 32nd model is m31; the other eight of the 40 are left out of the report.
  EXPECT_EQ(got.Loaded->back().Name, "m31");
  EXPECT_EQ(got.Installed, 1000);

  // The models past the first 32 are read all the same.
  server_.Route("/api/ps", Answer(200, Models(40, R"(,"size_vram":"a lot")")));
  // The bad size_vram sits in m39, beyond the cut, and still makes the whole answer invalid.
  // Ending the parse after 32 models would miss it.
  got = reader_.Read(Context());
  EXPECT_FALSE(got.Reachable);
  EXPECT_EQ(got.Error, "api/ps: unexpected answer: is this the right port?");
}

// The list of 20,000 models makes reading the answer long enough for a stop to matter in the
// middle of it. The cancelled read reports the context's error under the api/ps prefix, not a
// malformed answer.
TEST(OllamaStop, AStopWhileTheModelsAreReadEndsTheRead) {
  const std::map<std::string, std::string> answers = {
      {"/api/version", R"({"version":"0.5.7"})"}, {"/api/ps", Models(20'000)}, {"/api/tags", "{}"}};
  // The same context goes to the client and to Read, so a cancellation by the client is seen by
  // the reader.
  const Context ctx = Context().WithCancel();
  Ollama reader{"http://127.0.0.1:11434",
                std::make_shared<fakes::CancellingClient>(answers, "/api/ps", ctx)};
  report::Ollama got = reader.Read(ctx);
  EXPECT_FALSE(got.Reachable);
  EXPECT_EQ(got.Error, "api/ps: context canceled");

  // Without the stop the same answers read.
  Ollama calm{"http://127.0.0.1:11434",
              std::make_shared<fakes::CancellingClient>(answers, "/none", Context())};
  // Shows that the answers themselves are acceptable, so the failure above came from the stop.
  EXPECT_TRUE(calm.Read(Context()).Reachable);
}

// Version uses 1.5 s of the 2 s, leaving ps about 0.5 s for an answer that takes 1 s. With a fresh
// 2 s for each request both would succeed, so the timeout at ps proves that the limit is shared.
TEST_F(OllamaRead, TheThreeRequestsShareOneTwoSecondDeadline) {
  server_.Route("/api/version", Answer(200, kData("ollama/version.json"), 1500ms));
  server_.Route("/api/ps", Answer(200, kData("ollama/ps.json"), 1000ms));
  server_.Route("/api/tags", Answer(200, kData("ollama/tags.json")));
  const auto start = steady_clock::now();
  report::Ollama got = reader_.Read(Context());
  const auto took = steady_clock::now() - start;
  EXPECT_FALSE(got.Reachable);
  EXPECT_EQ(got.Error, "api/ps: no answer in 2 s");
  EXPECT_EQ(got.Version, std::nullopt);
  // The lower bound allows a little timer slack below 2 s; the upper one is wide so that a slow
  // machine does not fail the test.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  // With the time used up, tags is not asked.
  EXPECT_EQ(Targets(), (Paths{"/api/version", "/api/ps"}));
}

// Answers is stricter than Read: an empty version still counts as reachable there, but here it is
// not enough to recognise Ollama. The field name is matched without regard to case, and unknown
// fields are ignored.
TEST(OllamaAnswers, OnlyANonEmptyVersionIsOllama) {
  const struct {
    const char* name;
    int status;
    std::string body;
    bool want;
  } cases[] = {
      {"a version", 200, R"({"version":"0.5.7"})", true},
      {"a version in other letters", 200, R"({"Version":"0.1.32","extra":[1]})", true},
      {"an empty object", 200, "{}", false},
      {"an empty version", 200, R"({"version":""})", false},
      {"a null version", 200, R"({"version":null})", false},
      {"a number for the version", 200, R"({"version":5})", false},
      {"a web page", 200, "<html></html>", false},
      {"not found", 404, "404 page not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::HttpServer srv;
    srv.Route("/api/version", Answer(c.status, c.body));
    EXPECT_EQ((Ollama{srv.Base(), NewAppClient()}.Answers(Context())), c.want);
    // One request and no more: the check must not go on to the model lists. The assertion also
    // guards the index below.
    ASSERT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(srv.Requests()[0].target, "/api/version");
  }
  Ollama down{"http://127.0.0.1:" + std::to_string(fakes::ClosedPort()), NewAppClient()};
  // A refused connection is a plain false, with no error to handle.
  EXPECT_FALSE(down.Answers(Context()));
  fakes::SilentServer silent;
  // A server that sends no answer must also end in false, so the check cannot wait for ever.
  EXPECT_FALSE((Ollama{silent.Base(), NewAppClient()}.Answers(Context())));
}

}  // namespace
}  // namespace velmora::collect
