#include "control/json_reader.h"

#include <gtest/gtest.h>

#include "control/worker_api.h"

namespace kavro::control {
namespace {

// The desired-state reply is the reader's real user: decoded through the
// worker's own field table.
Result<DesiredResp> decode(const std::string& body) {
  DesiredResp resp;
  KAVRO_TRY(readJson(body, desiredFields(resp)));
  return resp;
}

TEST(JsonReader, FillsFieldsAndSkipsTheRest) {
  auto r = decode(R"({"ok":true,"extra":{"a":[1,{"b":null}]},"project":{"git_url":"u","id":"p","name":"n",
                      "path":"/p","config_json":{"k":[1,2,{"x":"y"}]},"worker_profiles":{"web":{}}},
                      "deployment":{"git_sha":"abc","git_ref":"main","git_url":"u2","source":"s",
                      "updated_at":"t","project_id":"p","more":[]}} trailing)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Project.GitURL, "u");
  EXPECT_EQ(r->Project.ID, "p");
  EXPECT_EQ(r->Project.Name, "n");
  EXPECT_EQ(r->Project.Path, "/p");
  ASSERT_TRUE(r->Deployment.has_value());
  EXPECT_EQ(r->Deployment->GitSHA, "abc");
  EXPECT_EQ(r->Deployment->GitRef, "main");
  EXPECT_EQ(r->Deployment->GitURL, "u2");
  EXPECT_EQ(r->Deployment->Source, "s");
  EXPECT_EQ(r->Deployment->UpdatedAt, "t");
  EXPECT_EQ(r->Deployment->ProjectID, "p");
}

TEST(JsonReader, MatchesKeysExactlyThenWithoutCase) {
  // Keys are taken in document order: the later one wins, whichever form it has.
  auto r = decode(R"({"deployment":{"GIT_SHA":"upper","git_ref":"r"},"DEPLOYMENT":{"Git_Ref":"later"}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The second object, under DEPLOYMENT, merges into the first: it has no SHA, so "upper"
  // survives, while its Git_Ref replaces "r".
  EXPECT_EQ(r->Deployment->GitSHA, "upper");
  EXPECT_EQ(r->Deployment->GitRef, "later");
  auto exactLast = decode(R"({"deployment":{"git_sha":"a","GIT_SHA":"b"}})");
  ASSERT_TRUE(exactLast.has_value());
  EXPECT_EQ(exactLast->Deployment->GitSHA, "b");
}

TEST(JsonReader, NullAndMissingLeaveFieldsAlone) {
  // Null is accepted for a flag, text, record or the whole document, and it means "leave as is"
  // rather than "reset". The initial false and empty string therefore remain.
  struct Case {
    const char* body;
    bool hasDeployment;
  } cases[] = {
      {"{}", false},
      {R"({"deployment":null})", false},
      {R"({"deployment":{}})", true},
      {R"({"deployment":{"git_sha":null},"project":null,"ok":null})", true},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = decode(c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Deployment.has_value(), c.hasDeployment);
    EXPECT_FALSE(r->OK);
    if (r->Deployment) {
      EXPECT_EQ(r->Deployment->GitSHA, "");
    }
  }
}

TEST(JsonReader, TypeMismatchOrBrokenInputFails) {
  for (const char* body : {
           R"({"deployment":{"git_sha":123}})",
           R"({"deployment":{"git_sha":true}})",
           R"({"deployment":{"git_sha":["a"]}})",
           R"({"ok":"true"})",
           R"({"ok":1})",
           R"({"project":"p"})",
           R"({"deployment":[]})",
           R"({"project":{"config_json":[1]}})",
           R"({"project":{"config_json":"x"}})",
           R"({"project":{"worker_profiles":[]}})",
           R"({"project":{"name":1}})",
           R"({"deployment":{"updated_at":false}})",
           R"("ok")",
           "[]",
           "42",
           "",
           "   ",
           "ok",
           R"({"deployment":{"git_sha":"a")",
       }) {
    SCOPED_TRACE(body);
    auto r = decode(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
  }
}

TEST(JsonReader, TypeErrorNamesTheField) {
  auto r = decode(R"({"deployment":{"git_sha":7}})");
  ASSERT_FALSE(r.has_value());
  // The message gives the JSON type found, the innermost key without its parent, and the type
  // wanted.
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number into field \"git_sha\" of type string");
}

}  // namespace
}  // namespace kavro::control
